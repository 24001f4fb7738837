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
#include "analysis/records.hpp"
#include "report/parallel.hpp"

namespace quarnel::report {

// kSummaryPrefix + the last component of `log_dir` (or `folder`, when
// given) + kLogSuffix, in `log_dir`.
std::string summary_path(std::string_view log_dir, const std::optional<std::string>& folder = std::nullopt);

// The status table's rows of the logs and their recovery section items,
// made one by one as the logs are evaluated: a run whose workers read the
// logs has the calling thread wait for them meanwhile, and the lines are
// then ready when the report is written.
class StatusLines final : public analysis::Observer {
public:
    void evaluated(const analysis::AnalysedAp& ap) override;

private:
    friend std::string write_status_block(const analysis::AnalysedFleet&, const std::string&, Crew*,
                                          const StatusLines*, const Lines*);
    Lines rows_;
    std::array<Lines, analysis::kRecoveryCount> items_;  // by procedure
};

// Block 1, stamped with the local time at which its run line is written;
// returns that stamp, as the banner shows it.  The lines of the status
// table and of the recovery sections are those `made` while the fleet was
// analysed (every log of it observed), else made here on the crew's
// threads, when there is one (see parallel.hpp), the sections' items taken
// from `items` when given (vulnerable_rows() makes them); the file's bytes
// are the same either way.
std::string write_status_block(const analysis::AnalysedFleet& fleet, const std::string& path, Crew* crew = nullptr,
                               const StatusLines* made = nullptr, const Lines* items = nullptr);

// The quick recovery lines, joined by "\n", with none after the last: the
// `quick` lines that vulnerable_rows() made of the fleet's records.
std::string quick_summary(const analysis::AnalysedFleet& fleet, const Lines& quick);

// Every recovery list entry, in procedure order, with its procedure.
struct RecoveryEntry {
    std::size_t procedure;
    analysis::ApRef ref;
};
std::vector<RecoveryEntry> recovery_entries(const analysis::AnalysedFleet& fleet);

// Block 2: `records` is the number of susceptible-AP records.
void write_susceptibility_block(const std::string& path, std::size_t records, std::string_view quick_summary);

}  // namespace quarnel::report
