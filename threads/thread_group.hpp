// The one way the core starts threads: a group of up to N, each running the
// same body with its own number, started with the host's signals held back
// (they stay with the thread that started the group), and joined when the
// group goes.  A system short of threads or memory starts fewer: the group
// says how many started and what the system said, and the caller goes on
// with those (or alone), never loses the run to it.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace quarnel::threads {

class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    // Joins every thread: the caller has told them to end first.
    ~ThreadGroup() { join(); }

    // Starts threads 0 .. count-1, thread k running body(k), up to the first
    // the system refuses.  Once per group.  Returns how many started; the
    // body lives as long as the group.
    unsigned start(unsigned count, std::function<void(unsigned)> body);

    unsigned started() const noexcept { return static_cast<unsigned>(threads_.size()); }
    // The error the system gave for the first thread it refused (errno), or
    // 0 when every thread asked for started.
    int start_error() const noexcept { return start_error_; }

    void join() noexcept;

private:
    std::function<void(unsigned)> body_;
    std::vector<std::thread> threads_;
    int start_error_ = 0;
    bool tried_ = false;
};

}  // namespace quarnel::threads
