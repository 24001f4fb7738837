// The core's system calls, and how they meet the host that runs the core.
//
// Every system call the core makes goes through here.  A host may want other
// work of its own to go on while a call blocks (the interpreter lets its
// other threads run), and may want a say when a signal interrupts a call (the
// interpreter runs its signal handlers, and Ctrl-C ends the call).  It says so
// by installing itself for the current thread with HostScope, for as long as
// it runs the core there.  Without a host (the command, its worker threads,
// the fuzzers) every call is plain, and one that a signal interrupts is
// retried.
//
// Nothing here is shared between threads: the host is the calling thread's.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace quarnel::sys {

class Host {
public:
    // Around a stretch of system calls that may block: the host is left
    // before and entered again after.  Between the two the core touches
    // nothing of the host's.
    virtual void leave() noexcept = 0;
    virtual void enter() noexcept = 0;
    // A system call failed with EINTR.  Asked with the host entered: true to
    // retry the call, false to give it up (the host keeps its own reason,
    // KeyboardInterrupt say, and the core unwinds with Interrupted).
    virtual bool keep_going_after_signal() noexcept = 0;

protected:
    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() = default;
};

// Makes `host` the current thread's host until the scope ends; the host that
// was current before (a call into the host's own code may run the core
// again) comes back then.
class HostScope {
public:
    explicit HostScope(Host& host) noexcept;
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;
    ~HostScope();

private:
    Host* outer_;
    bool outer_left_;
};

// A stretch of system calls made outside the host: the host is left when it
// begins and entered again when it ends, also when an exception ends it.
// Sections nest: only the outermost one leaves and enters.
class Blocking {
public:
    Blocking() noexcept;
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;
    ~Blocking();

private:
    Host* left_;  // the host this section left, or null
};

// A path holding a NUL byte cannot be handed to the system, which would see
// only the part before it.  Each caller answers such a path in its own way.
bool has_nul(std::string_view path) noexcept;

// After EINTR: returns to retry the call, or throws Interrupted when the
// host says stop.  Callable inside a Blocking section: the host is entered
// for the question and left again.
void after_signal();

// For a wait of the core's own inside a Blocking section (the calling thread
// waiting on the core's worker threads, which no signal interrupts): asks
// the host, entered for the question, as after EINTR, whether a signal that
// came meanwhile ends the call.  True: stop (the host keeps its reason).
// False without a host and outside a Blocking section: with the host
// entered, the host looks at signals at moments of its own choosing.
bool host_stops_while_left();

// Runs `call` (a system call returning -1 and errno on failure) until it
// succeeds or fails with anything but EINTR.  The one retry loop.
template <class Call>
auto retry_after_signal(Call&& call) {
    for (;;) {
        auto r = call();
        if (r != -1 || errno != EINTR) return r;
        after_signal();
    }
}

// While it lives, the host's asynchronous signals (SIGINT, SIGTERM and the
// like) are held back from the calling thread.  A thread that the core starts
// meanwhile for its own work keeps them held back for good, so that they
// reach the thread that runs the call, where the host acts on them.  Signals
// that a fault raises are left alone.
class SignalsHeldBack {
public:
    SignalsHeldBack() noexcept;
    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;
    ~SignalsHeldBack();

private:
    sigset_t before_;
};

// The calls themselves, each outside the host (inside a Blocking section of
// its own unless the caller already opened one), each returning what the
// system call returns with errno set.  Paths must hold no NUL byte.
// open, read and write are retried after a signal; the others, like the
// interpreter's own stat and directory calls, are not.
int open(const std::string& path, int flags, mode_t mode = 0);
// `name` in the directory open as `dir` (retried as open is).
int openat(int dir, const char* name, int flags);
ssize_t read(int fd, void* buf, std::size_t n);
ssize_t write(int fd, const void* buf, std::size_t n);
// Not retried: the descriptor is gone after EINTR too.
int close(int fd);
int fstat(int fd, struct stat& st);
int stat(const std::string& path, struct stat& st);
int lstat(const std::string& path, struct stat& st);
// `name` in the directory open as `dir`, a link followed as stat does.
int statat(int dir, const char* name, struct stat& st);
// A second descriptor, closed on exec, of the one open as `fd`.
int dup(int fd);
// The working directory into `out`, whatever its length; 0, or -1 with errno.
int getcwd(std::string& out);
DIR* opendir(const std::string& path);
// The next entry, or null at the end (errno 0) or on failure (errno set).
dirent* readdir(DIR* dir);
int closedir(DIR* dir);

}  // namespace quarnel::sys
