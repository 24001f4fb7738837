// The summary file appended in the log directory: block 1 (run banner,
// status table, recovery sections) and block 2 (susceptibility count and
// quick recovery summary), each written by one open, write, close.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/driver.hpp"
#include "analysis/fleet.hpp"
#include "report/parallel.hpp"

namespace quarnel::report {

// kSummaryPrefix + the last component of `log_dir` (or `folder`, when
// given) + kLogSuffix, in `log_dir` (or `dir`, when given).
std::string summary_path(std::string_view log_dir, const std::optional<std::string>& folder = std::nullopt,
                         const std::optional<std::string>& dir = std::nullopt);

// The quick recovery summary, as the file gets it: `pieces` one after
// another, views of the lines made for it, then `own`, the lines made for
// this summary alone, so that a large site's summary is not copied into one
// text first.
struct QuickSummary {
    std::vector<std::string_view> pieces;
    std::string own;
};

// The status table's rows of the logs, their recovery section items and
// their quick recovery lines, made as the logs are evaluated, for a run
// whose workers read the logs: a few at a time whenever the calling thread
// would wait for a worker (make_some).  The lines it never had time for are
// made when the report is written, on the crew's threads: a thread that
// keeps up with its workers has them ready by then, and one that does not
// is not held up by them.
class StatusLines final : public analysis::Observer {
public:
    // Whether the quick lines are made too: not for a run that keeps its
    // records, whose quick lines are made with them.
    explicit StatusLines(bool quick_lines = true) : quick_lines_(quick_lines) {}
    void on_caller_evaluated(const analysis::AnalysedAp& ap) override;
    // While the loop waits for a worker, the rows are made meanwhile.
    bool on_caller_waiting() override { return make_some(); }
    // Makes the next few rows of the logs evaluated so far; false when there
    // were none left to make.
    bool make_some();
    // Whether the lines of all of a fleet's `logs` were made here, the
    // recovery items and quick lines with them.
    bool all_made(std::size_t logs) const { return logs != 0 && made_ == logs; }
    // How many logs' lines are made.
    std::size_t made() const noexcept { return made_; }
    // The quick recovery summary (as quick_summary gives it) of the quick
    // lines made here, with the enable-mode entries' own: only when they
    // were made, for a fleet whose lines were all made here (all_made) and
    // none of whose logs was
    // taken over (AnalysedFleet::logs_taken_over), since a log's quick line
    // of one procedure shows the note of whoever holds its key, which is
    // then the log itself.
    QuickSummary quick_summary(const analysis::AnalysedFleet& fleet) const;

private:
    friend std::string write_status_block(const analysis::AnalysedFleet&, const std::string&, Crew*,
                                          const StatusLines*, const Lines*);
    std::vector<const analysis::AnalysedAp*> evaluated_;  // in walk order; their records stay put
    std::size_t made_ = 0;                               // the lines of evaluated_[0, made_) are made
    Lines rows_;
    std::array<Lines, analysis::kRecoveryCount> items_;  // by procedure
    std::array<Lines, analysis::kRecoveryCount> quick_;  // by procedure
    bool quick_lines_;
};

// Block 1, stamped with the local time at which its run line is written;
// returns that stamp, as the banner shows it.  The status table's rows are
// those `made` while the fleet was analysed (none without it), then the rest
// made here, on the crew's threads when there is one (see parallel.hpp).
// The recovery sections' items are `items`, as vulnerable_rows() made them,
// or, when that is null, those `made` holds for every log (all_made).  The
// file's bytes are the same either way.
std::string write_status_block(const analysis::AnalysedFleet& fleet, const std::string& path, Crew* crew,
                               const StatusLines* made, const Lines* items);

// The quick recovery lines, joined by "\n", with none after the last: the
// `quick` lines that vulnerable_rows() made of the fleet's records.
QuickSummary quick_summary(const analysis::AnalysedFleet& fleet, const Lines& quick);

// Every recovery list entry, in procedure order, with its procedure.
struct RecoveryEntry {
    std::size_t procedure;
    analysis::ApRef ref;
};
std::vector<RecoveryEntry> recovery_entries(const analysis::AnalysedFleet& fleet);

// Block 2: `records` is the number of susceptible-AP records.
void write_susceptibility_block(const std::string& path, std::size_t records, const QuickSummary& quick_summary);

}  // namespace quarnel::report
