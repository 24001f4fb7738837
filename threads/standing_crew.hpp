// Worker threads kept for several jobs one after another: started once, each
// job's body run on every one of them, and the next job handed over once
// every thread is back from the last.  A command that analyses many sites
// in turn pays for starting (and joining) its readers once, not once a site.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "threads/thread_group.hpp"

namespace quarnel::threads {

class StandingCrew {
public:
    StandingCrew() = default;
    StandingCrew(const StandingCrew&) = delete;
    StandingCrew& operator=(const StandingCrew&) = delete;
    // Ends the threads, waiting for a job still running to return first.
    ~StandingCrew();

    // Starts `count` threads the first time (as ThreadGroup does: fewer when
    // the system refuses); later calls start none.  Returns how many run.
    unsigned start(unsigned count);
    unsigned started() const noexcept { return threads_.started(); }
    int start_error() const noexcept { return threads_.start_error(); }

    // Runs body(k) on thread k, for every started thread, and returns at
    // once; `body` lives until finish().  The job before must be finished.
    void serve(std::function<void(unsigned)> body);
    // Returns once every thread is back from the job's body.
    void finish() noexcept;

private:
    void loop(unsigned k);

    std::mutex mutex_;
    std::condition_variable go_, done_;
    std::function<void(unsigned)> body_;
    std::size_t round_ = 0;
    unsigned busy_ = 0;
    bool relay_ = false;  // the first thread back to work wakes the others
    bool over_ = false;
    bool tried_ = false;
    // Last, so that the threads are gone before what they use.
    ThreadGroup threads_;
};

}  // namespace quarnel::threads
