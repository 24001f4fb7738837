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

// Start of a call up to the end of the per-file loop: every AP log under
// `log_dir` judged into a new fleet.
AnalysedFleet collect(const std::string& log_dir, Observer& observer, const RunOptions& options = {});

// Adds the APs that failed to enter enable mode, after every log.
void add_enable_failed(AnalysedFleet& fleet, std::vector<EnableFailedAp> aps);

}  // namespace quarnel::analysis
