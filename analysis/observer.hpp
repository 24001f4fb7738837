// The one way to hook into an analysis.  Every hook is named for the thread
// it runs on: `on_caller_...` on the thread that called collect(), in the
// order things happen, so that an output which must interleave with errors
// (the debug trace) stays exact, since whatever was announced before an
// error is all that was done; `on_worker_...` on whichever thread read the
// log (a worker, or the calling thread when there is none), at the same
// time as other workers' calls.  Every hook has a default that does
// nothing, so an observer says only what it watches.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <string>

#include "analysis/fleet.hpp"

namespace quarnel::analysis {

class Observer {
public:
    virtual ~Observer() = default;

    // A call has begun; nothing about the log directory is known yet.
    virtual void on_caller_begun() {}
    virtual void on_caller_started(const RunInfo&) {}
    virtual void on_caller_found(const FoundFile&) {}
    // A directory under the log directory could not be listed (errno `err`);
    // its files are not part of the run.
    virtual void on_caller_unlisted(const std::string& /*dir*/, int /*err*/) {}
    // Of the `wanted` worker threads only `started` could be started (the
    // system said `err`); the run goes on with those, or on the calling
    // thread alone when none started.
    virtual void on_caller_fewer_workers(unsigned /*started*/, unsigned /*wanted*/, int /*err*/) {}
    virtual void on_caller_processing(const FoundFile&) {}
    // The identity facts (host name, model, IP) of the log being processed
    // are known; the other extractors have not been looked at yet.
    virtual void on_caller_identified(const AnalysedAp&) {}
    virtual void on_caller_evaluated(const AnalysedAp&) {}
    // After on_caller_evaluated: `done` of the `total` AP logs are.
    virtual void on_caller_progress(std::size_t /*done*/, std::size_t /*total*/) {}

    // Before the first log is read, on the thread that starts the reading:
    // what the on_worker_ hooks may need of the run.  A command analysing
    // several sites starts a site's reading while the site before it is
    // still being reported, so this comes before the site's on_caller_
    // hooks, maybe long before: it touches only the observer's own state of
    // this run, and says nothing.
    virtual void on_reading_begins(const RunInfo&) {}
    // As soon as each AP log is judged, on the thread that read it, before
    // the walk-order loop takes it: the observer's own per-AP work, done
    // beside the reading instead of in the loop.  `i` is the log's place
    // among the walk's AP logs (from 0); how many there are is not known
    // yet, as the workers start while the walk is still listing.  `ap` is
    // only valid during the call.  Not called for a log whose reading failed.
    virtual void on_worker_judged(std::size_t /*i*/, const AnalysedAp& /*ap*/) noexcept {}
    // What on_worker_judged was told for the places from `first` on no
    // longer holds: the workers began reading logs as their directory was
    // listed, and the listing broke off, so those logs are not the run's and
    // the places go to the logs that follow.  No worker runs meanwhile;
    // on_worker_judged then tells those places anew.
    virtual void on_caller_unjudged(std::size_t /*first*/) noexcept {}

    // With workers, when the walk-order loop is about to wait for the next
    // log: a small piece of the observer's own work that can be done now
    // instead (the report's lines of the logs taken so far, say).  Returns
    // whether it did any; asked again while the log is not ready and it
    // finds more to do.
    virtual bool on_caller_waiting() { return false; }

    // Asked before each log, and every 20 ms while the next log is awaited
    // from the workers (outside the calling thread's host, see
    // sys/system.hpp, and outside the workers' lock): true ends the run
    // with Interrupted, before anything is written.
    virtual bool on_caller_should_stop() { return false; }
};

// Several observers as one, told of each step one after another, in the
// order they were added: one call each, and none for an observer not added.
// A site of many small logs has several steps per log.
class ObserverList final : public Observer {
public:
    static constexpr std::size_t kMost = 6;
    // Adds `o` unless it is null.
    void add(Observer* o) noexcept {
        if (!o) return;
        assert(count_ < kMost && "an analysis has a handful of observers");
        list_[count_++] = o;
    }

    void on_caller_begun() override { each([](auto& o) { o.on_caller_begun(); }); }
    void on_caller_started(const RunInfo& r) override { each([&](auto& o) { o.on_caller_started(r); }); }
    void on_caller_found(const FoundFile& f) override { each([&](auto& o) { o.on_caller_found(f); }); }
    void on_caller_unlisted(const std::string& dir, int err) override {
        each([&](auto& o) { o.on_caller_unlisted(dir, err); });
    }
    void on_caller_fewer_workers(unsigned started, unsigned wanted, int err) override {
        each([&](auto& o) { o.on_caller_fewer_workers(started, wanted, err); });
    }
    void on_caller_processing(const FoundFile& f) override { each([&](auto& o) { o.on_caller_processing(f); }); }
    void on_caller_identified(const AnalysedAp& ap) override { each([&](auto& o) { o.on_caller_identified(ap); }); }
    void on_caller_evaluated(const AnalysedAp& ap) override { each([&](auto& o) { o.on_caller_evaluated(ap); }); }
    void on_caller_progress(std::size_t done, std::size_t total) override {
        each([&](auto& o) { o.on_caller_progress(done, total); });
    }
    void on_reading_begins(const RunInfo& r) override { each([&](auto& o) { o.on_reading_begins(r); }); }
    void on_worker_judged(std::size_t i, const AnalysedAp& ap) noexcept override {
        each([&](auto& o) { o.on_worker_judged(i, ap); });
    }
    void on_caller_unjudged(std::size_t first) noexcept override {
        each([&](auto& o) { o.on_caller_unjudged(first); });
    }
    // Whether any of them did some work.
    bool on_caller_waiting() override {
        bool did = false;
        each([&](auto& o) { did = o.on_caller_waiting() || did; });
        return did;
    }
    // The first that says stop is enough: the others are not asked.
    bool on_caller_should_stop() override {
        for (std::size_t k = 0; k < count_; ++k)
            if (list_[k]->on_caller_should_stop()) return true;
        return false;
    }

private:
    template <class F>
    void each(F&& f) {
        for (std::size_t k = 0; k < count_; ++k) f(*list_[k]);
    }
    std::array<Observer*, kMost> list_{};
    std::size_t count_ = 0;
};

}  // namespace quarnel::analysis
