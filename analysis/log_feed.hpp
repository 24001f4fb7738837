// Where the walk-order loop gets each AP log's record: read on the calling
// thread as its turn comes (OneThreadFeed), or read ahead on worker threads
// (analysis/prefetch.hpp).  Either way the record is built once, in the
// place the fleet keeps it, and the loop only links it.
#pragma once

#include <cstddef>
#include <exception>

#include "analysis/observer.hpp"
#include "analysis/fleet.hpp"
#include "analysis/run_options.hpp"

namespace quarnel::analysis {

class LogFeed {
public:
    // Log i as it was read: its record, built in place but not yet the
    // fleet's, and how its extractors ended (see Extraction).
    struct Taken {
        AnalysedAp* ap;
        const std::exception_ptr& error;
        bool identity_done;
    };
    virtual ~LogFeed() = default;
    // Log i of the walk's AP logs, in walk order, `file` being its walk
    // entry, read and judged.  Throws Interrupted when the run is stopped
    // while it waits.
    virtual Taken take(std::size_t i, FoundFile& file, ApList& aps) = 0;
    // Log i, taken, is the fleet's: `aps` holds its record from now on.
    virtual void link(std::size_t i, ApList& aps) = 0;
};

// Each log read on the calling thread when its turn comes, its record built
// in the fleet's next place with the walk's names, which nothing reads once
// the trace has named the log: neither moved nor copied on the way.  A
// record taken and not linked (its log's error ends the run) goes with the
// feed.
class OneThreadFeed final : public LogFeed {
public:
    OneThreadFeed(const RunOptions& options, Observer& observer) : options_(options), observer_(observer) {}
    OneThreadFeed(const OneThreadFeed&) = delete;
    OneThreadFeed& operator=(const OneThreadFeed&) = delete;
    ~OneThreadFeed() override;

    Taken take(std::size_t i, FoundFile& file, ApList& aps) override;
    void link(std::size_t i, ApList& aps) override;

private:
    const RunOptions& options_;
    Observer& observer_;
    AnalysedAp* unlinked_ = nullptr;
    std::exception_ptr error_;
};

}  // namespace quarnel::analysis
