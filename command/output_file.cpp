#include "command/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "command/stop.hpp"

namespace quarnel::command {

bool OutputFile::open(const std::string& path) {
    path_ = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // A file its owner made read-only is not replaced behind their back,
    // as a write into it would not be.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) return false;
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    temp_ = dir + "." + base + ".XXXXXX";
    std::vector<char> name(temp_.begin(), temp_.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        temp_.clear();
        return false;
    }
    temp_.assign(name.data());
    // As an ordinary new file would be: mkostemp makes it for its owner only.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    return true;
}

bool OutputFile::commit(std::string_view text, int& err) {
    err = 0;
    if (fd_ < 0) {
        err = EBADF;
        return false;
    }
    return finish(write_out(fd_, text, err), err);
}

bool OutputFile::commit(const std::vector<std::string>& pieces, int& err) {
    err = 0;
    if (fd_ < 0) {
        err = EBADF;
        return false;
    }
    bool ok = true;
    for (const std::string& piece : pieces)
        if (!(ok = write_out(fd_, piece, err))) break;
    return finish(ok, err);
}

bool OutputFile::finish(bool ok, int& err) {
    // On disk before the rename: otherwise a power cut soon after could
    // leave the new name on an empty file, and the old output lost too.
    if (ok && ::fdatasync(fd_) != 0) {
        ok = false;
        err = errno;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp_.c_str(), path_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) ::unlink(temp_.c_str());
    temp_.clear();
    return ok;
}

void OutputFile::abandon() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace quarnel::command
