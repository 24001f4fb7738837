// Errors of the core.  The core raises these as C++ exceptions; the binding
// turns each into the interpreter's exception of the same meaning (an OS
// error keeps its errno and path, so the host builds exactly the error that
// its own open() would).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace quarnel {

// The operations of the analysis that an error can leave, innermost first.
// The binding names them as the host's traceback shows them.
enum class Op : unsigned char {
    read_log,          // the one log reader
    hostname,          // the first extractor, whose read is the log's read
    part2_free,        // the free-space extractors, which raise on a bad number
    part1_free,
    recovery_section,  // one recovery section of the summary file
};

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
    std::vector<Op> ops;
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

// An enable-mode entry whose model has no text (the caller's value could not
// be turned into one) reached the status table, the first place that writes
// it.  `entry` is its index in the caller's list.
struct TextlessValue : Error {
    explicit TextlessValue(std::size_t e) : Error("value without text"), entry(e) {}
    std::size_t entry;
};

// A blocking read was interrupted by a signal and the host chose to stop
// (its own exception, KeyboardInterrupt say, is already pending); see
// sys/system.hpp.
struct Interrupted : Error {
    Interrupted() : Error("interrupted") {}
};

// A log that the caller's reading limits keep out (see extract::ReadLimits):
// it is not a regular file, or it holds more than `limit` bytes.  The module
// sets no limits and never sees this; the command names the file and stops.
struct Refused : Error {
    enum class Why : unsigned char { not_regular, too_large };
    Refused(std::string p, Why w, unsigned file_type, std::size_t max)
        : Error("refused"), path(std::move(p)), why(w), type(file_type), limit(max) {}
    std::string path;
    Why why;
    unsigned type;      // the S_IFMT bits of a file that is not regular
    std::size_t limit;  // the size that a file too large went past
};

// Records `op` on any core error that passes through, then rethrows it.
template <class F>
decltype(auto) within(Op op, F&& body) {
    try {
        return body();
    } catch (Error& e) {
        e.ops.push_back(op);
        throw;
    }
}

}  // namespace quarnel
