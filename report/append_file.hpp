// The summary file, opened for appending.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::report {

// Text is collected and handed to the kernel in large writes; closing
// flushes, and the descriptor is closed on every path, a failed write included.
class AppendFile {
public:
    explicit AppendFile(const std::string& path);
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    // Leaving early (an error between two writes) still hands over what was
    // written before, as closing a text file does; only the error is lost.
    ~AppendFile();

    // Each piece is checked before it is queued: a piece that cannot be
    // encoded fails whole, and what was written before it stays in the file.
    void write(std::string_view s);
    // A piece already checked (see parallel.hpp), queued as it is.
    void write_checked(std::string_view s);
    void close();

private:
    static constexpr std::size_t kFlushAt = 1 << 20;
    static constexpr std::size_t kDirectFrom = 64 << 10;  // a checked piece this large is not queued
    void queue(std::string_view s);
    void flush();
    void send(std::string_view s);  // written at once, nothing queued
    // Writes s from `done` on; the error number, with `done` where it stopped.
    int send(std::string_view s, std::size_t& done);
    int fd_ = -1;
    std::string pending_;
};

}  // namespace quarnel::report
