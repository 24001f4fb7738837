// The fuzz targets' own strict UTF-8 check, written from code point values
// rather than from the tables the product decodes with, so that a fault in
// those tables cannot hide in the oracle too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnel_fuzz {

inline bool continuation(unsigned char c) { return (c >> 6) == 2; }

// Length of the well-formed sequence at s[i], or 0.  Works from the code
// point's value rather than from ranges of the second byte: a sequence is
// well formed when its bytes have the right shape and the value it spells
// needs exactly that many bytes, is no surrogate and is at most U+10FFFF.
inline std::size_t well_formed(std::string_view s, std::size_t i) {
    unsigned char lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    if ((lead >> 5) == 0x6) {
        len = 2;
        cp = lead & 0x1F;
    } else if ((lead >> 4) == 0xE) {
        len = 3;
        cp = lead & 0x0F;
    } else if ((lead >> 3) == 0x1E) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char c = static_cast<unsigned char>(s[i + k]);
        if (!continuation(c)) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len]) return 0;                   // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;     // surrogate
    if (cp > 0x10FFFF) return 0;                    // beyond Unicode
    return len;
}

inline bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = well_formed(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace quarnel_fuzz
