// The few lines an operator reads first: what a run of one site found and
// what to do about it.  A sink over the analysed fleet and the run's
// outcome, like every other output; one block per site, so that a process
// that runs several sites prints one after another.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "analysis/fleet.hpp"

namespace quarnel::report {

// What the run came to, beyond the fleet: where its report went and the
// exit status it ends with, with that status's meaning in words.
struct RunOutcome {
    std::string_view summary_file;  // "" when none was written
    int status = 0;
    std::string_view status_meaning;
};

// The APs to act on first that the block names, at most.
inline constexpr std::size_t kFirstToActOn = 5;

// The block, each line ended by "\n", at most 18 lines: the site and the
// APs seen; the recovery entries per procedure, most urgent first (the
// fixed procedure order), procedures with none left out; the unverified
// APs; the first entries to act on (by procedure, then the least free
// space on the partition a new image would go to); the summary file; the
// exit status.  Names, addresses and paths come from logs and file systems
// anyone can influence: control characters are shown escaped.
std::string short_result(const analysis::AnalysedFleet& fleet, const RunOutcome& outcome);

}  // namespace quarnel::report
