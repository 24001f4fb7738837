#include "sys/system.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "sys/errors.hpp"

namespace quarnel::sys {

namespace {

// The calling thread's host, and whether a Blocking section has left it.
struct Current {
    Host* host = nullptr;
    bool left = false;
};
constinit thread_local Current t_current;

}  // namespace

HostScope::HostScope(Host& host) noexcept : outer_(t_current.host), outer_left_(t_current.left) {
    t_current.host = &host;
    t_current.left = false;
}

HostScope::~HostScope() {
    t_current.host = outer_;
    t_current.left = outer_left_;
}

Blocking::Blocking() noexcept : left_(nullptr) {
    Current& c = t_current;
    if (!c.host || c.left) return;
    c.host->leave();
    c.left = true;
    left_ = c.host;
}

Blocking::~Blocking() {
    if (!left_) return;
    // What the calls in the section left in errno is theirs to report.
    const int err = errno;
    t_current.left = false;
    left_->enter();
    errno = err;
}

bool has_nul(std::string_view path) noexcept { return std::memchr(path.data(), '\0', path.size()) != nullptr; }

namespace {

// Asks the thread's host whether the call goes on after a signal, with the
// host entered for the question when the thread has left it.
bool host_goes_on(Current& c) {
    const bool was_left = c.left;
    if (was_left) {
        c.host->enter();
        c.left = false;
    }
    const bool go_on = c.host->keep_going_after_signal();
    if (was_left) {
        c.host->leave();
        c.left = true;
    }
    return go_on;
}

}  // namespace

void after_signal() {
    Current& c = t_current;
    if (c.host && !host_goes_on(c)) throw Interrupted();
}

bool host_stops_while_left() {
    Current& c = t_current;
    return c.host && c.left && !host_goes_on(c);
}

SignalsHeldBack::SignalsHeldBack() noexcept {
    sigset_t set;
    sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&set, fault);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
}

SignalsHeldBack::~SignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

int open(const std::string& path, int flags, mode_t mode) {
    Blocking outside;
    return retry_after_signal([&] { return ::open(path.c_str(), flags, mode); });
}

int openat(int dir, const char* name, int flags) {
    Blocking outside;
    return retry_after_signal([&] { return ::openat(dir, name, flags); });
}

ssize_t read(int fd, void* buf, std::size_t n) {
    Blocking outside;
    return retry_after_signal([&] { return ::read(fd, buf, n); });
}

ssize_t write(int fd, const void* buf, std::size_t n) {
    Blocking outside;
    return retry_after_signal([&] { return ::write(fd, buf, n); });
}

int close(int fd) {
    Blocking outside;
    return ::close(fd);
}

int fstat(int fd, struct stat& st) {
    Blocking outside;
    return ::fstat(fd, &st);
}

int stat(const std::string& path, struct stat& st) {
    Blocking outside;
    return ::stat(path.c_str(), &st);
}

int lstat(const std::string& path, struct stat& st) {
    Blocking outside;
    return ::lstat(path.c_str(), &st);
}

int statat(int dir, const char* name, struct stat& st) {
    Blocking outside;
    return ::fstatat(dir, name, &st, 0);
}

int dup(int fd) {
    Blocking outside;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int getcwd(std::string& out) {
    Blocking outside;
    out.assign(256, '\0');
    while (::getcwd(out.data(), out.size()) == nullptr) {
        if (errno != ERANGE) return -1;
        out.resize(out.size() * 2);
    }
    out.resize(std::char_traits<char>::length(out.c_str()));
    return 0;
}

DIR* opendir(const std::string& path) {
    Blocking outside;
    return ::opendir(path.c_str());
}

dirent* readdir(DIR* dir) {
    Blocking outside;
    errno = 0;
    return ::readdir(dir);
}

int closedir(DIR* dir) {
    Blocking outside;
    return ::closedir(dir);
}

}  // namespace quarnel::sys
