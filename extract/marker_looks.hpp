// The marker scan's AVX2 kernels: the classes of byte pairs looked up 32
// places at a time (the scan's own pass, markers.cpp), and the looks it
// supplies to the decoder, which tests the text with one as it decodes it
// (decoder.cpp).  Both are reached only when use_avx2() says so; the scan's
// place-by-place look (MarkerScan::flagged) is their plain form.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "extract/cpu.hpp"
#include "extract/marker_probe.hpp"
#include "extract/markers.hpp"

#if defined(QUARNEL_X86_KERNELS)
#include <immintrin.h>

namespace quarnel::extract::probe {

struct Nibbles {
    __m256i lo1, hi1, lo2, hi2, nibble;
};

// The classes flagged at the 32 places from `at`, among `want`.  A byte
// looks up its low nibble as it is: the shuffle reads a byte's low four bits,
// or gives 0 for one with its top bit set, a byte no marker holds; the high
// nibble is shifted down and masked (the 16-bit shift brings in a bit of the
// next byte, which would turn the look-up to 0).
__attribute__((target("avx2"))) inline __m256i classify(const Nibbles& t, const char* p, std::size_t at,
                                                        __m256i want) {
    __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 1));
    __m256i c0 = _mm256_and_si256(_mm256_shuffle_epi8(t.lo1, v0),
                                  _mm256_shuffle_epi8(t.hi1, _mm256_and_si256(_mm256_srli_epi16(v0, 4), t.nibble)));
    __m256i c1 = _mm256_and_si256(_mm256_shuffle_epi8(t.lo2, v1),
                                  _mm256_shuffle_epi8(t.hi2, _mm256_and_si256(_mm256_srli_epi16(v1, 4), t.nibble)));
    return _mm256_and_si256(_mm256_and_si256(c0, c1), want);
}

__attribute__((target("avx2"))) inline Nibbles nibbles() {
    return Nibbles{_mm256_load_si256(reinterpret_cast<const __m256i*>(kTables.lo1)),
                   _mm256_load_si256(reinterpret_cast<const __m256i*>(kTables.hi1)),
                   _mm256_load_si256(reinterpret_cast<const __m256i*>(kTables.lo2)),
                   _mm256_load_si256(reinterpret_cast<const __m256i*>(kTables.hi2)), _mm256_set1_epi8(0x0F)};
}

// Positions q in [from, limit) whose pair text[q], text[q + 1] the nibble
// tables flag for one of `classes`, 32 at a time; calls hit(q) for each,
// which returns the classes still wanted, and stops when none is.  Returns
// where it stopped looking: a place it has not looked at, never beyond
// `limit`.  Needs text[q + 1] for every q looked at.
template <class Hit>
__attribute__((target("avx2"))) std::size_t flagged_places(const char* p, std::size_t from, std::size_t limit,
                                                          std::uint8_t classes, Hit&& hit) {
    const Nibbles t = nibbles();
    const __m256i zero = _mm256_setzero_si256();
    __m256i want = _mm256_set1_epi8(static_cast<char>(classes));
    std::size_t q = from;
    while (q + 32 <= limit) {
        // Two blocks a step when there is room, tested together: most steps
        // flag nothing.
        const bool two = q + 64 <= limit;
        __m256i c[2] = {classify(t, p, q, want), two ? classify(t, p, q + 32, want) : zero};
        __m256i any = _mm256_or_si256(c[0], c[1]);
        if (!_mm256_testz_si256(any, any)) {
            for (int k = 0; k < (two ? 2 : 1); ++k) {
                // A hit in the first block may leave fewer classes wanted.
                __m256i ck = _mm256_and_si256(c[k], want);
                auto mask = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(ck, zero)));
                const std::size_t at = q + 32 * static_cast<std::size_t>(k);
                while (mask != 0) {
                    std::size_t x = at + static_cast<std::size_t>(__builtin_ctz(mask));
                    mask &= mask - 1;
                    std::uint8_t left = hit(x);
                    if (left == 0) return x + 1;
                    if (left != classes) {
                        classes = left;
                        want = _mm256_set1_epi8(static_cast<char>(classes));
                    }
                }
            }
        }
        q += two ? 64 : 32;
    }
    return q;
}

// What the decoder's loop tests the text for on the marker scan's behalf,
// one form at a time, each a type of its own so that the loop built for it
// holds just its own vectors in registers (the machine has sixteen; the
// decoder takes a few): the last pair still wanted as a 16-bit word
// (LookByPair); more, exactly, by the one pair each byte's low nibble names
// (LookExact; probe::kProbes); or nothing, once no marker is wanted.
// Each flags every place the scan's full look could match at, and the
// reader picks the form again whenever a find leaves fewer markers wanted.
// flags(): the flagged places among the 32 from `at` (text[at + 32]
// included).
struct LookForNothing {
    static constexpr bool kLooks = false;
    __attribute__((target("avx2"))) __m256i flags(const char*, std::size_t) const { return _mm256_setzero_si256(); }
};

// One pair as a 16-bit word, compared at the even places of a block as
// loaded and at the odd ones in the block loaded a byte later: two compares
// a block.  The flags then stand at both bytes of a word that matches, the
// pair's place and the one after it, which the full look turns down.
struct LookByPair {
    static constexpr bool kLooks = true;
    __m256i pair;
    // `set`: one pair of probe::kPairs, its bit.
    __attribute__((target("avx2"))) explicit LookByPair(unsigned set) {
        assert(__builtin_popcount(set) == 1);
        const auto* pr = probe::kPairs.pair[__builtin_ctz(set)];
        pair = _mm256_set1_epi16(static_cast<short>(pr[0] | pr[1] << 8));
    }
    __attribute__((target("avx2"))) __m256i flags(const char* text, std::size_t at) const {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at + 1));
        return _mm256_or_si256(_mm256_cmpeq_epi16(v0, pair), _mm256_cmpeq_epi16(v1, pair));
    }
};

// Any number of pairs exactly, by the low nibble of a place's byte, which
// names the one pair that may open there (no two open with bytes of one low
// nibble: probe::kProbes): a shuffle gives that pair's first byte, which the
// place's must equal, another its second byte, which the next place's must.
// Two shuffles and two compares a block, whatever the number of pairs, and
// no place flagged in vain.
struct LookExact {
    static constexpr bool kLooks = true;
    __m256i first, second;
    // For every pair of probe::kPairs; keep() then narrows it.
    __attribute__((target("avx2"))) LookExact() {
        std::memcpy(a_, probe::kExact.none, 16);
        std::memcpy(b_, probe::kExact.none, 16);
        for (std::size_t i = 0; i < probe::kPairs.count; ++i) {
            const auto* pr = probe::kPairs.pair[i];
            a_[pr[0] & 15u] = pr[0];
            b_[pr[0] & 15u] = pr[1];
        }
        load();
    }
    // For `set` (pairs of probe::kPairs, a bit each), a part of the set
    // looked for so far: the pairs left out are taken out of the tables,
    // a few stores each, rather than the tables built again after each find.
    __attribute__((target("avx2"))) void keep(unsigned set) {
        if (set == set_) return;
        // Markers are only ever found, never wanted again.
        assert((set & ~set_) == 0);
        for (unsigned gone = set_ & ~set; gone != 0; gone &= gone - 1) {
            const unsigned x = probe::kPairs.pair[__builtin_ctz(gone)][0] & 15u;
            a_[x] = b_[x] = probe::kExact.none[x];
        }
        set_ = set;
        load();
    }
    __attribute__((target("avx2"))) __m256i flags(const char* text, std::size_t at) const {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at + 1));
        return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(first, v0), v0),
                                _mm256_cmpeq_epi8(_mm256_shuffle_epi8(second, v0), v1));
    }

private:
    __attribute__((target("avx2"))) void load() {
        first = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(a_)));
        second = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(b_)));
    }
    // By low nibble: the first and the second byte of the pair that opens
    // with a byte of that nibble, or probe::kExact.none's byte.
    alignas(16) unsigned char a_[16], b_[16];
    unsigned set_ = (1u << probe::kPairs.count) - 1;
};

// The looks as the scan wants them, for the decoder's block loop (made for
// each form of look: `Drive` is generic over it).  One per log read: the
// exact look's tables are narrowed as markers are found rather than built
// again.
class ScanLooks {
public:
    // Calls drive(look) with the look for what `scan` still wants, or with
    // the look for nothing when there is no scan or it is done; returns what
    // drive returns.
    template <class Drive>
    __attribute__((target("avx2"))) auto with_look(const MarkerScan* scan, Drive&& drive) {
        if (!scan || scan->done()) return drive(LookForNothing{});
        const unsigned set = scan->wanted_pairs();
        if (__builtin_popcount(set) == 1) return drive(LookByPair(set));
        exact_.keep(set);
        return drive(exact_);
    }

    // The scan's full look at each place `look` flags among the 64 from
    // `sq` (local; the text held starts at `base`, `written` bytes of it
    // decoded): true when it leaves fewer markers wanted, so that a
    // narrower look is due.
    template <class Look>
    __attribute__((target("avx2"))) static bool settle(const Look& look, MarkerScan& scan, const char* text,
                                                       std::size_t written, std::size_t base, std::size_t sq) {
        // Every marker at a place flagged is decoded whole by now.
        assert(sq + 64 + kTail <= written);
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        const std::uint16_t wanted = scan.wanted();
        const __m256i zero = _mm256_setzero_si256();
        const __m256i flags[2] = {look.flags(text, sq), look.flags(text, sq + 32)};
        for (int k = 0; k < 2 && !scan.done(); ++k) {
            auto mask = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(flags[k], zero)));
            while (mask != 0) {
                const std::size_t x = sq + 32 * static_cast<std::size_t>(k) + static_cast<std::size_t>(__builtin_ctz(mask));
                mask &= mask - 1;
                // The full look re-checks the pair against the classes
                // still wanted, which a hit before may have narrowed; the
                // pair's own check first, here, since the 16-bit form flags
                // the place after each pair's too.
                if ((kTables.first[p[x]] & kTables.second[p[x + 1]] & scan.classes()) == 0) continue;
                if (scan.flagged(std::string_view(text, written), base, x) == 0) break;
            }
        }
        return scan.wanted() != wanted;
    }

private:
    LookExact exact_;
};

}  // namespace quarnel::extract::probe
#endif
