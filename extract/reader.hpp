// The one log reader.
//
// A log is read whole, decoded as UTF-8 with every byte that is not part of a
// well-formed sequence dropped, and its line breaks translated ("\r\n" and a
// lone "\r" become "\n") after decoding.  A byte-order mark is kept.  The
// decoded text lives in one buffer; lines are views into it, never copies.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::extract {

class Log {
public:
    Log() = default;
    // Decodes raw bytes (the buffer is reused in place).
    static Log from_bytes(std::string_view raw);

    std::string_view text() const noexcept { return {data_.get(), size_}; }
    // True when every character is ASCII: the binding then builds strings
    // without decoding.
    bool ascii() const noexcept { return ascii_; }

private:
    friend Log read_log(const std::string& path);
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
    bool ascii_ = true;
    void decode();
};

// Reads and decodes the file at `path` (file-system bytes).  Throws OsError
// with the errno that the host's open() would report: a directory gives EISDIR.
// A path holding a NUL byte throws ValueError("embedded null byte").
Log read_log(const std::string& path);

// The line of `text` around byte offset `pos`, its "\n" included.
std::string_view line_at(std::string_view text, std::size_t pos) noexcept;

// The line that starts at `begin` (its "\n" included, when it has one).
std::string_view line_from(std::string_view text, std::size_t begin) noexcept;

// Every line, each with its "\n" except a last one that has none.
std::vector<std::string_view> split_lines(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts with the non-ASCII
// byte p[0], or 0 when none does (the interpreter's strict decoder rules).
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) noexcept;

// Offset of the first byte of `s` that is not part of well-formed UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view s) noexcept;

// Leftmost occurrence of `needle` in `hay` at or after `from`, or npos.
std::size_t find(std::string_view hay, std::string_view needle, std::size_t from = 0) noexcept;

}  // namespace quarnel::extract
