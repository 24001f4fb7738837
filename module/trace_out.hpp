// The debug trace on sys.stdout, as print() would write it: to whatever
// sys.stdout is at that moment, dropped when it is None.
//
// A stream whose writes cannot be told apart from the outside (a StringIO,
// or a text file of the interpreter's own types down to the file
// descriptor, with a codec that cannot fail on the text) gets the lines of
// several steps in one write: a site of many small logs makes about twenty
// lines per log, and two writes per line were most of the trace's cost.
// The lines are held only while nothing else can run: they are written
// before the call leaves the interpreter for a system call (other threads
// run then), before the caller's own code runs (the enable-mode entries),
// before a signal handler may run, and before the call returns or raises.
// Any other stream, a caller's own object above all, sees exactly the calls
// print() would make, one line and its line feed at a time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "module/call.hpp"
#include "module/convert.hpp"
#include "report/trace.hpp"

namespace quarnel::module {

class StdoutSink final : public report::TraceSink, public HeldOutput {
public:
    // Registers with the call running on this thread, which has it write
    // out what it holds before leaving the interpreter.
    StdoutSink() noexcept;
    StdoutSink(const StdoutSink&) = delete;
    StdoutSink& operator=(const StdoutSink&) = delete;
    ~StdoutSink();

    void line(std::string_view text) override;
    void lines(std::string_view block, std::span<const std::size_t> ends) override;
    bool dropping() override;

    // Writes out the held lines; throws HostError with the stream's error
    // (also one that a write before leaving the interpreter kept).
    void finish();
    // The call failed: the held lines go out first, since they were written
    // before the failure.  True when that write failed: its error, set now,
    // is the call's.  Any pending exception is kept otherwise.
    bool finish_after_error() noexcept;

    void before_leaving() noexcept override;

    // Whether writing the trace to sys.stdout, as it is now, runs none of
    // the caller's code: it is None, or a stream whose lines may be held
    // (above).  Any other stream's write may act on the logs (remove the
    // one just announced, say), and must find each one unread until then.
    bool runs_no_caller_code();

private:
    enum class Kind { other, text_io, text_io_utf8, text_io_ascii };
    bool look_up_io();
    bool own_methods_only(PyObject* obj);
    Kind classify(PyObject* out);
    bool fits(std::string_view block) const noexcept;
    void raise_kept();

    Call* call_;
    HeldOutput* previous_ = nullptr;
    Kind kind_ = Kind::other;
    Ref held_to_;       // the stream the held lines are for
    std::string held_;  // raw trace bytes, each line with its feed
    Ref kept_error_;    // a failed write made before leaving the interpreter
    // The interpreter's own stream types and the attribute names asked
    // for, looked up once per call.
    enum { kWrite, kFlush, kClosed, kBuffer, kRaw, kEncoding, kNameCount };
    Ref names_[kNameCount];
    Ref string_io_, text_wrapper_, buffered_writer_, buffered_random_, file_io_;
    bool io_looked_up_ = false;
    Ref last_encoding_;
    Kind last_kind_ = Kind::other;
};

}  // namespace quarnel::module
