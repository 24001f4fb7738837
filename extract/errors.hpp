// Errors of the core.  The core raises these as C++ exceptions; the binding
// turns each into the interpreter's exception of the same meaning (an OS
// error keeps its errno and path, so the host builds exactly the error that
// its own open() would).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace quarnel {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
    // Names of the operations the error left, innermost first, as the
    // host shows them in a traceback ("_read_lines", "analyze_logs.write_recovery").
    std::vector<const char*> frames;
};

// A failed system call on `path` (raw file-system bytes).
struct OsError : Error {
    OsError(int err, std::string p) : Error("os error"), errnum(err), path(std::move(p)) {}
    int errnum;
    std::string path;
};

// The host's ValueError with this exact message.
struct ValueError : Error {
    using Error::Error;
};

// Text for a UTF-8 file that holds bytes no character encodes to: a file
// name with undecodable bytes, shown by the host as lone surrogates.  The host
// raises UnicodeEncodeError for the written piece `text` at byte `offset`.
struct EncodeError : Error {
    EncodeError(std::string t, std::size_t off) : Error("encode error"), text(std::move(t)), offset(off) {}
    std::string text;
    std::size_t offset;
};

// The text of a value the caller handed in could not be made when it was
// taken; the binding raises the error it kept for that enable-mode entry
// where the text is first written, as it would be with the value in hand.
struct CallerValueError : Error {
    explicit CallerValueError(long e) : Error("caller value"), entry(e) {}
    long entry;
};

// A blocking read was interrupted by a signal and the host chose to stop
// (its own exception, KeyboardInterrupt say, is already pending); see
// extract/system.hpp.
struct Interrupted : Error {
    Interrupted() : Error("interrupted") {}
};

// Adds a frame to any core error that passes through, then rethrows it.
template <class F>
decltype(auto) in_frame(const char* name, F&& body) {
    try {
        return body();
    } catch (Error& e) {
        e.frames.push_back(name);
        throw;
    }
}

}  // namespace quarnel
