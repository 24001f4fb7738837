// The report stage: the summary file appended in the log directory, the
// records of the susceptible APs, and the two closing trace lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/driver.hpp"
#include "analysis/records.hpp"

namespace quarnel::report {

struct Result {
    std::vector<analysis::VulnerableRow> rows;
    std::string summary_file;  // "" when nothing was written
};

// "Status_check_results_" + the last component of `log_dir` + ".log", in `log_dir`.
std::string summary_path(std::string_view log_dir);

// Free-space text of a record note: one decimal and " MB", or "N/A".
std::string fmt_mb(const std::optional<double>& v);

// The records of every recovery list entry, in procedure order.
std::vector<analysis::VulnerableRow> vulnerable_rows(const analysis::Fleet& fleet);

// Writes both blocks of the report and returns the call's result.
Result finish(const analysis::Fleet& fleet, const std::string& log_dir, analysis::TraceSink& trace);

// The whole analysis of one log directory.  `intake` supplies the APs that
// failed to enter enable mode; it runs after every log has been evaluated and
// before anything is written.
// The module and the command both run exactly this.
using Intake = std::function<std::vector<analysis::EnableFailedAp>()>;
Result analyze_logs(const std::string& log_dir, analysis::TraceSink& trace, const Intake& intake,
                    const analysis::RunOptions& options = {});

}  // namespace quarnel::report
