// The fleet analysis driver: the directory walk, and the per-log loop that
// runs the extractors and judges each AP, producing one analysed fleet.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/extraction.hpp"
#include "analysis/observer.hpp"
#include "analysis/fleet.hpp"
#include "analysis/run_options.hpp"

namespace quarnel::analysis {

// Whether a found file is an AP log: named "*.log" in any case, and not an
// earlier run's summary file.
bool is_ap_log(std::string_view fn);

struct Listing;

// A run's reading begun before its turn (see begin_reading): the fleet its
// readers build into, and the readers themselves.
struct Begun;
struct EndBegun {
    void operator()(Begun* begun) const noexcept;
};
using BegunReading = std::unique_ptr<Begun, EndBegun>;

// The readers start on every AP log of `listed`, the walk of `log_dir` made
// ahead of time (see listing_ahead.hpp), and read and judge them into the
// run's fleet while the calling thread does other work: a command that
// analyses several sites reports the site before meanwhile.  Of `observer`
// only on_reading_begins and the on_worker_ hooks are called before collect
// takes the run over; `observer` and `options` must outlive it.  Null when
// no reader could start: the run then reads its logs in collect, as it
// would have.  Dropped without collect, nothing of it is left.
BegunReading begin_reading(const std::string& log_dir, Observer& observer, const RunOptions& options,
                           std::unique_ptr<Listing>& listed);

// Start of a call up to the end of the per-file loop: every AP log under
// `log_dir` judged into a new fleet.  With `listed`, the walk of `log_dir`
// made ahead of time (see listing_ahead.hpp), whose files the fleet takes
// over: what the walk told is told to `observer` in its order, as a walk
// here would tell it, and the readers get every log at once.  With `begun`,
// a reading begun on that listing with the same observer and options: the
// run goes on from it, and every on_caller_ hook is told as it would be
// without.
AnalysedFleet collect(const std::string& log_dir, Observer& observer, const RunOptions& options = {},
                      Listing* listed = nullptr, BegunReading begun = {});

// Adds the APs that failed to enter enable mode, after every log.
void add_enable_failed(AnalysedFleet& fleet, std::vector<EnableFailedAp> aps);

}  // namespace quarnel::analysis
