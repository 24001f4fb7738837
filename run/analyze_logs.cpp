#include "run/analyze_logs.hpp"

#include "report/summary.hpp"

namespace quarnel::run {

Result analyze_logs(const std::string& log_dir, report::TraceSink& lines, const Intake& intake,
                    const analysis::RunOptions& options) {
    report::Trace trace(lines);
    Result result;
    result.fleet = analysis::collect(log_dir, trace, options);
    if (intake) analysis::add_enable_failed(result.fleet, intake());
    const analysis::AnalysedFleet& fleet = result.fleet;

    // With no AP at all nothing is written, and the result says so.
    std::string output_file;
    if (fleet.has_status_rows()) {
        output_file = report::summary_path(log_dir);
        report::write_status_block(fleet, output_file);
    }
    result.rows = report::vulnerable_rows(fleet);
    trace.report_stage(log_dir);
    if (output_file.empty()) {
        result.rows.clear();
        return result;
    }
    report::write_susceptibility_block(output_file, result.rows.size(), report::quick_summary(fleet));
    trace.summary_written(output_file);
    result.summary_file = std::move(output_file);
    return result;
}

}  // namespace quarnel::run
