// The decoder's AVX2 kernels: a plain run moved in 32-byte steps, the packing
// of a block less the bytes it drops, and the block loop, which decodes 32
// bytes at a time and tests the decoded text behind it with a look the
// marker scan supplies (marker_looks.hpp).  The decoder (decoder.cpp) calls
// them only when use_avx2() says so; its byte-by-byte steps are the plain
// form of all of it and give the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "extract/cpu.hpp"

#if defined(QUARNEL_X86_KERNELS)
#include <immintrin.h>

#include "extract/marker_probe.hpp"
#include "extract/utf8.hpp"

namespace quarnel::extract::avx2 {

// Moves the plain run that starts at p[r] (ASCII, no "\r": what decoding
// leaves as it is) down to p[w], w <= r, and returns its length.  Each wide
// step stores what it loaded below where the next load reads, so the run
// moves as it is found, in one pass instead of a search and a memmove.
__attribute__((target("avx2"))) inline std::size_t plain_run(unsigned char* p, std::size_t r, std::size_t n,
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
inline constexpr PackTable kPack;

// Writes the 32 bytes of `v` less those `drop` marks (bit i: byte i) at
// p[w] and returns how many it wrote.  Every store ends within the 32 bytes
// the block was loaded from, when w is at or before them, so the raw bytes
// that follow are never overwritten before they are read.
__attribute__((target("avx2"))) inline std::size_t pack_many(unsigned char* p, std::size_t w, __m256i v,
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

// The same for a block that drops one byte, its byte i: the block shifted
// down one byte (across the halves: a lane permute, then a byte align)
// takes the places from i on.  One store, within the 32 bytes the block was
// loaded from when w is at or before them, as pack_many's.
struct FromMask {
    alignas(64) unsigned char bytes[64]{};
    constexpr FromMask() {
        for (std::size_t k = 32; k < 64; ++k) bytes[k] = 0xFF;
    }
};
inline constexpr FromMask kFrom;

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
    return pack_many(p, w, v, drop);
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

// Room a block needs after its start: its 32 bytes, the byte after them
// (does a "\n" follow a last "\r"?) and the three a sequence that starts
// in its last byte may run on into.  Within it, no step waits for more.
inline constexpr std::size_t kBlockRoom = 36;
// How far the marker scan runs behind the decoder: the text it looks at
// was written a few blocks before, so its loads find the bytes in the
// core's first cache rather than waiting on stores still in flight, and
// a flagged place has the whole of any marker there decoded after it.
inline constexpr std::size_t kScanLag = 256;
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
__attribute__((target("avx2"), always_inline)) inline Out blocks(const Look& looked, unsigned char* p,
                                                                        std::size_t n, Cursor& at) {
    // A copy of the look that nothing else can reach: the stores through p
    // may alias anything a pointer can, the caller's look included, and
    // would have its vectors loaded again after every store.
    const Look look = looked;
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
            wo += pack_many(p, wo, text_out, drop);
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

}  // namespace quarnel::extract::avx2
#endif
