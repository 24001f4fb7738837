// The fleet analysis driver: trace header, directory walk, and the per-log
// loop that runs the extractors and hands their results to the evaluation.
#pragma once

#include <string>

#include "analysis/evaluate.hpp"
#include "analysis/records.hpp"
#include "analysis/walk.hpp"
#include "extract/reader.hpp"

namespace quarnel::analysis {

// Runs the ten extractors on one log in their fixed order, writing the
// identity trace lines between the third and the fourth, as the driver does.
// Errors carry the frames of the extractor that raised them.
Evidence extract_evidence(const FoundFile& file, TraceSink& trace);

// Start of a call up to the end of the per-file loop: every AP log under
// `log_dir` evaluated into a new fleet.
Fleet collect(const std::string& log_dir, TraceSink& trace);

// Adds the APs that failed to enter enable mode, after every log.
void add_enable_failed(Fleet& fleet, const std::vector<EnableFailedAp>& aps);

}  // namespace quarnel::analysis
