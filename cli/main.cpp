// The quarnel command's options: parsed here, then handed to its jobs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/queries.hpp"
#include "command/entries.hpp"
#include "command/host_words.hpp"
#include "cli/args.hpp"
#include "command/jobs.hpp"
#include "command/stop.hpp"
#include "extract/errors.hpp"
#include "extract/system.hpp"

#ifndef QUARNEL_VERSION
#define QUARNEL_VERSION "0.0.0"
#endif

namespace quarnel::cli {

using command::UsageError;
using command::parse_entry_argument;
using command::read_entry_file;

namespace {

constexpr const char* kHelp = R"(usage: quarnel [options] LOG_DIR
       quarnel explain [--json] [--max-log-size SIZE] LOG...
       quarnel changes --db FILE [LOG_DIR | --site NAME] [--from RUN] [--to RUN] [--json]
       quarnel runs --db FILE [LOG_DIR | --site NAME] [--json]
       quarnel history --db FILE AP_NAME [--json]
       quarnel report --db FILE [LOG_DIR | --site NAME] [--run RUN] --html FILE

Analyse the AP logs under LOG_DIR: print the debug trace, append the report to
LOG_DIR/Status_check_results_<name of LOG_DIR>.log, as the Python module's
analyze_logs(LOG_DIR) does.  LOG_DIR may end in "/" or be "." or "..": the
summary file is named after the directory itself.

options:
  --enable-failed NAME[,MODEL[,IP]]
                        an AP that failed to enter enable mode (repeatable);
                        empty MODEL or NAME means UNKNOWN, empty IP means none
                          quarnel --enable-failed 'ap-annex-07,(zr4ma),10.20.30.77' logs/site-a
  --enable-failed-file FILE
                        such APs from a JSON list of objects with the keys
                        "name", "model", "ip", or a CSV file with that header
                          quarnel --enable-failed-file enable_failed.json logs/site-a
  --json FILE           write the run as one JSON document: "summary_file",
                        "records" (one object per recovery entry) and "aps"
                        (every AP with its evidence); "-" for standard output,
                        which sends the trace to standard error
                          quarnel --quiet --json - logs/site-a
  --html FILE           write the run's report page: one self-contained HTML
                        file (cards per procedure, charts, every AP with its
                        evidence; with --db also the site's trend and the
                        changes since its previous run), replaced atomically
                        once the report is written; checked before the run
                          quarnel --quiet --html site-a.html logs/site-a
  --quiet               do not print the debug trace
                          quarnel --quiet logs/site-a
  --progress[=always]   show progress on standard error (only when it is a
                        terminal, unless =always)
                          quarnel --quiet --progress logs/site-a
  -j N, --jobs N        read and extract N logs in parallel (default: one per
                        core); the output is the same for every N; if fewer
                        threads can be started, the run goes on with those
                          quarnel -j 4 logs/site-a
  --db FILE|URI         record the run in the SQLite database FILE (created
                        on first use) or the PostgreSQL server of a
                        postgresql:// URI, in one transaction once the report
                        is written; checked before the run starts
                          quarnel --quiet --db runs.db logs/site-a
  --site NAME           the site's name in the run store (default: the log
                        directory's own name, as the summary file is named)
  --db-wait SECONDS     how long to wait for another process's lock on the
                        database (default 10)
  --max-log-size SIZE   the largest log read, in bytes or with K, M or G
                        (default 1G); a larger log ends the run (exit 3).
                        It also bounds the bytes of log held at once: the
                        jobs together hold at most SIZE
                          quarnel --max-log-size 4G logs/site-a
  -h, --help            show this help and exit
  --version             print the version and exit

quarnel explain [--json] [--max-log-size SIZE] LOG...
  For each log: every fact with the line that decided it, the failures and
  the facts they rest on, the recovery procedure and what to do, and what the
  log did not show.
                          quarnel explain logs/site-a/ap-dock-04.log

quarnel changes --db FILE [LOG_DIR | --site NAME] [--from RUN] [--to RUN] [--json]
  Between the last two runs of LOG_DIR's site (by default the site of the
  latest run), or the runs named: the APs newly exposed, no longer exposed,
  moved to another procedure, newly unverified, appeared and disappeared.
                          quarnel changes --db runs.db logs/site-a
quarnel runs --db FILE [LOG_DIR | --site NAME] [--json]
  The recorded runs (of LOG_DIR's site, or the site named) with their counts per procedure.
quarnel history --db FILE AP_NAME [--json]
  One AP's verdict, procedure and key facts over every run of its site.
                          quarnel history --db runs.db ap-dock-04
quarnel report --db FILE [LOG_DIR | --site NAME] [--run RUN] --html FILE
  The report page of a recorded run (by default the latest, of LOG_DIR's
  site when given), with the site's trend and the changes since the run
  before it.
                          quarnel report --db runs.db --html site-a.html logs/site-a

Only regular files are read as logs: a FIFO or a device named like a log
ends the run (exit 3) without being read.  SIGINT or SIGTERM before the
report stops the run with nothing written; once the report has begun, it is
finished first.  A standard output that closes early ends the trace, not
the run.

An AP that needs no recovery while its log lacks a fact that could have
flagged it (boot partition, the target partition's free space, integrity
statuses, software banner, images of a covered model) is unverified: one
warning line each on standard error.

exit status:
  0  no AP needs recovery, and every verdict rests on its evidence
  1  at least one AP needs recovery (changes: an AP newly exposed or newly
     unverified)
  2  usage error or bad input (LOG_DIR missing or not a directory, a --json
     or --html file that cannot be written, an --enable-failed-file that is
     not a valid list or larger than 16 MiB, a --db file that cannot be
     created or written, is locked past --db-wait, is not SQLite, damaged,
     not quarnel's or from a newer quarnel, a server that cannot be reached or
     refuses the login; for the queries also a run or AP not recorded);
     nothing is written
  3  the run failed (the error on standard error; explain: a log unreadable),
     also for a log that is not a regular file or is larger than
     --max-log-size, and for a summary file that cannot be written
  4  the run completed and no AP needs recovery, but at least one AP is
     unverified, or a directory below LOG_DIR could not be listed
  5  the run completed and its report was written, but it could not be
     recorded in the --db database (locked past --db-wait, disk full, ...);
     the database is as it was
  6  the run completed and its report was written (and recorded), but the
     --html page could not be written (report: the page could not be
     written); no page or an earlier one is left, never half of one
  130  stopped by SIGINT (see above)
  143  stopped by SIGTERM
)";

struct Options {
    std::string log_dir;
    bool have_log_dir = false;
    std::vector<analysis::EnableFailedAp> enable_failed;
    std::string json_path;
    bool json = false;
    bool explain = false;
    std::vector<std::string> logs;  // explain's
    bool quiet = false;
    bool progress = false;
    bool progress_always = false;
    unsigned jobs = 0;
    std::string db_path;
    int db_wait_ms = 10000;
    std::string site;
    std::size_t max_log_size = command::kDefaultMaxLogSize;
    std::string html_path;
};

[[noreturn]] void usage_error(const std::string& problem) {
    std::fprintf(stderr, "quarnel: %s\n", problem.c_str());
    std::exit(2);
}

unsigned parse_jobs(std::string_view v) {
    unsigned n = 0;
    const std::string problem = "--jobs takes a whole number from 1 to 4096, not '" + std::string(v) + "'";
    if (v.empty() || v.size() > 4) usage_error(problem);
    for (char c : v) {
        if (c < '0' || c > '9') usage_error(problem);
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 4096) usage_error(problem);
    return n;
}

// A size in bytes, or with K, M or G (powers of 1024): from 1 byte to 1024G.
std::size_t parse_size(std::string_view name, std::string_view v) {
    const std::string problem = std::string(name) + " takes a size (bytes, or a whole number with K, M or G) from 1 to 1024G, not '" +
                                std::string(v) + "'";
    std::size_t shift = 0;
    if (!v.empty()) {
        switch (v.back()) {
            case 'K': case 'k': shift = 10; break;
            case 'M': case 'm': shift = 20; break;
            case 'G': case 'g': shift = 30; break;
            default: break;
        }
        if (shift != 0) v.remove_suffix(1);
    }
    if (v.empty() || v.size() > 13) usage_error(problem);
    std::size_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') usage_error(problem);
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    constexpr std::size_t kMost = std::size_t{1} << 40;
    if (n == 0 || n > (kMost >> shift)) usage_error(problem);
    return n << shift;
}

// quarnel explain [--json] [--max-log-size SIZE] LOG...
Options parse_explain(int argc, char** argv) {
    Options o;
    o.explain = true;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && (arg == "-h" || arg == "--help")) {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (!options_done && arg == "--json") {
            o.json = true;
        } else if (!options_done && (arg == "--max-log-size" || arg.starts_with("--max-log-size="))) {
            std::string_view v;
            if (arg.size() > 14) {
                v = arg.substr(15);
            } else {
                if (i + 1 >= argc) usage_error("--max-log-size needs a value");
                v = argv[++i];
            }
            o.max_log_size = parse_size("--max-log-size", v);
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            usage_error("unknown option '" + std::string(arg) + "' for explain (see quarnel --help)");
        } else {
            o.logs.emplace_back(arg);
        }
    }
    if (o.logs.empty()) usage_error("explain needs at least one LOG");
    return o;
}

Options parse(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "explain") return parse_explain(argc, argv);
    Options o;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            if (o.have_log_dir) usage_error("more than one LOG_DIR given ('" + std::string(arg) + "')");
            o.log_dir = std::string(arg);
            o.have_log_dir = true;
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const auto [name, inline_value, has_inline] = split_option(arg, true);
        auto value = [&]() -> std::string_view {
            if (has_inline) return inline_value;
            if (i + 1 >= argc) usage_error(std::string(name) + " needs a value");
            return argv[++i];
        };
        auto no_value = [&] {
            if (has_inline) usage_error(std::string(name) + " takes no value");
        };
        if (name == "-h" || name == "--help") {
            no_value();
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (name == "--version") {
            no_value();
            std::printf("quarnel %s\n", QUARNEL_VERSION);
            std::exit(0);
        } else if (name == "--enable-failed") {
            try {
                o.enable_failed.push_back(parse_entry_argument(value()));
            } catch (const UsageError& e) {
                usage_error(e.what());
            }
        } else if (name == "--enable-failed-file") {
            std::string path(value());
            try {
                for (auto& ap : read_entry_file(path)) o.enable_failed.push_back(std::move(ap));
            } catch (const UsageError& e) {
                usage_error(e.what());
            }
        } else if (name == "--json") {
            o.json_path = std::string(value());
            o.json = true;
            if (o.json_path.empty()) usage_error("--json needs a file name or -");
        } else if (name == "--html") {
            o.html_path = std::string(value());
            // The page is a file to keep or attach, never a stream: "./-" names a file "-".
            if (o.html_path.empty() || o.html_path == "-") usage_error("--html needs a file name");
        } else if (name == "--quiet") {
            no_value();
            o.quiet = true;
        } else if (name == "--progress") {
            if (has_inline && inline_value != "always") usage_error("--progress takes no value but 'always'");
            o.progress = true;
            o.progress_always = has_inline;
        } else if (name == "--db") {
            o.db_path = std::string(value());
            if (o.db_path.empty()) usage_error("--db needs a file name");
        } else if (name == "--db-wait") {
            o.db_wait_ms = parse_db_wait(value());
        } else if (name == "--site") {
            o.site = std::string(value());
            if (o.site.empty()) usage_error("--site needs a name");
        } else if (name == "-j" || name == "--jobs") {
            o.jobs = parse_jobs(value());
        } else if (name == "--max-log-size") {
            o.max_log_size = parse_size(name, value());
        } else {
            usage_error("unknown option '" + std::string(name) + "' (see quarnel --help)");
        }
    }
    if (!o.have_log_dir) usage_error("missing LOG_DIR (usage: quarnel [options] LOG_DIR; see quarnel --help)");
    if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
    return o;
}


// The command's warnings, one line each on standard error.  Names and
// paths come from logs and file systems anyone can influence: they are shown
// with control characters escaped.

}  // namespace

int run(int argc, char** argv) {
    // Before any file is opened: the entry file may be a FIFO that waits
    // for its writer, and Ctrl-C must still end the wait.
    command::take_signals();
    command::StopHost host;
    sys::HostScope on_this_thread(host);
    if (argc > 1 && is_query(argv[1])) return command::query(parse_query(argc, argv, kHelp));
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const Interrupted&) {
        return command::stopped(" before the run; nothing was written");
    } catch (const std::bad_alloc&) {
        usage_error("out of memory while reading the options");
    } catch (const std::exception& e) {
        usage_error(e.what());
    }
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    if (o.explain) return command::explain({std::move(o.logs), o.json, o.max_log_size});
    command::AnalyseRequest r;
    r.log_dir = std::move(o.log_dir);
    r.enable_failed = std::move(o.enable_failed);
    r.json = o.json;
    r.json_path = std::move(o.json_path);
    r.quiet = o.quiet;
    r.progress = o.progress && (o.progress_always || ::isatty(STDERR_FILENO));
    r.jobs = o.jobs;
    r.db_path = std::move(o.db_path);
    r.db_wait_ms = o.db_wait_ms;
    r.site = std::move(o.site);
    r.arguments.assign(argv + 1, argv + argc);
    r.max_log_size = o.max_log_size;
    r.html_path = std::move(o.html_path);
    return command::analyse(std::move(r));
}

}  // namespace quarnel::cli

int main(int argc, char** argv) {
    // Whatever a job lets through (memory running out in its last steps,
    // say) is a failed run, in the module's words, never an abort.
    try {
        return quarnel::cli::run(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "quarnel: %s\n", quarnel::command::describe_current_exception().c_str());
        return 3;
    }
}
