// The fleet analysis driver: the directory walk, and the per-log loop that
// runs the extractors and judges each AP, producing one analysed fleet.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "analysis/records.hpp"
#include "extract/reader.hpp"

namespace quarnel::analysis {

// Watches one analysis as it goes, in the order things happen, so that an
// output which must interleave with errors (the debug trace) stays exact:
// whatever was announced before an error is all that was done.
class Observer {
public:
    virtual ~Observer() = default;
    // A call has begun; nothing about the log directory is known yet.
    virtual void begun() {}
    virtual void started(const RunInfo&) {}
    virtual void found(const FoundFile&) {}
    // A directory under the log directory could not be listed (errno `err`);
    // its files are not part of the run.
    virtual void unlisted(const std::string& /*dir*/, int /*err*/) {}
    // Of the `wanted` worker threads only `started` could be started (the
    // system said `err`); the run goes on with those, or on the calling
    // thread alone when none started.
    virtual void fewer_workers(unsigned /*started*/, unsigned /*wanted*/, int /*err*/) {}
    virtual void processing(const FoundFile&) {}
    // The identity facts (host name, model, IP) of the log being processed
    // are known; the other extractors have not been looked at yet.
    virtual void identified(const AnalysedAp&) {}
    virtual void evaluated(const AnalysedAp&) {}
};

// Two observers as one: `first`, then `then` when there is one, for every
// step.
class Observers final : public Observer {
public:
    Observers(Observer& first, Observer* then) : a_(first), b_(then) {}
    void begun() override { each([](auto& o) { o.begun(); }); }
    void started(const RunInfo& r) override { each([&](auto& o) { o.started(r); }); }
    void found(const FoundFile& f) override { each([&](auto& o) { o.found(f); }); }
    void unlisted(const std::string& dir, int err) override { each([&](auto& o) { o.unlisted(dir, err); }); }
    void fewer_workers(unsigned started, unsigned wanted, int err) override {
        each([&](auto& o) { o.fewer_workers(started, wanted, err); });
    }
    void processing(const FoundFile& f) override { each([&](auto& o) { o.processing(f); }); }
    void identified(const AnalysedAp& ap) override { each([&](auto& o) { o.identified(ap); }); }
    void evaluated(const AnalysedAp& ap) override { each([&](auto& o) { o.evaluated(ap); }); }

private:
    template <class F>
    void each(F&& f) {
        f(a_);
        if (b_) f(*b_);
    }
    Observer& a_;
    Observer* b_;
};

// What the ten extractors gave for one log, or where they stopped.  Pure
// data, so logs can be extracted on other threads and then replayed in walk
// order, exactly as a sequential run would go.
struct Extraction {
    AnalysedAp ap;
    // The error an extractor raised.  `identity_done` says whether the first
    // three extractors had finished, so that their facts are announced before
    // the error as they would be in a sequential run.
    std::exception_ptr error;
    bool identity_done = false;
};

// Runs the ten extractors over the decoded text of one log, in their fixed
// order, with the position of every marker found (its line number too,
// unless `line_numbers` is false: then every line is 0).  `identity_done` turns
// true once the first three have run; a later one may still throw (a
// free-space number that cannot be read), with the positions of the facts
// read until then, and of the failing one, already set.
void read_facts(std::string_view text, Facts& facts, bool& identity_done, bool line_numbers = true);

// Reads one log and judges it.  Never throws a core error: it is captured
// in the result.
Extraction extract_evidence(const FoundFile& file, const extract::ReadLimits& limits = {}, bool line_numbers = true,
                            bool keep_lines = false);
// The same, with the file's names moved into the record.
Extraction extract_evidence(FoundFile&& file, const extract::ReadLimits& limits = {}, bool line_numbers = true,
                            bool keep_lines = false);

// The same, into a record whose `file` is set, and which is left as the
// extractors left it when one of them stopped (`error` then says why).
void extract_into(AnalysedAp& ap, std::exception_ptr& error, bool& identity_done, const extract::ReadLimits& limits,
                  bool line_numbers, bool keep_lines) noexcept;

struct RunOptions {
    // Logs read and extracted at once; 1 keeps everything on the calling thread.
    unsigned jobs = 1;
    // Whether the facts' positions carry line numbers.  Counting lines is a
    // pass over each log up to its last marker: a run whose outputs show no
    // line numbers (the module's) does not pay for it.
    bool line_numbers = true;
    // Whether each AP keeps the lines that decided its facts (line_text):
    // set only when an output shows them (the command's page and run
    // store), so nothing else pays for them.
    bool keep_lines = false;
    // Called after each AP log is evaluated, with the count done and the total.
    std::function<void(std::size_t, std::size_t)> progress;
    // Called as soon as each AP log is judged, on the thread that read it (a
    // worker, or the calling thread), before the walk-order loop takes it:
    // the caller's own per-AP work, done beside the reading instead of in
    // the loop.  `i` is the log's place among the walk's AP logs (from 0);
    // how many there are is not known yet, as the workers start while the
    // walk is still listing.  `ap` is only valid during the call, and the
    // call must not throw.  Not called for a log whose reading failed.
    std::function<void(std::size_t i, const AnalysedAp& ap)> judged;
    // Called when what `judged` was told for the places from `first` on no
    // longer holds: the workers began reading logs as their directory was
    // listed, and the listing broke off, so those logs are not the run's and
    // the places go to the logs that follow.  On the calling thread, with no
    // worker running; `judged` then tells those places anew.
    std::function<void(std::size_t first)> unjudged;

    // With workers, called on the calling thread when the walk-order loop
    // is about to wait for the next log: a small piece of the caller's own
    // work that can be done now instead (the report's lines of the logs
    // taken so far, say).  It returns whether it did any; it is called again
    // while the log is not ready and it finds more to do.
    std::function<bool()> while_waiting;

    // With workers, the most logs read ahead of the one the loop takes
    // next, 0 for no bound.  The logs past the bound wait as names only, with
    // no room made for their records yet, and the workers stay within a few
    // hundred logs of a loop held up by its trace.
    std::size_t read_ahead = 0;

    // The command's limits.  The module leaves them all off and reads as it
    // always has.
    //
    // How each log is read: regular files only, up to a size.
    extract::ReadLimits read;
    // The most bytes of log that the worker threads hold at once, 0 for no
    // bound.  A log that would go past it waits until the logs being read
    // make room; a log alone always goes ahead.
    std::size_t max_bytes_in_flight = 0;
    // Asked before each log, and while the next log is awaited from the
    // workers: true ends the run with Interrupted, before anything is written.
    // The wait leaves the calling thread's host (see extract/system.hpp) and
    // asks every 20 ms, outside the workers' lock.
    std::function<bool()> stop;
    // With workers: they read regular files only, looked up first, and hand
    // any other log back unopened, to be read on the calling thread when its
    // turn comes, with that thread's host, as a run on one thread reads it.
    // The module's choice: a FIFO's read waits for a writer, and that wait
    // must let the host's other threads run and its signal handlers act.
    bool others_on_caller = false;
    // With workers: the records' storage in large pages, where the system
    // gives them on request.  A large site's records then cost a page fault
    // a few thousand APs instead of one every few; a small site's take a
    // large page, up to 2 MB of resident memory.  The command's choice: the
    // module leaves its host's memory as it would be.
    bool large_pages = false;
};

// Whether a found file is an AP log: named "*.log" in any case, and not an
// earlier run's summary file.
bool is_ap_log(std::string_view fn);

// Start of a call up to the end of the per-file loop: every AP log under
// `log_dir` judged into a new fleet.
AnalysedFleet collect(const std::string& log_dir, Observer& observer, const RunOptions& options = {});

// Adds the APs that failed to enter enable mode, after every log.
void add_enable_failed(AnalysedFleet& fleet, std::vector<EnableFailedAp> aps);

}  // namespace quarnel::analysis
