// The line helpers, and the byte tests the extractors share with the reader.
#include <cstring>

#include "extract/reader.hpp"
#include "extract/utf8.hpp"

namespace quarnel::extract {

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) noexcept {
    return sequence_length(p, left);
}

// Gives the offset of the first byte where no well-formed sequence starts, or npos when there is
// none, as for an empty string.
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

// The line keeps its "\n", so begin plus its size is where the next one starts: in "ab\ncd", 0
// gives "ab\n" and 3 gives "cd". `begin` must not exceed text.size(), or the length wraps.
std::string_view line_from(std::string_view text, std::size_t begin) noexcept {
    const void* nl = std::memchr(text.data() + begin, '\n', text.size() - begin);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    return text.substr(begin, end - begin);
}

// The views point into `text`, which must outlive them. A final "\n" adds no empty line:
// "a\n\nb\n" gives "a\n", "\n" and "b\n".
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
    // Callers resume at a hit plus one, which may pass the end; the subtraction below would then
    // wrap.
    if (from > hay.size()) return std::string_view::npos;
    const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    // The offset counts from the start of `hay`, not from `from`.
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
}

}  // namespace quarnel::extract
