// Reading one AP log and judging it: the ten extractors over its text, in
// their fixed order, with where each fact stood.  What the per-log loop, its
// read-ahead workers and `explain` all run.
#pragma once

#include <exception>
#include <string_view>

#include "analysis/fleet.hpp"
#include "extract/reader.hpp"

namespace quarnel::analysis {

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

// While one lives, the calling thread keeps its read buffer from log to log,
// whatever its size; the outermost one gives it back when it ends, so a host
// process holds no log memory once the analysis is over.  (Other threads
// keep one of a few pieces at most between logs.)
class KeepBuffers {
public:
    KeepBuffers() noexcept;
    KeepBuffers(const KeepBuffers&) = delete;
    KeepBuffers& operator=(const KeepBuffers&) = delete;
    ~KeepBuffers();
};

}  // namespace quarnel::analysis
