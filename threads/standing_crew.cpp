#include "threads/standing_crew.hpp"

#include <cassert>

namespace quarnel::threads {

StandingCrew::~StandingCrew() {
    finish();
    {
        std::lock_guard lock(mutex_);
        over_ = true;
    }
    go_.notify_all();
    threads_.join();
}

unsigned StandingCrew::start(unsigned count) {
    // Started once: a crew that got no thread at all stays without, and its
    // jobs run on the calling thread as a run with none does.
    if (tried_ || count == 0) return started();
    tried_ = true;
    return threads_.start(count, [this](unsigned k) { loop(k); });
}

void StandingCrew::serve(std::function<void(unsigned)> body) {
    {
        std::lock_guard lock(mutex_);
        assert(busy_ == 0 && "a job is handed over once the one before is finished");
        body_ = std::move(body);
        busy_ = started();
        ++round_;
        relay_ = busy_ > 1;
    }
    // One thread is woken here, and it wakes the others: waking a dozen
    // threads costs the waker a few hundred microseconds, which the caller,
    // with work of its own to go on with, does not wait for.
    go_.notify_one();
}

void StandingCrew::finish() noexcept {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
}

void StandingCrew::loop(unsigned k) {
    std::size_t seen = 0;
    for (;;) {
        bool relay = false;
        {
            std::unique_lock lock(mutex_);
            go_.wait(lock, [&] { return over_ || round_ != seen; });
            if (over_) return;
            seen = round_;
            relay = relay_;
            relay_ = false;
        }
        if (relay) go_.notify_all();
        // The body is not touched by serve() until every thread is back.
        body_(k);
        bool last;
        {
            std::lock_guard lock(mutex_);
            last = --busy_ == 0;
        }
        if (last) done_.notify_all();
    }
}

}  // namespace quarnel::threads
