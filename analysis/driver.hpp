// The fleet analysis driver: trace header, directory walk, and the per-log
// loop that runs the extractors and hands their results to the evaluation.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include "analysis/evaluate.hpp"
#include "analysis/records.hpp"
#include "analysis/walk.hpp"
#include "extract/reader.hpp"

namespace quarnel::analysis {

// What the ten extractors gave for one log, or where they stopped.  Pure
// data, so logs can be extracted on other threads and then replayed into the
// trace in walk order, exactly as a sequential run writes it.
struct Extraction {
    Evidence ev;
    bool model_found = false;  // the log had a usable banner line
    // The error an extractor raised, with its frames.  `identity_done` says
    // whether the first three extractors had finished, so that the identity
    // trace lines come before the error as they would in a sequential run.
    std::exception_ptr error;
    bool identity_done = false;
};

// Runs the ten extractors on one log in their fixed order.  Never throws a
// core error: it is captured in the result.
Extraction extract_evidence(const FoundFile& file);

struct RunOptions {
    // Logs read and extracted at once; 1 keeps everything on the calling thread.
    unsigned jobs = 1;
    // Called after each AP log is evaluated, with the count done and the total.
    std::function<void(std::size_t, std::size_t)> progress;
};

// Start of a call up to the end of the per-file loop: every AP log under
// `log_dir` evaluated into a new fleet.
Fleet collect(const std::string& log_dir, TraceSink& trace, const RunOptions& options = {});

// Adds the APs that failed to enter enable mode, after every log.
void add_enable_failed(Fleet& fleet, const std::vector<EnableFailedAp>& aps);

}  // namespace quarnel::analysis
