// quarnel LOG_DIR: the fleet analysis from a shell, without Python.  It runs
// the very orchestration the module's analyze_logs runs, so the trace and the
// summary file are the same, byte for byte.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/enable_list.hpp"
#include "cli/pytext.hpp"
#include "extract/errors.hpp"
#include "report/json.hpp"
#include "run/analyze_logs.hpp"

#ifndef QUARNEL_VERSION
#define QUARNEL_VERSION "0.0.0"
#endif

namespace quarnel::cli {

namespace {

constexpr const char* kUsage = "usage: quarnel [options] LOG_DIR";

constexpr const char* kHelp = R"(usage: quarnel [options] LOG_DIR

Analyse the AP logs under LOG_DIR: print the debug trace, append the report to
LOG_DIR/Status_check_results_<last component of LOG_DIR>.log, exactly as the
Python module's analyze_logs(LOG_DIR) does.

options:
  --enable-failed NAME[,MODEL[,IP]]
                        an AP that failed to enter enable mode (repeatable);
                        empty MODEL or NAME means UNKNOWN, empty IP means none
                          quarnel --enable-failed ap-annex-07,(zr4ma),10.20.30.77 logs/site-a
  --enable-failed-file FILE
                        such APs from a JSON list of objects with the keys
                        "name", "model", "ip", or a CSV file with that header
                          quarnel --enable-failed-file enable_failed.json logs/site-a
  --json FILE           write the records as a JSON array (one object per
                        record, plus "summary_file"); "-" for standard output
                          quarnel --quiet --json - logs/site-a
  --quiet               do not print the debug trace
                          quarnel --quiet logs/site-a
  --progress[=always]   show progress on standard error (only when it is a
                        terminal, unless =always)
                          quarnel --quiet --progress logs/site-a
  -j N, --jobs N        read and extract N logs in parallel (default: one per
                        core); the output is the same for every N
                          quarnel -j 4 logs/site-a
  -h, --help            show this help and exit
  --version             print the version and exit

exit status: 0 no AP needs recovery, 1 at least one AP needs recovery,
2 usage error, 3 the run failed (the error on standard error)
)";

struct Options {
    std::string log_dir;
    bool have_log_dir = false;
    std::vector<analysis::EnableFailedAp> enable_failed;
    std::string json_path;
    bool json = false;
    bool quiet = false;
    bool progress = false;
    bool progress_always = false;
    unsigned jobs = 0;
};

class StdoutTrace final : public report::TraceSink {
public:
    void line(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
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

Options parse(int argc, char** argv) {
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
        std::string_view name = arg, inline_value;
        bool has_inline = false;
        if (arg.starts_with("--")) {
            std::size_t eq = arg.find('=');
            if (eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
                has_inline = true;
            }
        } else if (arg.size() > 2 && arg.starts_with("-j")) {
            name = "-j";
            inline_value = arg.substr(2);
            has_inline = true;
        }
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
        } else if (name == "--quiet") {
            no_value();
            o.quiet = true;
        } else if (name == "--progress") {
            if (has_inline && inline_value != "always") usage_error("--progress takes no value but 'always'");
            o.progress = true;
            o.progress_always = has_inline;
        } else if (name == "-j" || name == "--jobs") {
            o.jobs = parse_jobs(value());
        } else {
            usage_error("unknown option '" + std::string(name) + "' (see quarnel --help)");
        }
    }
    if (!o.have_log_dir) usage_error(std::string("missing LOG_DIR; ") + kUsage);
    if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
    return o;
}

bool write_all(std::FILE* f, const std::string& s) { return std::fwrite(s.data(), 1, s.size(), f) == s.size(); }

}  // namespace

int run(int argc, char** argv) {
    // Logs are read whole into one buffer each.  Left to the default, every
    // buffer above 128 KiB is a fresh mapping whose release makes the kernel
    // flush the other workers' TLBs; keeping them on the heap lets each
    // worker reuse its memory instead.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    Options o = parse(argc, argv);
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

    StdoutTrace to_stdout;
    report::NoTrace nothing;
    report::TraceSink& trace = o.quiet ? static_cast<report::TraceSink&>(nothing) : to_stdout;

    analysis::RunOptions run_options;
    run_options.jobs = o.jobs;
    bool show_progress = o.progress && (o.progress_always || ::isatty(STDERR_FILENO));
    // Whether the progress line is still open, so that an error message
    // starts a line of its own.
    static bool progress_open = false;
    if (show_progress) {
        run_options.progress = [](std::size_t done, std::size_t total) {
            if (done == total || done % 16 == 0) {
                std::fprintf(stderr, "\rquarnel: %zu/%zu logs", done, total);
                progress_open = done != total;
                if (done == total) std::fputc('\n', stderr);
                std::fflush(stderr);
            }
        };
    }

    run::Result result;
    try {
        auto enable_failed = std::move(o.enable_failed);
        result = run::analyze_logs(
            o.log_dir, trace, [&] { return std::move(enable_failed); }, run_options);
    } catch (...) {
        std::fflush(stdout);
        if (progress_open) std::fputc('\n', stderr);
        std::fprintf(stderr, "quarnel: %s\n", describe_current_exception().c_str());
        return 3;
    }

    if (o.json) {
        std::string json = report::records_json(result.rows, result.summary_file);
        if (o.json_path == "-") {
            if (!write_all(stdout, json)) {
                std::fprintf(stderr, "quarnel: OSError: [Errno %d] %s\n", errno, std::strerror(errno));
                return 3;
            }
        } else {
            std::FILE* f = std::fopen(o.json_path.c_str(), "wb");
            bool ok = f && write_all(f, json);
            int err = errno;
            if (f && std::fclose(f) != 0 && ok) {
                ok = false;
                err = errno;
            }
            if (!ok) {
                std::fflush(stdout);
                try {
                    throw OsError(err, o.json_path);
                } catch (...) {
                    std::fprintf(stderr, "quarnel: %s\n", describe_current_exception().c_str());
                }
                return 3;
            }
        }
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "quarnel: OSError: [Errno %d] %s\n", errno, std::strerror(errno));
        return 3;
    }
    return result.rows.empty() ? 0 : 1;
}

}  // namespace quarnel::cli

int main(int argc, char** argv) { return quarnel::cli::run(argc, argv); }
