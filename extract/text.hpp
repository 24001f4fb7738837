// Text primitives over UTF-8 with the host interpreter's own character rules.
//
// Every text in the core is UTF-8.  The operators' tooling consumes what the
// module returns as interpreter strings, so "white space", "decimal digit" and
// "integer" must mean exactly what they mean to the interpreter (str.isspace,
// int()); the tables here mirror its Unicode database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::text {

// White space among the ASCII characters: "\t\n\v\f\r", the four
// separators U+001C..U+001F and the blank.  One bit test, so that the loops
// below pay a call only for a byte from 0x80 up.
inline bool ascii_space(unsigned char c) noexcept {
    constexpr std::uint64_t kSpaces = 0x3E00ULL | (0x1FULL << 0x1C);
    return c < 64 && ((kSpaces >> c) & 1) != 0;
}

// Byte length of the white-space character that starts at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) noexcept;
// Byte length of the white-space character that ends just before s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end) noexcept;

// str.strip() with no argument.
std::string_view strip(std::string_view s) noexcept;

// str.split() with no argument: runs of white space separate, no empty words.
// Calls `word` for each word in order until it returns false.
// An ASCII byte is decided in line; any other byte is asked of space_at, and
// inside a word the walk still goes a byte at a time, as the rule does.
// The first place at or after i that is no white space, or s.size().
inline std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!ascii_space(c)) break;
            ++i;
        } else {
            const std::size_t w = space_at(s, i);
            if (w == 0) break;
            i += w;
        }
    }
    return i;
}

// The end of the word that goes on at i: its first white space after it,
// or s.size().
inline std::size_t word_end(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80 ? ascii_space(c) : space_at(s, i) != 0) break;
        ++i;
    }
    return i;
}

template <class F>
void for_each_word(std::string_view s, F&& word) {
    for (std::size_t i = skip_space(s, 0); i < s.size(); i = skip_space(s, i)) {
        const std::size_t start = i;
        i = word_end(s, i);
        if (!word(s.substr(start, i - start))) return;
    }
}

// The k-th (0-based) word of str.split(), or nullopt when there are fewer.
std::optional<std::string_view> nth_word(std::string_view s, std::size_t k);

// The first word of str.split(), for a short text: nth_word(s, 0) without
// the block walk that pays off only on a long one.
inline std::optional<std::string_view> first_word(std::string_view s) {
    const std::size_t start = skip_space(s, 0);
    if (start >= s.size()) return std::nullopt;
    return s.substr(start, word_end(s, start) - start);
}

// a == b in line: the texts the extractors compare are a few bytes long,
// where a call to compare() costs more than the bytes.
// The loop runs over `b`, the literal, so that its length is known.
inline bool same(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Line feeds in p[0..n): sixteen bytes a step, for text that is in cache
// already from its decoding (a call per line would cost more than the count).
std::size_t count_line_feeds(const char* p, std::size_t n) noexcept;

// The first `n` characters of `s` (a byte that is no UTF-8 counts as one),
// never cutting a character in two: how an evidence line is shown.
std::string_view first_chars(std::string_view s, std::size_t n) noexcept;

// Number of Unicode code points of valid UTF-8 text.
std::size_t code_points(std::string_view s) noexcept;

// Decimal value of a non-ASCII code point (Unicode category Nd), or -1.
int decimal_value(char32_t cp) noexcept;

// Decodes the code point at s[i] of valid UTF-8 and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;

// Walks UTF-8 that may hold undecodable bytes as the interpreter holds such
// text (a file name decoded with surrogate escapes): every well-formed
// sequence as its code point, every other byte as the lone surrogate
// U+DC80+byte.  Calls f(code point, its bytes, whether it is such an escape).
std::size_t utf8_sequence_length_at(std::string_view s, std::size_t i) noexcept;
template <class F>
void for_each_escaped_char(std::string_view s, F&& f) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char a = static_cast<unsigned char>(s[i]);
        std::size_t len = a < 0x80 ? 1 : utf8_sequence_length_at(s, i);
        if (len == 0) {
            f(static_cast<char32_t>(0xDC00 + a), s.substr(i, 1), true);
            ++i;
            continue;
        }
        std::size_t at = i;
        char32_t cp = next_code_point(s, i);
        f(cp, s.substr(at, len), false);
    }
}

// An integer read by the interpreter's int() rule, clamped: every comparison
// against the small thresholds of the release table stays exact, whatever the
// number of digits.
struct Integer {
    std::int64_t clamped;
};

// int(s) acceptance: optional white space, an optional single sign, decimal
// digits of any script with single underscores between digits, optional white
// space.  nullopt where int() would raise ValueError.
std::optional<Integer> parse_int(std::string_view s);

}  // namespace quarnel::text
