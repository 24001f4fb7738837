#include "extract/text.hpp"

#include "extract/kernels_sse2.hpp"
#include "extract/reader.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace quarnel::text {

namespace {

inline unsigned char byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }


// Multi-byte white space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 (the interpreter's str.isspace set).
inline bool space2(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

inline bool space3(unsigned char a, unsigned char b, unsigned char c) {
    switch (a) {
        case 0xE1: return b == 0x9A && c == 0x80;
        case 0xE2:
            if (b == 0x80) return c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF;
            return b == 0x81 && c == 0x9F;
        case 0xE3: return b == 0x80 && c == 0x80;
        default: return false;
    }
}

// Code points whose decimal value is 0 and that open a run of ten digits.
// Taken from the interpreter's Unicode database (14.0 for the 3.11 series;
// 15.0 added two scripts).
constexpr char32_t kDigitZeros[] = {
    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,   0xce6,
    0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,
    0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,
    0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450,
    0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0,
#if QUARNEL_UNICODE_MAJOR >= 15
    0x11f50,
#endif
    0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0,
#if QUARNEL_UNICODE_MAJOR >= 15
    0x1e4f0,
#endif
    0x1e950, 0x1fbf0,
};

}  // namespace

std::size_t space_at(std::string_view s, std::size_t i) noexcept {
    unsigned char a = byte(s, i);
    if (a < 0x80) return ascii_space(a) ? 1 : 0;
    if (a == 0xC2) return (i + 1 < s.size() && space2(a, byte(s, i + 1))) ? 2 : 0;
    if (a >= 0xE1 && a <= 0xE3 && i + 2 < s.size() && space3(a, byte(s, i + 1), byte(s, i + 2))) return 3;
    return 0;
}

std::size_t space_before(std::string_view s, std::size_t end) noexcept {
    if (end == 0) return 0;
    unsigned char z = byte(s, end - 1);
    if (z < 0x80) return ascii_space(z) ? 1 : 0;
    if (end >= 2 && space2(byte(s, end - 2), z)) return 2;
    if (end >= 3 && space3(byte(s, end - 3), byte(s, end - 2), z)) return 3;
    return 0;
}

std::string_view strip(std::string_view s) noexcept {
    // An ASCII byte at either end is decided here; any other is asked of
    // space_at / space_before, which see the whole text as before.
    const std::size_t b = skip_space(s, 0);
    std::size_t e = s.size();
    while (e > b) {
        const unsigned char c = byte(s, e - 1);
        if (c < 0x80) {
            if (!ascii_space(c)) break;
            --e;
        } else {
            const std::size_t w = space_before(s, e);
            if (w == 0) break;
            e -= w;
        }
    }
    return s.substr(b, e - b);
}

std::optional<std::string_view> nth_word(std::string_view s, std::size_t k) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0, words = 0;  // words begun before i
    bool in_word = false;          // i is inside a word (not at its start)
#if defined(QUARNEL_X86_KERNELS)
    // Sixteen ASCII bytes at a time: every white space among them is one
    // byte, so a word begins at each byte that is not white space after one
    // that is.  The first block with a byte from 0x80 up is left to the walk
    // below, which goes on from the same state as str.split() would.
    const bool wide = extract::use_sse2();
    while (wide && i + 16 <= n) {
        const auto [high, spaces] = extract::sse2::spaces(p + i);
        if (high != 0) break;
        const unsigned word_bytes = ~spaces & 0xFFFFu;
        // A line has few words: they are counted one by one (a count of
        // bits would be a call on the baseline processor).
        for (unsigned b = (word_bytes & ((spaces << 1) | (in_word ? 0u : 1u))); b != 0; b &= b - 1) {
            if (words++ != k) continue;
            const unsigned at = static_cast<unsigned>(__builtin_ctz(b));
            const std::size_t start = i + at;
            const unsigned after = spaces & ~((2u << at) - 1u);
            if (after) return std::string_view(p + start, i + static_cast<unsigned>(__builtin_ctz(after)) - start);
            i = word_end(s, i + 16);
            return std::string_view(p + start, i - start);
        }
        in_word = (word_bytes >> 15) != 0;
        i += 16;
    }
#endif
    if (in_word) i = word_end(s, i);
    for (i = skip_space(s, i); i < n; i = skip_space(s, i)) {
        const std::size_t start = i;
        i = word_end(s, i);
        if (words++ == k) return std::string_view(p + start, i - start);
    }
    return std::nullopt;
}

std::size_t count_line_feeds(const char* p, std::size_t n) noexcept {
    std::size_t count = 0, i = 0;
#if defined(QUARNEL_X86_KERNELS)
    if (extract::use_sse2()) {
        while (i + 16 <= n) {
            const std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
            count += extract::sse2::line_feeds(p + i, blocks);
            i += 16 * blocks;
        }
    }
#endif
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0, chars = 0;
    while (i < s.size() && chars < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : utf8_sequence_length_at(s, i);
        i += len == 0 ? 1 : len;
        ++chars;
    }
    return s.substr(0, i);
}

std::size_t code_points(std::string_view s) noexcept {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

int decimal_value(char32_t cp) noexcept {
    const char32_t* end = std::end(kDigitZeros);
    const char32_t* it = std::upper_bound(std::begin(kDigitZeros), end, cp);
    if (it == std::begin(kDigitZeros)) return -1;
    char32_t zero = *(it - 1);
    return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
    unsigned char a = byte(s, i);
    if (a < 0x80) {
        ++i;
        return a;
    }
    if (a < 0xE0) {
        char32_t cp = ((a & 0x1Fu) << 6) | (byte(s, i + 1) & 0x3Fu);
        i += 2;
        return cp;
    }
    if (a < 0xF0) {
        char32_t cp = ((a & 0x0Fu) << 12) | ((byte(s, i + 1) & 0x3Fu) << 6) | (byte(s, i + 2) & 0x3Fu);
        i += 3;
        return cp;
    }
    char32_t cp = ((a & 0x07u) << 18) | ((byte(s, i + 1) & 0x3Fu) << 12) | ((byte(s, i + 2) & 0x3Fu) << 6) |
                  (byte(s, i + 3) & 0x3Fu);
    i += 4;
    return cp;
}

std::size_t utf8_sequence_length_at(std::string_view s, std::size_t i) noexcept {
    return extract::utf8_sequence_length(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

std::optional<Integer> parse_int(std::string_view s) {
    // Most numbers are a few ASCII digits and nothing else: read at once.
    // Seventeen digits stay below the clamp, so nothing is clamped here.
    if (!s.empty() && s.size() <= 17) {
        std::uint64_t v = 0;
        std::size_t k = 0;
        for (; k < s.size(); ++k) {
            const unsigned d = static_cast<unsigned>(byte(s, k)) - '0';
            if (d > 9) break;
            v = v * 10 + d;
        }
        if (k == s.size()) return Integer{static_cast<std::int64_t>(v)};
    }
    // The interpreter first maps every character from U+007F up: white space
    // to a blank, a decimal digit of any script to its ASCII digit, anything
    // else ends the text as invalid.  Characters below U+007F are kept, so the
    // separators U+001C..U+001F are *not* white space for int(), although
    // str.isspace() says they are.  Then it parses ASCII.
    constexpr char kBlank = ' ', kInvalid = '?';
    auto mapped = [&](std::size_t& i) -> char {
        unsigned char a = byte(s, i);
        if (a < 0x7F) {
            ++i;
            return static_cast<char>(a);
        }
        std::size_t w = space_at(s, i);
        char32_t cp = next_code_point(s, i);
        if (w != 0) return kBlank;
        int d = decimal_value(cp);
        return d >= 0 ? static_cast<char>('0' + d) : kInvalid;
    };
    auto c_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };

    std::size_t i = 0, n = s.size();
    char c = 0;
    bool have = false;
    auto peek = [&]() -> bool {
        if (!have) {
            if (i >= n) return false;
            c = mapped(i);
            have = true;
        }
        return true;
    };
    auto take = [&]() { have = false; };

    while (peek() && c_space(c)) take();
    bool negative = false;
    if (peek() && (c == '+' || c == '-')) {
        negative = c == '-';
        take();
    }
    constexpr std::uint64_t kCap = 100'000'000'000'000'000ULL;  // far above every threshold
    std::uint64_t magnitude = 0;
    std::size_t digits = 0;
    bool after_underscore = false;
    while (peek()) {
        if (c >= '0' && c <= '9') {
            if (magnitude < kCap) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
            ++digits;
            after_underscore = false;
            take();
        } else if (c == '_' && digits > 0 && !after_underscore) {
            after_underscore = true;
            take();
        } else {
            break;
        }
    }
    if (digits == 0 || after_underscore) return std::nullopt;
    while (peek() && c_space(c)) take();
    if (peek()) return std::nullopt;  // trailing garbage (NUL included)
    if (magnitude > kCap) magnitude = kCap;
    auto v = static_cast<std::int64_t>(magnitude);
    return Integer{negative ? -v : v};
}

}  // namespace quarnel::text
