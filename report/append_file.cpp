#include "report/append_file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "sys/errors.hpp"
#include "extract/reader.hpp"
#include "sys/system.hpp"

namespace quarnel::report {

// Opening, writing and closing are made outside the host; the text is
// collected inside it, between the caller's other work.

AppendFile::AppendFile(const std::string& path) {
    if (sys::has_nul(path)) throw ValueError("embedded null byte");
    fd_ = sys::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) throw OsError(errno, path);
}

AppendFile::~AppendFile() {
    if (fd_ < 0) return;
    sys::Blocking outside;
    try {
        flush();
    } catch (...) {
    }
    sys::close(fd_);
}

void AppendFile::write(std::string_view s) {
    std::size_t bad = extract::invalid_utf8_at(s);
    if (bad != std::string_view::npos) throw EncodeError(std::string(s), bad);
    queue(s);
}

void AppendFile::write_checked(std::string_view s) {
    if (s.size() < kDirectFrom) return queue(s);
    // A large piece goes out as it is, after what is queued, not copied
    // into the queue first.
    flush();
    sys::Blocking outside;
    send(s);
}

void AppendFile::close() {
    sys::Blocking outside;
    flush();
    int fd = fd_;
    fd_ = -1;
    if (sys::close(fd) != 0 && errno != EINTR) throw OsError(errno, std::string());
}

void AppendFile::queue(std::string_view s) {
    pending_ += s;
    if (pending_.size() >= kFlushAt) flush();
}

void AppendFile::flush() {
    sys::Blocking outside;
    std::size_t done = 0;
    if (const int err = send(pending_, done); err != 0) {
        // What did not go out stays queued, for the close to try again.
        pending_.erase(0, done);
        throw OsError(err, std::string());
    }
    pending_.clear();
}

void AppendFile::send(std::string_view s) {
    std::size_t done = 0;
    if (const int err = send(s, done); err != 0) throw OsError(err, std::string());
}

int AppendFile::send(std::string_view s, std::size_t& done) {
    while (done < s.size()) {
        ssize_t n = sys::write(fd_, s.data() + done, s.size() - done);
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace quarnel::report
