#include "command/stop.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "sys/errors.hpp"

namespace quarnel::command {

namespace {

// Set from the handler: an atomic int is lock-free here, so the handler
// touches nothing that a signal may not.
std::atomic<int> g_signal{0};
std::atomic<bool> g_deferred{false};

// A signal that lands between the command's last look at the flag and a
// blocking call (a read from a FIFO, a write to a full pipe) would leave that
// call waiting for ever.  So a stop signal also starts a timer whose own
// signal interrupts the main thread every few milliseconds until the command
// has stopped or the report has begun.  The timer is made beforehand, since
// only setting it may be done in a handler.
timer_t g_timer;
bool g_have_timer = false;

void set_timer(long interval_ns) noexcept {
    if (!g_have_timer) return;
    struct itimerspec when {};
    when.it_value.tv_nsec = interval_ns;
    when.it_interval.tv_nsec = interval_ns;
    timer_settime(g_timer, 0, &when, nullptr);
}

constexpr long kNudgeEvery = 20'000'000;  // 20 ms

extern "C" void on_stop_signal(int sig) {
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    if (!g_deferred.load()) set_timer(kNudgeEvery);
}

// Its only work is to interrupt the call it lands in.
extern "C" void on_nudge(int) {}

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
    struct sigaction nudge = stop;
    nudge.sa_handler = on_nudge;
    sigaction(SIGALRM, &nudge, nullptr);
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    g_have_timer = timer_create(CLOCK_MONOTONIC, &ev, &g_timer) == 0;
}

int stop_signal() noexcept { return g_signal.load(); }

bool stopping() noexcept { return g_signal.load() != 0 && !g_deferred.load(); }

void finish_before_stopping() noexcept {
    g_deferred.store(true);
    set_timer(0);
}

void stop_at_once_again() noexcept {
    g_deferred.store(false);
    // A signal that came while the report was finished set no timer.
    if (g_signal.load() != 0) set_timer(kNudgeEvery);
}

int stopped(std::string_view how) {
    set_timer(0);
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
