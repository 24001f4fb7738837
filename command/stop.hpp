// How the command meets signals and a standard output that goes away.
//
// SIGPIPE and SIGXFSZ are ignored: a reader that left, or a file size limit,
// shows as the failed write it causes, which the command rides out (the
// trace) or reports (the summary file).  SIGINT and SIGTERM are recorded and
// the command stops at its next safe point: before the report, with nothing
// written; once the report has begun, when it is complete (it takes well
// under a second), so that a summary file never keeps half a report.
#pragma once

#include <string>
#include <string_view>

#include "sys/system.hpp"

namespace quarnel::command {

// The dispositions above; first thing in main, before any file is opened.
void take_signals();

// The first SIGINT or SIGTERM received, or 0.
int stop_signal() noexcept;

// A stop signal came and the report has not begun: the command gives up
// what it is doing (Interrupted) and writes nothing more.
bool stopping() noexcept;

// The report is about to begin; a stop signal from now on waits for its end.
void finish_before_stopping() noexcept;

// One site's report is complete and the next site's run begins: a stop
// signal ends the run at once again, as before the first report.
void stop_at_once_again() noexcept;

// The line on standard error ("quarnel: stopped by SIGINT" and `how`) and
// the exit status (128 + the signal's number) of a command that stopped on
// a signal.
int stopped(std::string_view how);

// The command's main thread's host: a blocking system call that a stop
// signal interrupts gives up, unless the report has begun; the wrappers of
// sys/system.hpp then throw Interrupted.
class StopHost final : public sys::Host {
public:
    void leave() noexcept override {}
    void enter() noexcept override {}
    bool keep_going_after_signal() noexcept override { return !stopping(); }
};

// Writes all of `data` to `fd`: false with `err` set when a write fails.  A
// write that a stop signal cuts short ends in Interrupted (see StopHost).
bool write_out(int fd, std::string_view data, int& err);

}  // namespace quarnel::command
