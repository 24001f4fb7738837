// Opening a log: what may be opened and how (the policy of ReadLimits), the
// bounds checked before a buffer is taken, and the errors as the host's own
// open() and read() would report them.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sys/errors.hpp"
#include "extract/pump.hpp"
#include "extract/reader.hpp"
#include "sys/system.hpp"

namespace quarnel::extract {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) sys::close(fd);
    }
};

}  // namespace

Log LogReader::read(const std::string& path, const ReadLimits& limits, ReadBuffer& buffer, PieceSink* sink,
                    bool reused, const Listed& listed) {
    if (sys::has_nul(path)) throw ValueError("embedded null byte");
    Log log;
    // Opening, reading and decoding touch nothing of the host's, so the
    // host is left for all of it: a FIFO or a slow disk keeps no one waiting
    // but this call.
    sys::Blocking outside;
    int flags = O_RDONLY | O_CLOEXEC;
    if (limits.regular_only) {
        // A path that cannot be looked up is left to open(), whose error is
        // the one the host would report; or, for a reader that hands every
        // other kind on, refused like them.  A file the listing gave as
        // regular is not looked up again: one swapped since for another kind
        // is the race a look-up leaves too, and is refused, unread, once open.
        struct stat before {};
        if (!listed.regular) {
            if ((listed.dir >= 0 ? sys::statat(listed.dir, listed.name, before) : sys::stat(path, before)) != 0) {
                if (limits.unopened_unless_regular) throw Refused(path, Refused::Why::not_regular, 0, 0);
            } else if (!S_ISREG(before.st_mode) && (limits.unopened_unless_regular ||
                                                    (!S_ISDIR(before.st_mode) && !S_ISSOCK(before.st_mode)))) {
                throw Refused(path, Refused::Why::not_regular, before.st_mode & S_IFMT, 0);
            }
        }
        // Swapped for a FIFO after the look-up, the file must still not hold
        // the open until a writer comes; a regular file ignores the flag.
        flags |= O_NONBLOCK | O_NOCTTY;
    }
    Fd f;  // closed before the host is entered again
    f.fd = listed.dir >= 0 ? sys::openat(listed.dir, listed.name, flags) : sys::open(path, flags);
    if (f.fd < 0) throw OsError(errno, path);
    struct stat st {};
    if (sys::fstat(f.fd, st) != 0) throw OsError(errno, path);
    if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, path);
    set_file(log, static_cast<std::int64_t>(st.st_size),
             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    if (limits.regular_only && !S_ISREG(st.st_mode))
        throw Refused(path, Refused::Why::not_regular, st.st_mode & S_IFMT, 0);

    const std::size_t max = limits.max_size;
    const std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    if (max != 0 && size > max) throw Refused(path, Refused::Why::too_large, 0, max);
    // What the read will hold: the whole log, or when it streams past a
    // reader, the first few pieces (more only for a log whose reader keeps a
    // long stretch of it pending).
    if (S_ISREG(st.st_mode) && limits.admit) limits.admit(sink ? std::min(size, kStreamStart) : size);

    // Read to end of file, whatever the size said: a log still being written
    // is read as far as it goes (and no further than the bound, when there
    // is one: one byte past it is enough to know).
    // A log read whole takes its size at once; one read in pieces, a few
    // pieces, growing only if its reader keeps a long stretch of it.
    std::size_t first = S_ISREG(st.st_mode) ? size + 1 : 65536;
    if (sink && first > kStreamStart) first = kStreamStart;
    take(buffer, first, reused);
    pump(log, buffer, max, S_ISREG(st.st_mode) ? size : static_cast<std::size_t>(-1), sink,
         [&](char* into, std::size_t room) -> std::size_t {
        ssize_t got = sys::read(f.fd, into, room);
        if (got < 0) throw OsError(errno, path);
        return static_cast<std::size_t>(got);
    }, [&] { throw Refused(path, Refused::Why::too_large, 0, max); });
    return log;
}

Log read_log(const std::string& path, const ReadLimits& limits) {
    // A buffer of its own, which the log keeps.
    ReadBuffer buffer;
    Log log = LogReader::read(path, limits, buffer, nullptr, false);
    LogReader::own(log, LogReader::release(buffer));
    return log;
}

Log read_log(const std::string& path, const ReadLimits& limits, ReadBuffer& buffer, PieceSink& sink,
             const Listed& listed) {
    return LogReader::read(path, limits, buffer, &sink, true, listed);
}

}  // namespace quarnel::extract
