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

bool is_query(std::string_view word) {
    return word == "changes" || word == "runs" || word == "history" || word == "report";
}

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

command::QueryRequest parse_query(int argc, char** argv, const char* help) {
    command::QueryRequest q;
    const std::string_view word = argv[1];
    q.kind = word == "changes" ? command::QueryRequest::changes
             : word == "runs"    ? command::QueryRequest::runs
             : word == "report"  ? command::QueryRequest::report
                                 : command::QueryRequest::history;
    bool options_done = false, have_db = false, have_operand = false;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            if (have_operand)
                usage_error(std::string(word) + " takes one " + (q.kind == q.history ? "AP_NAME" : "LOG_DIR") +
                            ", not also '" + std::string(arg) + "'");
            (q.kind == q.history ? q.ap_name : q.log_dir) = std::string(arg);
            have_operand = true;
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const auto [name, inline_value, has_inline] = split_option(arg);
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
            q.json = true;
        } else if (q.kind != q.history && name == "--site") {
            q.site = std::string(value());
            if (q.site.empty()) usage_error("--site needs a name");
        } else if (q.kind == q.changes && name == "--from") {
            q.from = parse_run(name, value());
        } else if (q.kind == q.changes && name == "--to") {
            q.to = parse_run(name, value());
        } else if (q.kind == q.report && name == "--run") {
            q.run = parse_run(name, value());
        } else if (q.kind == q.report && name == "--html") {
            q.html_path = std::string(value());
            // The page is a file to keep or attach, never a stream: "./-" names a file "-".
            if (q.html_path.empty() || q.html_path == "-") usage_error("--html needs a file name");
        } else {
            usage_error("unknown option '" + std::string(name) + "' for " + std::string(word) + " (see quarnel " +
                        std::string(word) + " --help)");
        }
    }
    if (!have_db) usage_error(std::string(word) + " needs --db FILE");
    if (q.kind == q.history && !have_operand) usage_error("history needs an AP_NAME");
    if (q.kind == q.report && q.html_path.empty()) usage_error("report needs --html FILE");
    if (q.from && q.to && q.from == q.to) usage_error("--from and --to name the same run");
    return q;
}

}  // namespace quarnel::cli
