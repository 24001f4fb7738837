#include "run/analyze_logs.hpp"

#include "sys/errors.hpp"
#include "report/parallel.hpp"
#include "report/summary.hpp"

namespace quarnel::run {

Result analyze_logs(const std::string& log_dir, report::TraceSink& lines, const Intake& intake,
                    const Options& options) {
    Analysis analysis(log_dir, lines, intake, options);
    return analysis.run();
}

Analysis::Analysis(const std::string& log_dir, report::TraceSink& lines, const Intake& intake, const Options& options)
    : log_dir_(log_dir), intake_(intake), options_(options), trace_(lines),
      // With workers reading, the status table's lines are made while the
      // calling thread would wait for them.
      early_(!options.keep_records) {
    // The trace first, then the early lines (made while the walk-order loop
    // would wait for a worker), then the caller's observer.
    if (!lines.silent()) observer_.add(&trace_);
    if (options.lines_while_reading) observer_.add(&early_);
    observer_.add(options.observer);
}

void Analysis::read_ahead(std::unique_ptr<analysis::Listing>& listed) {
    begun_ = analysis::begin_reading(log_dir_, observer_, options_.analysis, listed);
}

Result Analysis::run() {
    const std::string& log_dir = log_dir_;
    const Intake& intake = intake_;
    const Options& options = options_;
    report::Trace& trace = trace_;
    report::StatusLines& early = early_;
    const bool lines_early = options.lines_while_reading;
    Result result;
    result.fleet = analysis::collect(log_dir, observer_, options.analysis, options.listed, std::move(begun_));
    if (options.logs_taken) options.logs_taken();
    if (intake) analysis::add_enable_failed(result.fleet, intake());
    const analysis::AnalysedFleet& fleet = result.fleet;
    // The lines of the logs taken after the last wait (the last log's at
    // least) are made here when they are few, which leaves nothing of the
    // logs to make on the report's threads: fewer than a part's worth would
    // be made on this thread alone anyway.
    if (lines_early && fleet.aps.size() - early.made() <= report::kItemsPerPart)
        while (early.make_some()) {
        }
    if (options.report_begins) options.report_begins(fleet);

    // With no AP at all nothing is written, and the result says so.
    std::string output_file;
    auto writing = [&](auto&& write) {
        try {
            write();
        } catch (OsError& e) {
            if (options.name_summary_file && e.path.empty()) e.path = output_file;
            throw;
        }
    };
    // The report's lines are made on the caller's threads for it.
    report::Crew* const crew = options.report_crew;
    // The records first, and with them the recovery items (unless every
    // log's were made while the logs were read) and the quick lines, of the
    // records' texts: one pass over the entries for all three.
    const bool items_early = lines_early && early.all_made(fleet.aps.size());
    // And when no record is to be kept, and every log is still its own
    // partition information, the quick lines made then stand too: no pass
    // over the entries is left for after the last log.
    const bool quick_early = items_early && !options.keep_records && fleet.logs_taken_over() == 0;
    report::Lines items, quick;
    if (!quick_early)
        result.rows = report::vulnerable_rows(fleet, crew, items_early ? nullptr : &items, &quick, options.keep_records);
    for (const auto& list : fleet.recovery) result.records += list.size();
    if (fleet.has_status_rows()) {
        output_file = report::summary_path(log_dir, options.summary_folder, options.summary_dir);
        writing([&] {
            result.banner_time = report::write_status_block(fleet, output_file, crew, lines_early ? &early : nullptr,
                                                            items_early ? nullptr : &items);
        });
    }
    trace.report_stage(log_dir);
    if (output_file.empty()) {
        result.rows.clear();
        result.records = 0;
        return result;
    }
    writing([&] {
        report::write_susceptibility_block(output_file, result.records,
                                           quick_early ? early.quick_summary(fleet) : report::quick_summary(fleet, quick));
    });
    trace.summary_written(output_file);
    result.summary_file = std::move(output_file);
    return result;
}

}  // namespace quarnel::run
