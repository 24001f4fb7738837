// One whole analysis of a log directory and its outputs, in their fixed
// order: the fleet is analysed once (the trace observing it), the caller's
// enable-mode APs are added, and the report stage draws the summary file,
// the records and the closing trace lines from that one product.  The
// module and the command both run exactly this.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/driver.hpp"
#include "analysis/fleet.hpp"
#include "report/parallel.hpp"
#include "report/summary.hpp"
#include "report/vulnerable_rows.hpp"
#include "report/trace.hpp"

namespace quarnel::run {

struct Result {
    analysis::AnalysedFleet fleet;
    std::vector<report::VulnerableRow> rows;  // none unless Options::keep_records
    std::size_t records = 0;                  // how many there are, kept or not
    std::string summary_file;  // "" when nothing was written
    std::string banner_time;   // the summary banner's local time; "" when none was written
};

// Supplies the APs that failed to enter enable mode.  It runs after every
// log has been evaluated and before anything is written, so an entry the
// caller cannot give ends the call with nothing written.
using Intake = std::function<std::vector<analysis::EnableFailedAp>()>;

struct Options {
    analysis::RunOptions analysis;
    // The folder name in the summary file's name; by default the last
    // component of the log directory as given.
    std::optional<std::string> summary_folder;
    // The directory the summary file goes to, under its usual name; by
    // default the log directory itself.
    std::optional<std::string> summary_dir;
    // Watches the analysis beside the trace (the command's warnings).
    analysis::Observer* observer = nullptr;
    // The log directory's walk, made ahead of time (analysis/listing_ahead.hpp);
    // null to walk it in the call.
    analysis::Listing* listed = nullptr;

    // The command's, left off by the module:
    //
    // Called as soon as every log is taken, before the enable-mode APs are
    // asked for: the readers are free from then on, while the rest of the
    // call goes on on this thread.  It must say and write nothing.
    std::function<void()> logs_taken;
    // Called once every log is judged and the enable-mode APs are in, just
    // before the first byte of the report is written: the last moment at
    // which the caller can stop the run (by throwing) with nothing written,
    // and the first at which the fleet is complete.
    std::function<void(const analysis::AnalysedFleet&)> report_begins;
    // An error in writing the summary file names the file, where the host's
    // own words for a failed write name none.
    bool name_summary_file = false;
    // The threads that make the report's lines (the summary file's, the
    // records'), the calling one among them: the command's jobs, which are
    // done reading by then; none, the calling thread alone.  The bytes are
    // the same for any number.
    report::Crew* report_crew = nullptr;
    // Whether the status table's lines are made as the logs are evaluated
    // (see report::StatusLines): worth it when workers read the logs and
    // the calling thread waits for them.
    bool lines_while_reading = false;
    // Whether the records are kept (Result::rows): the module returns them,
    // the command's JSON document shows them; a run that shows no record
    // has only their lines in the summary file made, and their number.
    bool keep_records = true;
};

Result analyze_logs(const std::string& log_dir, report::TraceSink& trace, const Intake& intake,
                    const Options& options = {});

// The same call in two steps, for a caller that starts a run's reading
// before its turn (the command, with several sites): read_ahead() sets the
// readers to work on a listing made ahead, and says and writes nothing;
// run() is analyze_logs from there.  Everything given is the caller's, and
// must outlive the object.
class Analysis {
public:
    Analysis(const std::string& log_dir, report::TraceSink& trace, const Intake& intake, const Options& options);
    Analysis(const Analysis&) = delete;
    Analysis& operator=(const Analysis&) = delete;

    // The readers begin on the logs of `listed`, the walk of the log
    // directory made ahead: the call takes it over, unless no reader could
    // start (then run() reads the logs itself, from options.listed).
    void read_ahead(std::unique_ptr<analysis::Listing>& listed);
    // Once.
    Result run();

private:
    const std::string& log_dir_;
    const Intake& intake_;
    const Options& options_;
    report::Trace trace_;
    report::StatusLines early_;
    analysis::ObserverList observer_;
    // Last, so that its readers go first.
    analysis::BegunReading begun_;
};

}  // namespace quarnel::run
