// UTF-8 as the reader takes it: the strict rules of a sequence, and the
// runs of bytes that decoding leaves as they are.
#pragma once

#include <cstddef>

#include "extract/kernels_sse2.hpp"

namespace quarnel::extract {

inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at p[0] (lead byte
// >= 0x80), or 0.  The ranges are those of the interpreter's strict decoder:
// no overlong forms, no surrogates, nothing above U+10FFFF.  Inline, for the
// decoder's loop; utf8_sequence_length (reader.hpp) is the same for the others.
inline std::size_t sequence_length(const unsigned char* p, std::size_t left) noexcept {
    unsigned char a = p[0];
    if (a >= 0xC2 && a <= 0xDF) return (left >= 2 && continuation(p[1])) ? 2 : 0;
    if (a >= 0xE0 && a <= 0xEF) {
        if (left < 3) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (a == 0xE0) lo = 0xA0;
        if (a == 0xED) hi = 0x9F;
        return (p[1] >= lo && p[1] <= hi && continuation(p[2])) ? 3 : 0;
    }
    if (a >= 0xF0 && a <= 0xF4) {
        if (left < 4) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (a == 0xF0) lo = 0x90;
        if (a == 0xF4) hi = 0x8F;
        return (p[1] >= lo && p[1] <= hi && continuation(p[2]) && continuation(p[3])) ? 4 : 0;
    }
    return 0;
}

// Number of leading bytes of p[0..n) that are ASCII and not "\r": the part
// that decoding leaves untouched.
inline std::size_t plain_prefix(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(QUARNEL_X86_KERNELS)
    if (use_sse2()) {
        for (; i + 16 <= n; i += 16) {
            const unsigned odd = sse2::not_plain(p + i);
            if (odd != 0) return i + static_cast<std::size_t>(__builtin_ctz(odd));
        }
    }
#endif
    while (i < n && p[i] < 0x80 && p[i] != '\r') ++i;
    return i;
}

}  // namespace quarnel::extract
