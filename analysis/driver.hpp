// The fleet analysis driver: the directory walk, and the per-log loop that
// runs the extractors and judges each AP, producing one analysed fleet.
#pragma once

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

// Start of a call up to the end of the per-file loop: every AP log under
// `log_dir` judged into a new fleet.  With `listed`, the walk of `log_dir`
// made ahead of time (see listing_ahead.hpp), whose files the fleet takes
// over: what the walk told is told to `observer` in its order, as a walk
// here would tell it, and the readers get every log at once.
AnalysedFleet collect(const std::string& log_dir, Observer& observer, const RunOptions& options = {},
                      Listing* listed = nullptr);

// Adds the APs that failed to enter enable mode, after every log.
void add_enable_failed(AnalysedFleet& fleet, std::vector<EnableFailedAp> aps);

}  // namespace quarnel::analysis
