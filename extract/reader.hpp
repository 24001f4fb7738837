// The one log reader.
//
// A log is read whole, decoded as UTF-8 with every byte that is not part of a
// well-formed sequence dropped, and its line breaks translated ("\r\n" and a
// lone "\r" become "\n") after decoding.  A byte-order mark is kept.  The
// decoded text lives in one buffer; lines are views into it, never copies.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::extract {

// What read_log takes in.  The defaults take any file whole, as the module
// reads it; the command narrows them (see analysis::RunOptions).
struct ReadLimits {
    // Only regular files: any other kind (a FIFO, a device) is refused with
    // Refused before it is read, and without being opened when it is one
    // already at the look-up, since a FIFO's open waits for a writer and a
    // device may act on being opened.  A directory and a socket still fail
    // as the host's open() fails on them.
    bool regular_only = false;
    // The most bytes a log may hold, 0 for no bound.  A larger file is
    // refused before its buffer is taken; one that grows past the bound
    // while it is read is refused when the read gets there.
    std::size_t max_size = 0;
    // Called with a regular file's size once it is open and within bounds,
    // before its buffer is taken; it may wait (the command's bound on the
    // bytes of the logs read at once) and may throw.
    std::function<void(std::size_t)> admit;
};

class Log {
public:
    Log() = default;
    // Decodes raw bytes (the buffer is reused in place).
    static Log from_bytes(std::string_view raw);

    std::string_view text() const noexcept { return {data_.get(), size_}; }
    // True when every character is ASCII: the binding then builds strings
    // without decoding.
    bool ascii() const noexcept { return ascii_; }
    // The file's size and modification time (ns since the epoch) as it was
    // opened: what a record of the run says about its source.
    std::int64_t file_size() const noexcept { return file_size_; }
    std::int64_t mtime_ns() const noexcept { return mtime_ns_; }

private:
    friend Log read_log(const std::string& path, const ReadLimits& limits);
    std::int64_t file_size_ = 0, mtime_ns_ = 0;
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
Log read_log(const std::string& path, const ReadLimits& limits = {});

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
