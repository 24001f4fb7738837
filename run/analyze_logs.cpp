#include "run/analyze_logs.hpp"

#include "extract/errors.hpp"
#include "report/summary.hpp"

namespace quarnel::run {

namespace {

// The trace first, then the caller's observer (when there is one), for
// every step.
class Both final : public analysis::Observer {
public:
    Both(analysis::Observer& first, analysis::Observer* then) : a_(first), b_(then) {}
    void begun() override { each([](auto& o) { o.begun(); }); }
    void started(const analysis::RunInfo& r) override { each([&](auto& o) { o.started(r); }); }
    void found(const analysis::FoundFile& f) override { each([&](auto& o) { o.found(f); }); }
    void unlisted(const std::string& dir, int err) override { each([&](auto& o) { o.unlisted(dir, err); }); }
    void fewer_workers(unsigned started, unsigned wanted, int err) override {
        each([&](auto& o) { o.fewer_workers(started, wanted, err); });
    }
    void processing(const analysis::FoundFile& f) override { each([&](auto& o) { o.processing(f); }); }
    void identified(const analysis::AnalysedAp& ap) override { each([&](auto& o) { o.identified(ap); }); }
    void evaluated(const analysis::AnalysedAp& ap) override { each([&](auto& o) { o.evaluated(ap); }); }

private:
    template <class F>
    void each(F&& f) {
        f(a_);
        if (b_) f(*b_);
    }
    analysis::Observer& a_;
    analysis::Observer* b_;
};

}  // namespace

Result analyze_logs(const std::string& log_dir, report::TraceSink& lines, const Intake& intake,
                    const Options& options) {
    report::Trace trace(lines);
    Both observer(trace, options.observer);
    Result result;
    result.fleet = analysis::collect(log_dir, observer, options.analysis);
    if (intake) analysis::add_enable_failed(result.fleet, intake());
    const analysis::AnalysedFleet& fleet = result.fleet;
    if (options.report_begins) options.report_begins();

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
    if (fleet.has_status_rows()) {
        output_file = report::summary_path(log_dir, options.summary_folder);
        writing([&] { result.banner_time = report::write_status_block(fleet, output_file); });
    }
    result.rows = report::vulnerable_rows(fleet);
    trace.report_stage(log_dir);
    if (output_file.empty()) {
        result.rows.clear();
        return result;
    }
    writing([&] { report::write_susceptibility_block(output_file, result.rows.size(), report::quick_summary(fleet)); });
    trace.summary_written(output_file);
    result.summary_file = std::move(output_file);
    return result;
}

}  // namespace quarnel::run
