#include "report/append_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "extract/errors.hpp"
#include "extract/reader.hpp"

namespace quarnel::report {

AppendFile::AppendFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR && retry_after_signal());
    if (fd_ < 0) throw OsError(errno, path);
}

AppendFile::~AppendFile() {
    if (fd_ < 0) return;
    try {
        flush();
    } catch (...) {
    }
    ::close(fd_);
}

void AppendFile::write(std::string_view s) {
    std::size_t bad = extract::invalid_utf8_at(s);
    if (bad != std::string_view::npos) throw EncodeError(std::string(s), bad);
    pending_ += s;
    if (pending_.size() >= kFlushAt) flush();
}

void AppendFile::close() {
    flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw OsError(errno, std::string());
}

void AppendFile::flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
        ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n < 0) {
            if (errno == EINTR && retry_after_signal()) continue;
            int err = errno;
            pending_.erase(0, done);
            throw OsError(err, std::string());
        }
        done += static_cast<std::size_t>(n);
    }
    pending_.clear();
}

}  // namespace quarnel::report
