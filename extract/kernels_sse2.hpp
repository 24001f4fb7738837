// The sixteen-byte kernels: each tests one block of a text and returns bit
// masks (bit i: byte i), which the plain code around it acts on.  Callers
// reach them only when use_sse2() says so, and go on byte by byte past the
// last whole block, which is also the whole of their plain form.
#pragma once

#include <cstddef>

#include "extract/cpu.hpp"

#if defined(QUARNEL_X86_KERNELS)
#include <emmintrin.h>

namespace quarnel::extract::sse2 {

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline unsigned mask(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }

// The bytes of the block that are not ASCII or are a "\r": where decoding
// has something to do.
inline unsigned not_plain(const unsigned char* p) {
    const __m128i v = load(p);
    return mask(_mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
}

// How many "\n" stand in p[0, 16 * blocks), blocks at most 255: each
// matching byte adds one to its lane, and the lanes are summed at the end,
// before any can overflow.
inline std::size_t line_feeds(const char* p, std::size_t blocks) {
    const __m128i nl = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
    __m128i lanes = zero;
    for (std::size_t k = 0; k < blocks; ++k) lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(load(p + 16 * k), nl));
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}

// The block's non-ASCII bytes, and its ASCII white space (\t..\r and
// \x1c..\x20, the interpreter's single-byte set).
struct Spaces {
    unsigned high, spaces;
};
inline Spaces spaces(const char* p) {
    const __m128i x = load(p);
    const __m128i sp = _mm_or_si128(
        _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x08)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x0E))),
        _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x1B)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x21))));
    return {mask(x), mask(sp)};
}

// For the image integrity listing: the block's line ends, its colons, and
// the places that open one of the pairs "pa", "ra", "ov" (p[16] is read for
// the pair at the last place).
struct ListingEvents {
    unsigned ends, colons, pairs;
};
inline ListingEvents listing_events(const char* p) {
    const __m128i x = load(p), y = load(p + 1);
    const __m128i ya = _mm_cmpeq_epi8(y, _mm_set1_epi8('a'));
    const __m128i pairs = _mm_or_si128(
        _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('p')), _mm_cmpeq_epi8(x, _mm_set1_epi8('r'))), ya),
        _mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('o')), _mm_cmpeq_epi8(y, _mm_set1_epi8('v'))));
    return {mask(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))), mask(_mm_cmpeq_epi8(x, _mm_set1_epi8(':'))), mask(pairs)};
}

}  // namespace quarnel::extract::sse2
#endif
