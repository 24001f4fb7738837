// The one log reader.
//
// A log is read whole, decoded as UTF-8 with every byte that is not part of a
// well-formed sequence dropped, and its line breaks translated ("\r\n" and a
// lone "\r" become "\n") after decoding.  A byte-order mark is kept.  The
// decoded text lives in one buffer; lines are views into it, never copies.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::extract {

class MarkerScan;

// What read_log takes in.  The defaults take any file whole, as the module
// reads it; the command narrows them (see analysis::RunOptions).
struct ReadLimits {
    // Only regular files: any other kind (a FIFO, a device) is refused with
    // Refused before it is read, and without being opened when it is one
    // already at the look-up (the directory listing's, for a file it gave
    // as regular), since a FIFO's open waits for a writer and a device may
    // act on being opened.  A directory and a socket still fail
    // as the host's open() fails on them.
    bool regular_only = false;
    // Stricter (with regular_only): whatever the look-up does not call a
    // regular file, a path it cannot look up included, is refused unopened,
    // as not regular.  For a reader that must neither block nor act on a
    // file (a worker thread reading for a host), so that it can hand the log
    // to the thread that may.
    bool unopened_unless_regular = false;
    // The most bytes a log may hold, 0 for no bound.  A larger file is
    // refused before its buffer is taken; one that grows past the bound
    // while it is read is refused when the read gets there.
    std::size_t max_size = 0;
    // Called with a regular file's size once it is open and within bounds,
    // before its buffer is taken; it may wait (the command's bound on the
    // bytes of the logs read at once) and may throw.
    std::function<void(std::size_t)> admit;
};

// Memory for the text of one log at a time, kept from one log to the next.
// A run over many logs then takes it once, at the size of its largest log,
// instead of a fresh allocation per log; above a few tens of megabytes that
// is a fresh mapping from the system each time, whose pages all fault in
// again as the log is read.
class ReadBuffer {
public:
    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() { std::free(data_); }
    std::size_t capacity() const noexcept { return cap_; }
    // Gives the memory back.
    void release() noexcept {
        std::free(data_);
        data_ = nullptr;
        cap_ = 0;
    }

private:
    friend struct LogReader;
    char* data_ = nullptr;
    std::size_t cap_ = 0;
};

// Told about a log's text while it is read: after each piece, with the text
// decoded so far from offset `base` on (`more`: text follows), while that
// piece is still in the processor's cache; once more at the end.  It returns
// the offset (at least `base`) from which it still needs the text: the
// reader drops what stands before, so that a log of any size is read in
// about the memory of what its reader still looks at.  Bytes once handed
// over stay as they are; the text may move between calls.
class PieceSink {
public:
    virtual std::size_t piece(std::string_view text, std::size_t base, bool more) = 0;
    // A marker scan that the sink feeds each piece to, for the reader to
    // run over the text as it decodes it, while each byte is at hand: the
    // sink's own feed then goes on from where that left off.  Null (the
    // default) when there is none, or none still looking.
    virtual MarkerScan* scan_as_decoded() { return nullptr; }

protected:
    ~PieceSink() = default;
};

class Log {
public:
    Log() = default;
    // Decodes raw bytes (the buffer is reused in place).
    static Log from_bytes(std::string_view raw);
    // Decodes raw bytes as read_log decodes a file whose reads return
    // `piece` bytes each, telling `sink` after each piece, as the fuzzers
    // check at every cut.  The text is what the sink kept at the end: the
    // same as from_bytes when it keeps everything.
    static Log from_pieces(std::string_view raw, std::size_t piece, PieceSink& sink);

    std::string_view text() const noexcept { return {text_, size_}; }
    // True when every character is ASCII: the binding then builds strings
    // without decoding.
    bool ascii() const noexcept { return ascii_; }
    // The file's size and modification time (ns since the epoch) as it was
    // opened: what a record of the run says about its source.
    std::int64_t file_size() const noexcept { return file_size_; }
    std::int64_t mtime_ns() const noexcept { return mtime_ns_; }

private:
    friend struct LogReader;
    std::int64_t file_size_ = 0, mtime_ns_ = 0;
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, Free> owned_;  // null when the text is a ReadBuffer's
    const char* text_ = "";
    std::size_t size_ = 0;
    bool ascii_ = true;
};

// Reads and decodes the file at `path` (file-system bytes).  Throws OsError
// with the errno that the host's open() would report: a directory gives EISDIR.
// A path holding a NUL byte throws ValueError("embedded null byte").
Log read_log(const std::string& path, const ReadLimits& limits = {});

// The same, a piece at a time into `buffer`, each piece handed to `sink` as
// soon as it is decoded; the text the sink no longer needs is dropped.  The
// Log's text is what the sink kept at the end, in the buffer: the Log must
// not outlive the buffer nor be kept past the next read into it.
// `listed`: what the directory listing told of the file.
struct Listed {
    // It gave the file as a regular one, so that, with
    // ReadLimits::regular_only, the listing serves as its look-up.
    bool regular = false;
    // A descriptor of the directory listed, and the file's name in it (no
    // "/"): the file is opened by that name, the directory's path not looked
    // up again component by component, which on a site of many small logs
    // is a good share of each open.  -1: opened by `path`.  Either way
    // `path` names the file in errors.
    int dir = -1;
    const char* name = nullptr;
};
Log read_log(const std::string& path, const ReadLimits& limits, ReadBuffer& buffer, PieceSink& sink,
             const Listed& listed = {});

// The line that starts at `begin` (its "\n" included, when it has one).
std::string_view line_from(std::string_view text, std::size_t begin) noexcept;

// The line of `text` around byte offset `pos`, its "\n" included; its start
// is looked for backwards a block at a time, and the extractors ask this of
// every marker they read.
inline std::string_view line_at(std::string_view text, std::size_t pos) noexcept {
    const void* nl = pos ? ::memrchr(text.data(), '\n', pos) : nullptr;
    return line_from(text, nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0);
}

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
