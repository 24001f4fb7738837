/*
 * Runs one stored body on numbered threads, turning a refused start into a smaller group and a
 * kept error code instead of an exception.
 */
#include "threads/thread_group.hpp"

#include <cassert>
#include <cerrno>
#include <new>
#include <system_error>

#include "sys/system.hpp"

namespace quarnel::threads {

unsigned ThreadGroup::start(unsigned count, std::function<void(unsigned)> body) {
    assert(!tried_ && "a group is started once");
    tried_ = true;
    // Set before the first thread starts, since the threads call this shared member through
    // `this`.
    body_ = std::move(body);
    // The threads start with the host's signals held back, and keep them so.
    sys::SignalsHeldBack held;
    try {
        // With room taken up front, the loop never reallocates.
        threads_.reserve(count);
    } catch (const std::bad_alloc&) {
        start_error_ = ENOMEM;
        return 0;
    }
    for (unsigned k = 0; k < count; ++k) {
        try {
            // A refused start adds no element: refusal at k = 3 leaves threads 0 to 2, and
            // started() gives 3.
            threads_.emplace_back([this, k] { body_(k); });
        } catch (const std::system_error& e) {
            start_error_ = e.code().value();
            break;
        } catch (const std::bad_alloc&) {
            start_error_ = ENOMEM;
            break;
        }
    }
    return started();
}

void ThreadGroup::join() noexcept {
    // Joined threads stay in the vector but are not joinable, so a second join() passes over them.
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace quarnel::threads
