#include "command/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "command/stop.hpp"

namespace quarnel::command {

bool OutputFile::open(const std::string& path) {
    path_ = path;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // A device, a FIFO or a terminal (/dev/stdout, a pipe to a reader) is
    // a stream: written in place, since a rename would put a file where the
    // device was.  Opened now, as the temporary file is made now.
    if (exists && !S_ISREG(st.st_mode)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        stream_ = fd_ >= 0;
        return stream_;
    }
    // A file its owner made read-only is not replaced behind their back,
    // as a write into it would not be.
    if (exists && ::access(path.c_str(), W_OK) != 0) return false;
    // Through a link, the file it names is replaced, and the link stays.
    if (exists) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path_ = real;
            std::free(real);
        }
    }
    const std::size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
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
    const int fd = fd_;
    fd_ = -1;
    if (stream_) {
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        return ok;
    }
    // On disk before the rename: otherwise a power cut soon after could
    // leave the new name on an empty file, and the old output lost too.
    if (ok && ::fdatasync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp_.c_str(), path_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp_.c_str());
    } else {
        // The rename itself is on disk once its directory is: until then a
        // power cut may bring the earlier file back.  The output is whole
        // either way, so a directory that cannot be synced is no failure.
        const std::size_t slash = path_.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string(".") : path_.substr(0, slash == 0 ? 1 : slash);
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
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
