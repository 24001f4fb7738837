// The read-ahead pool: AP logs read and judged on worker threads while the
// walk-order loop takes them in order.  The workers start with the walk:
// each directory's logs are handed over as soon as they are listed, so
// reading starts while the tree is still being listed.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "analysis/log_feed.hpp"
#include "analysis/observer.hpp"
#include "analysis/fleet.hpp"
#include "analysis/run_options.hpp"

namespace quarnel::analysis {

class Prefetch : public LogFeed {
public:
    // Logs handed over at once while the tree is listed.
    static constexpr std::size_t kHandOver = 64;

    // Starts `options.jobs` workers, or as many as the system lets start
    // (none at all, maybe: see started()).  The records are made in storage
    // that `aps` holds (see ApList); `observer` is told of each log judged,
    // and asked whether to stop and for work of its own while the loop waits.
    static std::unique_ptr<Prefetch> start(const RunOptions& options, Observer& observer, ApList& aps);

    unsigned started() const noexcept { return started_; }
    int start_error() const noexcept { return start_error_; }

    // The next AP logs in walk order, the walk's own entries, which stay put
    // while the workers read from them; `files` is left empty.
    virtual void add(std::vector<const FoundFile*>& files) = 0;
    // How many logs have been added, or wait to be.
    virtual std::size_t handed() const noexcept = 0;
    // The walk is over: every log has been added, or waits to be.
    virtual void listed() = 0;

protected:
    unsigned started_ = 0;
    int start_error_ = 0;
};

}  // namespace quarnel::analysis
