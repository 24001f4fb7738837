/*
 * Parses the command lines of the subcommands changes, runs, history, report and campaign into one
 * QueryRequest. The caller asks is_query() about the first word and calls parse_query() only if it
 * agrees. parse_query() walks the remaining words, passes values with a format of their own to the
 * small parsers here, and checks what joins several options once the walk is over. Each refusal
 * prints one line to stderr and exits with status 2, so a request that is returned has passed
 * every check. parse_db_wait() also serves the main command's --db-wait.
 */
#include "cli/query_options.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/args.hpp"
#include "report/explanation.hpp"

namespace quarnel::cli {

namespace {

// The problem often quotes what was given, which may hold a terminal's
// control characters: shown escaped.
[[noreturn]] void usage_error(const std::string& problem) {
    std::fprintf(stderr, "quarnel: %s\n", report::terminal_text(problem).c_str());
    std::exit(2);
}

// Eighteen digits stay below 10^18, which fits std::int64_t, so the sum cannot overflow. A minus
// sign fails the digit test and 0 is refused, so the result is at least 1.
std::int64_t parse_run(std::string_view option, std::string_view v) {
    const std::string problem = std::string(option) + " takes a run number, not '" + std::string(v) + "'";
    if (v.empty() || v.size() > 18) usage_error(problem);
    std::int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') usage_error(problem);
        n = n * 10 + (c - '0');
    }
    if (n == 0) usage_error(problem);
    return n;
}

}  // namespace

// A word added here needs its own arm in parse_query()'s choice of kind, or it would be treated as
// history.
bool is_query(std::string_view word) {
    return word == "changes" || word == "runs" || word == "history" || word == "report" || word == "campaign";
}

// Gives seconds: "36h" is 36 * 3600 = 129600. At least one digit must stand before the unit, and
// "0s" is accepted as 0. The length limit leaves nine digits at most, so even 999999999 * 86400
// fits std::int64_t when it is compared with the limit. In days that limit is 36600: "36600d"
// passes, "36601d" does not.
std::int64_t parse_stale(std::string_view v) {
    const std::string problem =
        "--stale takes a whole number with s, m, h or d (90s, 30m, 36h, 7d), not '" + std::string(v) + "'";
    if (v.size() < 2 || v.size() > 10) usage_error(problem);
    std::int64_t unit = 0;
    switch (v.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: usage_error(problem);
    }
    std::int64_t n = 0;
    for (char c : v.substr(0, v.size() - 1)) {
        if (c < '0' || c > '9') usage_error(problem);
        n = n * 10 + (c - '0');
    }
    // Up to a hundred years: enough for any campaign, and no overflow below.
    if (n * unit > std::int64_t{100} * 366 * 86400) usage_error(problem);
    return n * unit;
}

// Checks the pattern without changing it: 'a\_b' passes, while 'a\b' and a pattern ending in a
// single '\' are refused.
void check_site_like(std::string_view v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\') continue;
        if (i + 1 == v.size() || (v[i + 1] != '%' && v[i + 1] != '_' && v[i + 1] != '\\'))
            usage_error("--site-like: a '\\' stands before '%', '_' or '\\' only, as in '" + std::string(v) + "'");
        // Steps over the escaped character, so the second '\' of a pair is not taken for the start
        // of another escape.
        ++i;
    }
}

// Takes seconds and returns milliseconds, at most 3600000, which fits an int. 0 is allowed, unlike
// in parse_run().
int parse_db_wait(std::string_view v) {
    const std::string problem = "--db-wait takes a whole number of seconds from 0 to 3600, not '" + std::string(v) + "'";
    if (v.empty() || v.size() > 4) usage_error(problem);
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') usage_error(problem);
        n = n * 10 + (c - '0');
    }
    if (n > 3600) usage_error(problem);
    return n * 1000;
}

// Needs argv[1] to be a word that is_query() accepts, since any other would be taken as history.
// help is the text printed for -h or --help, which works without --db because the required options
// are checked only after the loop.
command::QueryRequest parse_query(int argc, char** argv, const char* help) {
    command::QueryRequest q;
    const std::string_view word = argv[1];
    q.kind = word == "changes" ? command::QueryRequest::changes
             : word == "runs"    ? command::QueryRequest::runs
             : word == "report"  ? command::QueryRequest::report
             : word == "campaign" ? command::QueryRequest::campaign
                                 : command::QueryRequest::history;
    bool options_done = false, have_db = false, have_operand = false;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            if (q.kind == q.campaign)
                usage_error("campaign takes no LOG_DIR ('" + std::string(arg) + "'): every site is in it, or --site-like");
            if (have_operand)
                usage_error(std::string(word) + " takes one " + (q.kind == q.history ? "AP_NAME" : "LOG_DIR") +
                            ", not also '" + std::string(arg) + "'");
            (q.kind == q.history ? q.ap_name : q.log_dir) = std::string(arg);
            // A flag rather than a test for an empty string, so an operand given as "" still
            // counts and a second one is refused.
            have_operand = true;
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const auto [name, inline_value, has_inline] = split_option(arg);
        // Takes the next word whatever it looks like: in "runs --db --json" the database's name is
        // "--json".
        auto value = [&]() -> std::string_view {
            if (has_inline) return inline_value;
            if (i + 1 >= argc) usage_error(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (name == "-h" || name == "--help") {
            std::fputs(help, stdout);
            std::exit(0);
        } else if (name == "--db") {
            q.db_path = std::string(value());
            have_db = !q.db_path.empty();
            if (!have_db) usage_error("--db needs a file name");
        } else if (name == "--db-wait") {
            q.db_wait_ms = parse_db_wait(value());
        } else if (name == "--json" && !has_inline) {
            // A bare flag here, unlike the main command's --json FILE: "--json=x" fails the test
            // above and ends as an unknown option.
            q.json = true;
        } else if (q.kind == q.campaign && name == "--stale") {
            // The kind is tested together with the name, so an option that belongs to another
            // subcommand, such as --stale with runs, falls through to the unknown-option error.
            q.stale_seconds = parse_stale(value());
        } else if (q.kind == q.campaign && name == "--site-like") {
            const std::string_view v = value();
            check_site_like(v);
            q.site_like = std::string(v);
        } else if (q.kind == q.campaign && (name == "--csv" || name == "--metrics")) {
            // Files for other programs, replaced whole: never a stream.
            std::string& path = name == "--csv" ? q.csv_path : q.metrics_path;
            path = std::string(value());
            if (path.empty() || path == "-") usage_error(std::string(name) + " needs a file name");
        } else if (q.kind != q.history && q.kind != q.campaign && name == "--site") {
            q.site = std::string(value());
            if (q.site.empty()) usage_error("--site needs a name");
        } else if (q.kind == q.changes && name == "--from") {
            q.from = parse_run(name, value());
        } else if (q.kind == q.changes && name == "--to") {
            q.to = parse_run(name, value());
        } else if (q.kind == q.report && name == "--run") {
            q.run = parse_run(name, value());
        } else if ((q.kind == q.report || q.kind == q.campaign) && name == "--html") {
            q.html_path = std::string(value());
            // The page is a file to keep or attach, never a stream: "./-" names a file "-".
            if (q.html_path.empty() || q.html_path == "-") usage_error("--html needs a file name");
        } else if (q.kind == q.campaign && name == "--html-dir") {
            q.html_dir = std::string(value());
            if (q.html_dir.empty()) usage_error("--html-dir needs a directory");
        } else {
            usage_error("unknown option '" + std::string(name) + "' for " + std::string(word) + " (see quarnel " +
                        std::string(word) + " --help)");
        }
    }
    if (!have_db) usage_error(std::string(word) + " needs --db FILE");
    // Only history insists on its operand; changes, runs and report are let through without a
    // LOG_DIR.
    if (q.kind == q.history && !have_operand) usage_error("history needs an AP_NAME");
    if (q.kind == q.report && q.html_path.empty()) usage_error("report needs --html FILE");
    // One page, one place: the directory's index is the page.
    if (!q.html_path.empty() && !q.html_dir.empty()) usage_error("--html and --html-dir cannot be given together");
    // Compared only when both are given; either one alone is accepted.
    if (q.from && q.to && q.from == q.to) usage_error("--from and --to name the same run");
    return q;
}

}  // namespace quarnel::cli
