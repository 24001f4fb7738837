#include "extract/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "extract/errors.hpp"
#include "extract/marker_probe.hpp"
#include "extract/markers.hpp"
#include "extract/system.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarnel::extract {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) sys::close(fd);
    }
};

inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at p[0] (lead byte
// >= 0x80), or 0.  The ranges are those of the interpreter's strict decoder:
// no overlong forms, no surrogates, nothing above U+10FFFF.  Inline here, for
// the decoder's loop; utf8_sequence_length is the same for the others.
inline std::size_t sequence_length(const unsigned char* p, std::size_t left) noexcept {
    unsigned char a = p[0];
    if (a >= 0xC2 && a <= 0xDF) return (left >= 2 && cont(p[1])) ? 2 : 0;
    if (a >= 0xE0 && a <= 0xEF) {
        if (left < 3) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (a == 0xE0) lo = 0xA0;
        if (a == 0xED) hi = 0x9F;
        return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
    }
    if (a >= 0xF0 && a <= 0xF4) {
        if (left < 4) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (a == 0xF0) lo = 0x90;
        if (a == 0xF4) hi = 0x8F;
        return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) noexcept {
    return sequence_length(p, left);
}

namespace {

// Number of leading bytes of p[0..n) that are ASCII and not "\r": the part
// that decoding leaves untouched.
inline std::size_t plain_prefix(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        int mask = _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, cr)));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < n && p[i] < 0x80 && p[i] != '\r') ++i;
    return i;
}

// Moves the plain run that starts at p[r] (ASCII, no "\r": what decoding
// leaves as it is) down to p[w], w <= r, and returns its length.  Each wide
// step stores what it loaded below where the next load reads, so the run
// moves as it is found, in one pass instead of a search and a memmove.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t plain_run_avx2(unsigned char* p, std::size_t r, std::size_t n,
                                                             std::size_t w) {
    const __m256i cr = _mm256_set1_epi8('\r');
    std::size_t k = 0;
    for (; r + k + 32 <= n; k += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r + k));
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(v, _mm256_cmpeq_epi8(v, cr))));
        if (mask != 0) {
            std::size_t j = static_cast<std::size_t>(__builtin_ctz(mask));
            if (w != r) std::memmove(p + w + k, p + r + k, j);
            return k + j;
        }
        if (w != r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + w + k), v);
    }
    std::size_t j = plain_prefix(p + r + k, n - r - k);
    if (w != r) std::memmove(p + w + k, p + r + k, j);
    return k + j;
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

inline std::size_t plain_run(unsigned char* p, std::size_t r, std::size_t n, std::size_t w) {
#if defined(__x86_64__)
    if (have_avx2()) return plain_run_avx2(p, r, n, w);
#endif
    std::size_t k = plain_prefix(p + r, n - r);
    if (k != 0 && w != r) std::memmove(p + w, p + r, k);
    return k;
}

#if defined(__x86_64__)
// For each set of bytes an 8-byte group drops (bit i: byte i), the indices
// of the bytes it keeps, in order: one shuffle then packs the group.
struct PackTable {
    unsigned char keep[256][8]{};
    constexpr PackTable() {
        for (unsigned m = 0; m < 256; ++m) {
            unsigned k = 0;
            for (unsigned i = 0; i < 8; ++i)
                if (!((m >> i) & 1u)) keep[m][k++] = static_cast<unsigned char>(i);
            for (; k < 8; ++k) keep[m][k] = 0x80;  // past the kept bytes: zero
        }
    }
};
constexpr PackTable kPack;

// Writes the 32 bytes of `v` less those `drop` marks (bit i: byte i) at
// p[w] and returns how many it wrote.  Every store ends within the 32 bytes
// the block was loaded from, when w is at or before them, so the raw bytes
// that follow are never overwritten before they are read.
__attribute__((target("avx2"))) inline std::size_t pack_avx2(unsigned char* p, std::size_t w, __m256i v,
                                                             std::uint32_t drop) {
    if (drop == 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + w), v);
        return 32;
    }
    const std::size_t w0 = w;
    const __m128i halves[2] = {_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)};
    for (int h = 0; h < 2; ++h) {
        const unsigned m0 = (drop >> (16 * h)) & 0xFFu, m1 = (drop >> (16 * h + 8)) & 0xFFu;
        const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.keep[m0]));
        // The second group's indices point into the upper eight bytes; the
        // zeroing index 0x80 stays above 0x80 and still zeroes.
        const __m128i hi = _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.keep[m1])),
                                        _mm_set1_epi8(8));
        const __m128i packed = _mm_shuffle_epi8(halves[h], _mm_unpacklo_epi64(lo, hi));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + w), packed);
        w += 8 - static_cast<std::size_t>(__builtin_popcount(m0));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + w), _mm_unpackhi_epi64(packed, packed));
        w += 8 - static_cast<std::size_t>(__builtin_popcount(m1));
    }
    return w - w0;
}
#endif

#if defined(__x86_64__)
// The same for a block that drops one byte, its byte i: the block shifted
// down one byte (across the halves: a lane permute, then a byte align)
// takes the places from i on.  One store, within the 32 bytes the block was
// loaded from when w is at or before them, as pack_avx2's.
struct FromMask {
    alignas(64) unsigned char bytes[64]{};
    constexpr FromMask() {
        for (std::size_t k = 32; k < 64; ++k) bytes[k] = 0xFF;
    }
};
constexpr FromMask kFrom;

__attribute__((target("avx2"))) inline std::size_t pack_one(unsigned char* p, std::size_t w, __m256i v,
                                                            std::size_t i) {
    const __m256i down = _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 1);
    const __m256i from_i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kFrom.bytes + 32 - i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + w), _mm256_blendv_epi8(v, down, from_i));
    return 31;
}

// Either, by the number of bytes dropped (none: the block as it is).
__attribute__((target("avx2"))) inline std::size_t pack_any(unsigned char* p, std::size_t w, __m256i v,
                                                            std::uint32_t drop) {
    if (drop != 0 && (drop & (drop - 1)) == 0) return pack_one(p, w, v, static_cast<std::size_t>(__builtin_ctz(drop)));
    return pack_avx2(p, w, v, drop);
}

// The bytes of a block that may be in a well-formed two-byte sequence, a bit
// each: leads 0xC2..0xDF and continuation bytes 0x80..0xBF.  Every byte from
// 0x80 up is in one that ends within the block when the two make up all of
// them and each lead is followed by a continuation byte and each
// continuation byte preceded by a lead.
struct TwoByteBytes {
    std::uint32_t leads, conts;
};
__attribute__((target("avx2"))) inline TwoByteBytes two_byte_bytes(__m256i v) {
    const __m256i lead = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(static_cast<char>(0xC1))),
                                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xE0)), v));
    const __m256i follow = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xC0)), v);
    return {static_cast<std::uint32_t>(_mm256_movemask_epi8(lead)),
            static_cast<std::uint32_t>(_mm256_movemask_epi8(follow))};
}
#endif

#if defined(__x86_64__) && defined(QUARNEL_MARKERS_AVX2)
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
#endif

// Decoding only ever drops bytes and turns "\r\n" into one "\n", so the
// output never outruns the input and the buffer is rewritten in place: the
// raw bytes not decoded yet, [r, n), always stand at or after the decoded
// text, [0, w).  A log read in pieces is decoded as each arrives; what the
// decoder does at a byte depends on at most the three after it, so a piece
// that ends within reach of a non-ASCII byte leaves it for the next, and the
// text comes out exactly as decoding the whole at once gives it.
struct Decoder {
    std::size_t r = 0, w = 0;
    bool ascii = true;
    // A "\r" was just written as "\n": a "\n" that follows it (after any
    // dropped bytes) belongs to the same line break.
    bool after_cr = false;

    // One byte, or one UTF-8 sequence, at p[r]; false when it must wait for
    // the next piece (a sequence that may go on there).
    bool step(unsigned char* p, std::size_t n, bool final) {
        unsigned char c = p[r];
        if (c < 0x80) {
            ++r;
            if (c == '\r') {
                p[w++] = '\n';
                after_cr = true;
            } else if (c == '\n' && after_cr) {
                after_cr = false;
            } else {
                p[w++] = c;
                after_cr = false;
            }
            return true;
        }
        if (!final && n - r < 4) return false;  // its sequence may go on in the next piece
        std::size_t len = sequence_length(p + r, n - r);
        if (len == 0) {
            ++r;  // not part of a well-formed sequence: dropped
            return true;
        }
        ascii = false;
        after_cr = false;
        if (w != r) std::memmove(p + w, p + r, len);
        r += len;
        w += len;
        return true;
    }

#if defined(__x86_64__) && defined(QUARNEL_MARKERS_AVX2)
    // Room a block needs after its start: its 32 bytes, the byte after them
    // (does a "\n" follow a last "\r"?) and the three a sequence that starts
    // in its last byte may run on into.  Within it, no step waits for more.
    static constexpr std::size_t kBlockRoom = 36;
    // How far the marker scan runs behind the decoder: the text it looks at
    // was written a few blocks before, so its loads find the bytes in the
    // core's first cache rather than waiting on stores still in flight, and
    // a flagged place has the whole of any marker there decoded after it.
    static constexpr std::size_t kScanLag = 256;
    static_assert(kScanLag >= 32 + probe::kTail);

    // Where the block loop stands: the decoder's r and w, the next place the
    // scan looks at (local) and whether the text is still all ASCII.  Kept
    // in the loop's locals, not in members: the stores through p may alias
    // anything a pointer can reach, and would keep members going through
    // memory.
    struct Cursor {
        std::size_t ri, wo, sq;
        bool plain;
    };
    enum class Out { room, flagged, block };

    // Decodes 32 bytes at a time while there is room for a block, after
    // each step testing 64 bytes of the decoded text, kScanLag behind, with
    // `look`.  The byte-by-byte steps do the same to every byte; a block is
    // decoded by masks (what it drops, which "\r" become "\n"), and left to
    // the steps (Out::block) only when a "\r" in it is followed by a byte
    // that is dropped.  Each block is written down to p[w] as it is decoded,
    // so text that moves (after the first byte dropped, every byte after it
    // does) costs a store per block, not a memmove per run.  Starts, and
    // stays, after no "\r" (after_cr is the steps' alone).
    //
    // The loop makes no call, so that the look's vectors and the masks stay
    // in registers (a call would clobber them all); whatever needs one (a
    // flagged place's full look, a block for the steps) leaves it.  One loop
    // per form of look, so that each holds only the vectors of its own.
    template <class Look>
    __attribute__((target("avx2"), always_inline)) static inline Out blocks(const Look& look, unsigned char* p,
                                                                            std::size_t n, Cursor& at) {
        std::size_t ri = at.ri, wo = at.wo, sq = at.sq;
        bool plain = at.plain;
        const auto* text = reinterpret_cast<const char*>(p);
        const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n');
        // Room for a block while ri <= last, for two while ri + 32 <= last.
        const std::size_t last = n - kBlockRoom;
        Out out;
        for (;;) {
            if (ri > last) {
                out = Out::room;
                break;
            }
            if constexpr (Look::kLooks) {
                // Two blocks a step, once they are in: most flag nothing.
                // (What they flag is worked out again outside, rather than
                // kept through every step of the loop.)
                if (sq + kScanLag + 32 <= wo) {
                    const __m256i any = _mm256_or_si256(look.flags(text, sq), look.flags(text, sq + 32));
                    if (!_mm256_testz_si256(any, any)) {
                        out = Out::flagged;
                        break;
                    }
                    sq += 64;
                }
            }
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + ri));
            const __m256i is_cr = _mm256_cmpeq_epi8(v, cr);
            if (ri + 32 <= last) {
                // Two plain blocks (ASCII, no "\r") at once, the common case.
                const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + ri + 32));
                const __m256i odd = _mm256_or_si256(_mm256_or_si256(v, is_cr),
                                                    _mm256_or_si256(v2, _mm256_cmpeq_epi8(v2, cr)));
                if (_mm256_movemask_epi8(odd) == 0) {
                    if (wo != ri) {
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + wo), v);
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + wo + 32), v2);
                    }
                    ri += 64;
                    wo += 64;
                    continue;
                }
                // Two blocks of ASCII with "\r"s (a "\r\n" log's lines), both
                // at once: a "\r\n" drops its "\r", a lone "\r" becomes "\n",
                // as below.  Nothing else is dropped, so no "\r" waits on a
                // byte past one that is, unless the last one's next byte, past
                // the two, is not ASCII: that pair goes the general way.  All
                // is loaded before the first store.
                if (_mm256_movemask_epi8(_mm256_or_si256(v, v2)) == 0 && !(p[ri + 63] == '\r' && p[ri + 64] >= 0x80)) {
                    const __m256i is_cr2 = _mm256_cmpeq_epi8(v2, cr);
                    const __m256i pair1 = _mm256_and_si256(
                        is_cr, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + ri + 1)), lf));
                    const __m256i pair2 = _mm256_and_si256(
                        is_cr2, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + ri + 33)), lf));
                    const __m256i out1 = _mm256_blendv_epi8(v, lf, _mm256_andnot_si256(pair1, is_cr));
                    const __m256i out2 = _mm256_blendv_epi8(v2, lf, _mm256_andnot_si256(pair2, is_cr2));
                    const auto drop1 = static_cast<std::uint32_t>(_mm256_movemask_epi8(pair1));
                    const auto drop2 = static_cast<std::uint32_t>(_mm256_movemask_epi8(pair2));
                    wo += pack_any(p, wo, out1, drop1);
                    wo += pack_any(p, wo, out2, drop2);
                    ri += 64;
                    continue;
                }
                // Two blocks without "\r" whose every byte from 0x80 up is in
                // a well-formed two-byte sequence (a lead 0xC2..0xDF, one
                // continuation 0x80..0xBF) that ends within them, as the
                // accented letters and the micro and degree signs of syslog
                // lines are: kept as they are, both at once.  A lead in the
                // last byte goes on past them: the general way.
                const __m256i any_cr = _mm256_or_si256(is_cr, _mm256_cmpeq_epi8(v2, cr));
                if (_mm256_testz_si256(any_cr, any_cr)) {
                    const std::uint64_t high =
                        static_cast<std::uint32_t>(_mm256_movemask_epi8(v)) |
                        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(v2))) << 32;
                    const TwoByteBytes b1 = two_byte_bytes(v), b2 = two_byte_bytes(v2);
                    const std::uint64_t leads = b1.leads | static_cast<std::uint64_t>(b2.leads) << 32;
                    const std::uint64_t conts = b1.conts | static_cast<std::uint64_t>(b2.conts) << 32;
                    if ((leads | conts) == high && (leads >> 63) == 0 && (leads << 1) == conts) {
                        if (wo != ri) {
                            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + wo), v);
                            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + wo + 32), v2);
                        }
                        plain = false;
                        ri += 64;
                        wo += 64;
                        continue;
                    }
                }
            }
            const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
            const auto crs = static_cast<std::uint32_t>(_mm256_movemask_epi8(is_cr));
            if ((high | crs) == 0) {
                // Untouched; and where nothing was dropped before, already
                // where it belongs.
                if (wo != ri) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + wo), v);
                ri += 32;
                wo += 32;
                continue;
            }
            std::uint32_t drop = 0;
            std::size_t over = 0;  // bytes of a last sequence past the block
            if (high != 0) {
                // The common non-ASCII block: every byte at or above 0x80
                // in a well-formed two-byte sequence (a lead 0xC2..0xDF and
                // one continuation byte 0x80..0xBF) that ends in it.
                const auto [leads, conts] = two_byte_bytes(v);
                if ((leads | conts) == high && (static_cast<std::uint64_t>(leads) << 1) == conts) {
                    plain = false;
                } else {
                    // Each non-ASCII byte that is not within a sequence
                    // already taken starts one, well-formed (kept) or not
                    // (dropped alone).
                    std::uint32_t rest = high;
                    while (rest != 0) {
                        const auto i = static_cast<std::size_t>(__builtin_ctz(rest));
                        const std::size_t len = sequence_length(p + ri + i, n - ri - i);
                        if (len == 0) {
                            drop |= 1u << i;
                            rest &= rest - 1;
                            continue;
                        }
                        plain = false;
                        if (i + len >= 32) {
                            over = i + len - 32;
                            break;
                        }
                        rest &= ~(((1u << len) - 1u) << i);
                    }
                }
            }
            __m256i text_out = v;
            if (crs != 0) {
                // A "\r\n" keeps its "\n" (the "\r" is dropped), a lone
                // "\r" becomes "\n"; but a "\r" with a byte after it that
                // is dropped may yet pair with a "\n" past that byte: the
                // steps judge that block.  The byte after the block is in
                // (kBlockRoom), and so are the three after it.
                std::uint32_t gone_next = drop >> 1;
                if ((crs >> 31) && p[ri + 32] >= 0x80 && sequence_length(p + ri + 32, n - ri - 32) == 0)
                    gone_next |= 1u << 31;
                if (crs & gone_next) {
                    out = Out::block;
                    break;
                }
                const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + ri + 1));
                const __m256i pair = _mm256_and_si256(is_cr, _mm256_cmpeq_epi8(next, lf));
                text_out = _mm256_blendv_epi8(v, lf, _mm256_andnot_si256(pair, is_cr));
                drop |= static_cast<std::uint32_t>(_mm256_movemask_epi8(pair));
            }
            if (drop == 0) {
                if (wo != ri || crs != 0) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + wo), text_out);
                wo += 32;
            } else if ((drop & (drop - 1)) == 0) {
                // One byte dropped (a "\r\n" in a line of a "\r\n" log):
                // the bytes after it move down one, by a blend with the
                // block shifted down a byte.
                wo += pack_one(p, wo, text_out, static_cast<std::size_t>(__builtin_ctz(drop)));
            } else {
                wo += pack_avx2(p, wo, text_out, drop);
            }
            ri += 32;
            for (; over != 0; --over) p[wo++] = p[ri++];
        }
        at.ri = ri;
        at.wo = wo;
        at.sq = sq;
        at.plain = plain;
        return out;
    }

    // The byte-by-byte steps from at.ri up to `end` at least, and on while
    // a "\r" was the last byte written and the block room lasts, so that the
    // block loop starts after no "\r".
    void steps(unsigned char* p, std::size_t n, Cursor& at, std::size_t end) {
        r = at.ri;
        w = at.wo;
        ascii = at.plain;
        while (r < end) step(p, n, false);
        while (after_cr && n - r >= kBlockRoom) step(p, n, false);
        at.ri = r;
        at.wo = w;
        at.plain = ascii;
    }

    // The block loop with one look, until it runs out of room or the scan
    // wants fewer markers (Out::flagged: a narrower look is due).
    template <class Look>
    __attribute__((target("avx2"))) Out drive(const Look& look, unsigned char* p, std::size_t n, Cursor& at,
                                              MarkerScan* scan, std::size_t base) {
        const auto* text = reinterpret_cast<const char*>(p);
        for (;;) {
            const Out out = blocks(look, p, n, at);
            if (out == Out::room) return out;
            if (out == Out::block) {
                steps(p, n, at, at.ri + 32);
                continue;
            }
            const std::uint16_t wanted = scan->wanted();
            const __m256i zero = _mm256_setzero_si256();
            const __m256i flags[2] = {look.flags(text, at.sq), look.flags(text, at.sq + 32)};
            for (int k = 0; k < 2 && !scan->done(); ++k) {
                auto mask = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(flags[k], zero)));
                while (mask != 0) {
                    const std::size_t x =
                        at.sq + 32 * static_cast<std::size_t>(k) + static_cast<std::size_t>(__builtin_ctz(mask));
                    mask &= mask - 1;
                    // The full look re-checks the pair against the classes
                    // still wanted, which a hit before may have narrowed;
                    // the pair's own check first, here, since the 16-bit
                    // form flags the place after each pair's too.
                    if ((probe::kTables.first[p[x]] & probe::kTables.second[p[x + 1]] & scan->classes()) == 0)
                        continue;
                    if (scan->flagged(std::string_view(text, at.wo), base, x) == 0) break;
                }
            }
            at.sq += 64;
            if (scan->wanted() != wanted) return out;
        }
    }

    // The block loop over what has room for it, with the scan, when there is
    // one still looking, run over the decoded text kScanLag bytes behind, as
    // MarkerScan::feed would, so that the text's bytes are gone over once
    // rather than read back from a farther cache by a second pass; the
    // first byte of a log's text is `base` (the text held starts there).
    __attribute__((target("avx2"))) void blocks_avx2(unsigned char* p, std::size_t n, MarkerScan* scan,
                                                     std::size_t base) {
        while (after_cr && n - r >= kBlockRoom) step(p, n, false);
        const bool scanning = scan && !scan->done() && scan->seen() >= base;
        Cursor at{r, w, scanning ? scan->seen() - base : 0, ascii};
        LookExact exact;
        for (;;) {
            Out out;
            if (!scanning || scan->done()) out = drive(LookForNothing{}, p, n, at, scan, base);
            else {
                const unsigned set = scan->wanted_pairs();
                if (__builtin_popcount(set) == 1) out = drive(LookByPair(set), p, n, at, scan, base);
                else {
                    exact.keep(set);
                    out = drive(exact, p, n, at, scan, base);
                }
            }
            if (out == Out::room) break;
        }
        r = at.ri;
        w = at.wo;
        ascii = at.plain;
        if (scanning && !scan->done()) scan->looked_up_to(base + at.sq);
    }
#endif

    void run(unsigned char* p, std::size_t n, bool final, MarkerScan* scan = nullptr, std::size_t base = 0) {
#if defined(__x86_64__) && defined(QUARNEL_MARKERS_AVX2)
        if (have_avx2() && r < n && n - r >= kBlockRoom) blocks_avx2(p, n, scan, base);
#else
        (void)scan;
        (void)base;
#endif
        while (r < n) {
            if (!after_cr) {
                std::size_t k = plain_run(p, r, n, w);
                if (k != 0) {
                    r += k;
                    w += k;
                    if (r >= n) break;
                }
            }
            if (!step(p, n, final)) break;
        }
    }
};

// Bytes read and decoded at a time when someone watches the text grow:
// small enough that a piece, once read, is decoded and looked at while it is
// still in the core's own cache, large enough that the calls cost nothing.
constexpr std::size_t kPiece = 128 * 1024;
constexpr std::size_t kPage = 4096;
// What a log read in pieces takes first: a few pieces.
constexpr std::size_t kStreamStart = 4 * kPiece;

}  // namespace

struct LogReader {
    // At least `need` bytes; the old text is not needed, so a buffer too
    // small is not copied, as realloc would.  A new one has some room to
    // spare (an eighth, within 64 KiB and 16 MiB), so that logs of about one
    // size, each a little larger than the last, all fit the one buffer.
    static void take(ReadBuffer& b, std::size_t need, bool spare) {
        if (b.cap_ >= need) return;
        b.release();
        std::size_t cap = need;
        if (spare) cap += std::clamp<std::size_t>(need / 8, 64 * 1024, 16 * 1024 * 1024);
        // On a page boundary, as the file's own pages are: the system copies
        // each read into memory aligned like its source, which it does at
        // full speed (misaligned by the allocator's 16 bytes, a large log's
        // copy takes up to half as long again).
        cap = (cap + kPage - 1) / kPage * kPage;
        b.data_ = static_cast<char*>(std::aligned_alloc(kPage, cap));
        if (!b.data_) throw std::bad_alloc();
        b.cap_ = cap;
    }
    static char* data(ReadBuffer& b) noexcept { return b.data_; }
    static void grow(ReadBuffer& b, std::size_t cap) {
        char* q = static_cast<char*>(std::realloc(b.data_, cap));
        if (!q) throw std::bad_alloc();
        b.data_ = q;
        b.cap_ = cap;
    }
    static char* release(ReadBuffer& b) noexcept {
        char* p = b.data_;
        b.data_ = nullptr;
        b.cap_ = 0;
        return p;
    }
    static void set_text(Log& log, const char* text, std::size_t size, bool ascii) noexcept {
        log.text_ = text;
        log.size_ = size;
        log.ascii_ = ascii;
    }
    static void own(Log& log, char* p) noexcept { log.owned_.reset(p); }
    static void set_file(Log& log, std::int64_t size, std::int64_t mtime) noexcept {
        log.file_size_ = size;
        log.mtime_ns_ = mtime;
    }
    // `reused`: the buffer outlives this log (a buffer of the log's own needs no
    // room to spare).
    static Log read(const std::string& path, const ReadLimits& limits, ReadBuffer& buffer, PieceSink* sink,
                    bool reused, const Listed& listed = {});

    // Reads to the end (`read(into, room)` returns 0 there) into `b`,
    // decoding as it goes.  With a sink, reads are a piece at most, each
    // followed by the sink's look at the text and the drop of what it no
    // longer needs; `max` bytes in all at most (0: no bound), `too_large`
    // called once one more has come.  A read that returns less than it was
    // asked for and so brings the bytes to `expect` (the size the file had
    // once open) ends it too, without the read that would return 0: a
    // regular file returns less only at its end, and a log still being
    // written is read as far as it went then, as if the last read had come
    // a moment earlier.
    template <class Read, class TooLarge>
    static void pump(Log& log, ReadBuffer& b, std::size_t max, std::size_t expect, PieceSink* sink, Read&& read,
                     TooLarge&& too_large) {
        std::size_t used = 0, total = 0, base = 0;
        Decoder d;
        auto drop = [&](std::size_t keep) {
            std::size_t k = keep > base ? keep - base : 0;
            if (k == 0) return;
            std::memmove(b.data_, b.data_ + k, used - k);
            used -= k;
            d.r -= k;
            d.w -= k;
            base += k;
        };
        for (;;) {
            if (max != 0 && total > max) too_large();
            std::size_t left = max != 0 ? max + 1 - total : static_cast<std::size_t>(-1);
            if (used == b.cap_) {
                // Read to end of file, whatever the size said: a log still
                // being written is read as far as it goes (and no further
                // than the bound, when there is one: one byte past it is
                // enough to know).
                std::size_t grown = b.cap_ * 2;
                if (left < grown - used) grown = used + left;
                grow(b, grown);
            }
            std::size_t want = b.cap_ - used;
            if (sink && want > kPiece) want = kPiece;
            if (want > left) want = left;
            std::size_t got = read(b.data_ + used, want);
            if (got == 0) break;
            used += got;
            total += got;
            if (got < want && total == expect && (max == 0 || total <= max)) break;
            if (sink) {
                d.run(reinterpret_cast<unsigned char*>(b.data_), used, false, sink->scan_as_decoded(), base);
                drop(sink->piece({b.data_, d.w}, base, true));
            }
        }
        d.run(reinterpret_cast<unsigned char*>(b.data_), used, true, sink ? sink->scan_as_decoded() : nullptr, base);
        if (sink) drop(sink->piece({b.data_, d.w}, base, false));
        set_text(log, b.data_, d.w, d.ascii);
    }
};

Log Log::from_bytes(std::string_view raw) {
    Log log;
    log.owned_.reset(static_cast<char*>(std::malloc(raw.size() + 1)));
    if (!log.owned_) throw std::bad_alloc();
    if (!raw.empty()) std::memcpy(log.owned_.get(), raw.data(), raw.size());
    Decoder d;
    d.run(reinterpret_cast<unsigned char*>(log.owned_.get()), raw.size(), true);
    log.text_ = log.owned_.get();
    log.size_ = d.w;
    log.ascii_ = d.ascii;
    return log;
}

Log Log::from_pieces(std::string_view raw, std::size_t piece, PieceSink& sink) {
    ReadBuffer buffer;
    LogReader::take(buffer, raw.size() + 1, false);
    std::size_t at = 0;
    Log log;
    LogReader::pump(log, buffer, 0, raw.size(), &sink, [&](char* into, std::size_t room) -> std::size_t {
        std::size_t n = std::min({piece == 0 ? raw.size() : piece, room, raw.size() - at});
        if (n != 0) std::memcpy(into, raw.data() + at, n);
        at += n;
        return n;
    }, [] {});
    LogReader::own(log, LogReader::release(buffer));
    return log;
}

Log LogReader::read(const std::string& path, const ReadLimits& limits, ReadBuffer& buffer, PieceSink* sink,
                    bool reused, const Listed& listed) {
    if (sys::has_nul(path)) throw ValueError("embedded null byte");
    Log log;
    // Opening, reading and decoding touch nothing of the host's, so the
    // host is left for all of it: a FIFO or a slow disk keeps no one waiting
    // but this call.
    sys::Blocking outside;
    int flags = O_RDONLY | O_CLOEXEC;
    if (limits.regular_only) {
        // A path that cannot be looked up is left to open(), whose error is
        // the one the host would report; or, for a reader that hands every
        // other kind on, refused like them.  A file the listing gave as
        // regular is not looked up again: one swapped since for another kind
        // is the race a look-up leaves too, and is refused, unread, once open.
        struct stat before {};
        if (!listed.regular) {
            if ((listed.dir >= 0 ? sys::statat(listed.dir, listed.name, before) : sys::stat(path, before)) != 0) {
                if (limits.unopened_unless_regular) throw Refused(path, Refused::Why::not_regular, 0, 0);
            } else if (!S_ISREG(before.st_mode) && (limits.unopened_unless_regular ||
                                                    (!S_ISDIR(before.st_mode) && !S_ISSOCK(before.st_mode)))) {
                throw Refused(path, Refused::Why::not_regular, before.st_mode & S_IFMT, 0);
            }
        }
        // Swapped for a FIFO after the look-up, the file must still not hold
        // the open until a writer comes; a regular file ignores the flag.
        flags |= O_NONBLOCK | O_NOCTTY;
    }
    Fd f;  // closed before the host is entered again
    f.fd = listed.dir >= 0 ? sys::openat(listed.dir, listed.name, flags) : sys::open(path, flags);
    if (f.fd < 0) throw OsError(errno, path);
    struct stat st {};
    if (sys::fstat(f.fd, st) != 0) throw OsError(errno, path);
    if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, path);
    set_file(log, static_cast<std::int64_t>(st.st_size),
             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    if (limits.regular_only && !S_ISREG(st.st_mode))
        throw Refused(path, Refused::Why::not_regular, st.st_mode & S_IFMT, 0);

    const std::size_t max = limits.max_size;
    const std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    if (max != 0 && size > max) throw Refused(path, Refused::Why::too_large, 0, max);
    // What the read will hold: the whole log, or when it streams past a
    // reader, the first few pieces (more only for a log whose reader keeps a
    // long stretch of it pending).
    if (S_ISREG(st.st_mode) && limits.admit) limits.admit(sink ? std::min(size, kStreamStart) : size);

    // Read to end of file, whatever the size said: a log still being written
    // is read as far as it goes (and no further than the bound, when there
    // is one: one byte past it is enough to know).
    // A log read whole takes its size at once; one read in pieces, a few
    // pieces, growing only if its reader keeps a long stretch of it.
    std::size_t first = S_ISREG(st.st_mode) ? size + 1 : 65536;
    if (sink && first > kStreamStart) first = kStreamStart;
    take(buffer, first, reused);
    pump(log, buffer, max, S_ISREG(st.st_mode) ? size : static_cast<std::size_t>(-1), sink,
         [&](char* into, std::size_t room) -> std::size_t {
        ssize_t got = sys::read(f.fd, into, room);
        if (got < 0) throw OsError(errno, path);
        return static_cast<std::size_t>(got);
    }, [&] { throw Refused(path, Refused::Why::too_large, 0, max); });
    return log;
}

Log read_log(const std::string& path, const ReadLimits& limits) {
    // A buffer of its own, which the log keeps.
    ReadBuffer buffer;
    Log log = LogReader::read(path, limits, buffer, nullptr, false);
    LogReader::own(log, LogReader::release(buffer));
    return log;
}

Log read_log(const std::string& path, const ReadLimits& limits, ReadBuffer& buffer, PieceSink& sink,
             const Listed& listed) {
    return LogReader::read(path, limits, buffer, &sink, true, listed);
}

std::size_t invalid_utf8_at(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        std::size_t k = plain_prefix(p + i, n - i);  // ASCII runs in wide steps
        i += k;
        if (i >= n) break;
        if (p[i] < 0x80) {  // a carriage return, which plain_prefix stops at
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence_length(p + i, n - i);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::string_view line_from(std::string_view text, std::size_t begin) noexcept {
    const void* nl = std::memchr(text.data() + begin, '\n', text.size() - begin);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::string_view line = line_from(text, begin);
        lines.push_back(line);
        begin += line.size();
    }
    return lines;
}

std::size_t find(std::string_view hay, std::string_view needle, std::size_t from) noexcept {
    if (from > hay.size()) return std::string_view::npos;
    const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
}

}  // namespace quarnel::extract
