#include "command/stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "extract/errors.hpp"

namespace quarnel::command {

namespace {

// Set from the handler: an atomic int is lock-free here, so the handler
// touches nothing that a signal may not.
std::atomic<int> g_signal{0};
std::atomic<bool> g_deferred{false};

extern "C" void on_stop_signal(int sig) {
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
}

}  // namespace

void take_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // No SA_RESTART: a call that blocks (a FIFO given as the entry file, a
    // standard output nobody reads) must come back with EINTR so that the
    // command can stop.
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = 0;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
}

int stop_signal() noexcept { return g_signal.load(); }

bool stopping() noexcept { return g_signal.load() != 0 && !g_deferred.load(); }

void finish_before_stopping() noexcept { g_deferred.store(true); }

int stopped(std::string_view how) {
    const int sig = stop_signal();
    const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
    std::fprintf(stderr, "quarnel: stopped by %s%.*s\n", name, static_cast<int>(how.size()), how.data());
    return 128 + sig;
}

bool write_out(int fd, std::string_view data, int& err) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = sys::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            err = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
        // A signal that lands after part of the data went out cuts the write
        // short instead of failing it: the next write would wait again.
        if (done < data.size() && stopping()) throw Interrupted();
    }
    return true;
}

}  // namespace quarnel::command
