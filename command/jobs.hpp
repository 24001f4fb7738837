// The command's jobs, given options already parsed: analysing a log
// directory (and recording the run), explaining single logs, and the
// queries over recorded runs.  Each returns the exit status.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "analysis/fleet.hpp"

namespace quarnel::command {

// The largest log the command reads (--max-log-size).
inline constexpr std::size_t kDefaultMaxLogSize = std::size_t{1} << 30;

// The bytes of log each job may hold while others are read beside it: the
// workers hold at most `jobs` times this at once (and never more than
// --max-log-size), so that memory follows -j, not the size of the logs.  A
// larger log is read all the same, alone if need be.
inline constexpr std::size_t kLogBytesPerJob = std::size_t{8} << 20;

// The most bytes of log the workers of a run with `jobs` jobs hold at once.
std::size_t bytes_in_flight(unsigned jobs, std::size_t max_log_size);

struct AnalyseRequest {
    // The sites, in the order given (LOG_DIR operands and --sites-from
    // lines as they came on the command line).
    std::vector<std::string> log_dirs;
    // Whether the run is one of several sites (more than one LOG_DIR, or
    // --sites-from): each site's lines on standard error then start with
    // its tag, and the outputs that hold every site take their
    // several-sites form.
    bool several = false;
    std::string site_tag;  // "[LOG_DIR] " with several sites, while that site runs; else ""
    std::string log_dir;   // the site being run
    std::vector<analysis::EnableFailedAp> enable_failed;
    bool json = false;
    std::string json_path;  // "-" for standard output
    bool quiet = false;   // nothing on standard output but a --json - document
    bool trace = false;   // the debug trace instead of the short result
    bool progress = false;  // already decided: shown only on a terminal unless asked
    unsigned jobs = 1;
    std::string db_path;  // --db: record the run there (a file or a server URI); "" for no record
    int db_wait_ms = 10000;
    std::string site;  // --site: the site's name in the store; "" for the log directory's own name
    std::vector<std::string> arguments;  // the command line after the program name, as recorded
    std::size_t max_log_size = kDefaultMaxLogSize;
    std::string html_path;  // --html: write the report page there; "" for none
    std::string summary_dir;  // --summary-dir: the summary file goes there; "" for LOG_DIR
    std::string csv_path;      // --csv: the status table; "" for none
    std::string metrics_path;  // --metrics: the run's metrics; "" for none
};

struct ExplainRequest {
    std::vector<std::string> logs;
    bool json = false;
    std::size_t max_log_size = kDefaultMaxLogSize;
};

// quarnel changes | runs | history | report, over the database a run was
// recorded in.
struct QueryRequest {
    enum Kind { changes, runs, history, report, campaign } kind = changes;
    std::string db_path;
    std::string log_dir;  // "" for none
    std::string ap_name;  // history's
    std::string site;     // --site, or LOG_DIR's own name; "" for every site
    std::int64_t from = 0, to = 0;  // changes' runs; 0 for the default
    std::int64_t run = 0;           // report's run; 0 for the latest (of LOG_DIR's site)
    std::string html_path;          // report's page
    // campaign's: the age past which a site's latest run is stale, the
    // --site-like pattern (SQL LIKE, "\" its escape; absent for every site),
    // and its --csv and --metrics files ("" for none).
    std::int64_t stale_seconds = 7 * 86400;
    std::optional<std::string> site_like;
    std::string csv_path, metrics_path;
    // campaign's --html-dir: the page as DIR/index.html, each site's page
    // beside it ("" for none; --html then names the one page, if any).
    std::string html_dir;
    bool json = false;
    int db_wait_ms = 10000;
};

int analyse(AnalyseRequest request);
// The allocator's thresholds for reading logs on `jobs` threads within a
// bound of `bytes_in_flight` (explain reads one log at a time: jobs 1).
void keep_log_buffers_on_the_heap(unsigned jobs, std::size_t bytes_in_flight);
int explain(const ExplainRequest& request);
int query(const QueryRequest& request);

}  // namespace quarnel::command
