// quarnel LOG_DIR: the fleet analysis from a shell, without Python.  It runs
// the very orchestration the module's analyze_logs runs, so the trace and the
// summary file are the same, byte for byte; around it, the command is honest
// with the scripts that rely on it: a path that is no directory, a --json
// target that cannot be written and unverified verdicts all show in the exit
// status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "analysis/walk.hpp"
#include "command/host_words.hpp"
#include "command/jobs.hpp"
#include "command/record.hpp"
#include "extract/errors.hpp"
#include "report/explain.hpp"
#include "report/json.hpp"
#include "report/texts.hpp"
#include "run/analyze_logs.hpp"

namespace quarnel::command {

namespace {

class StdoutTrace final : public report::TraceSink {
public:
    explicit StdoutTrace(std::FILE* out) : out_(out) {}
    void line(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fputc('\n', out_);
    }

private:
    std::FILE* out_;
};

bool write_all(std::FILE* f, const std::string& s) { return std::fwrite(s.data(), 1, s.size(), f) == s.size(); }

class Warnings final : public analysis::Observer {
public:
    void unlisted(const std::string& dir, int err) override {
        std::fprintf(stderr, "quarnel: %s: cannot list this directory (%s); its logs are not in the report\n",
                     report::terminal_text(dir).c_str(), std::strerror(err));
        unlisted_ = true;
    }
    // Part of the site was not seen: "nothing to recover" is not known.
    bool incomplete() const { return unlisted_; }

private:
    bool unlisted_ = false;
};

void warn_unverified(const analysis::AnalysedFleet& fleet) {
    for (const analysis::AnalysedAp& ap : fleet.aps) {
        if (ap.verdict.unverified.empty()) continue;
        std::string what;
        ap.verdict.unverified.for_each([&](analysis::Fact f) {
            if (!what.empty()) what += ", ";
            what += report::missing_words(f);
        });
        std::fprintf(stderr, "quarnel: %s (%s): %s; its verdict is unverified\n",
                     report::terminal_text(ap.file.fp).c_str(), report::terminal_text(ap.name()).c_str(), what.c_str());
    }
}

bool any_unverified(const analysis::AnalysedFleet& fleet) {
    for (const analysis::AnalysedAp& ap : fleet.aps)
        if (!ap.verdict.unverified.empty()) return true;
    return false;
}

// The directory's own name, also for "site/", "." or "..": the name its
// absolute form ends in.
std::string folder_name(const std::string& log_dir) {
    std::string_view given(log_dir);
    while (given.size() > 1 && given.back() == '/') given.remove_suffix(1);
    std::size_t slash = given.rfind('/');
    std::string_view last = slash == std::string_view::npos ? given : given.substr(slash + 1);
    if (!last.empty() && last != "." && last != "..") return std::string(last);
    // "." and "..": the directory the walk will list, which the file
    // system names (a ".." after a link leads to the link's target's parent).
    std::string where = log_dir;
    if (char* real = ::realpath(log_dir.c_str(), nullptr)) {
        where = real;
        std::free(real);
    } else {
        where = analysis::absolute_path(log_dir);
    }
    std::size_t at = where.rfind('/');
    return at == std::string::npos ? where : where.substr(at + 1);
}

// Writes the JSON document to the file opened before the run, replacing
// what it held only now that there is something to put there.
bool write_json_file(int fd, const std::string& json, int& err) {
    if (::ftruncate(fd, 0) != 0) {
        err = errno;
        return false;
    }
    std::size_t done = 0;
    while (done < json.size()) {
        ssize_t n = ::write(fd, json.data() + done, json.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        err = errno;
        return false;
    }
    return true;
}

}  // namespace

int analyse(AnalyseRequest o) {
    // A mistyped path must not read as "all is well".
    struct stat st {};
    if (o.log_dir.find('\0') != std::string::npos || ::stat(o.log_dir.c_str(), &st) != 0) {
        std::fprintf(stderr, "quarnel: %s: no such directory (%s)\n", report::terminal_text(o.log_dir).c_str(),
                     std::strerror(errno));
        return 2;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "quarnel: %s: not a directory\n", report::terminal_text(o.log_dir).c_str());
        return 2;
    }
    // The database is opened and checked before anything else is: a run
    // that could not be recorded never starts.
    std::unique_ptr<store::Db> db;
    if (!o.db_path.empty() && !(db = open_run_store(o))) return 2;
    // The JSON file is opened first, so that a target that cannot be written
    // stops the run before a report is appended (a retry would append a
    // second one); its old content stays until the new document is ready.
    int json_fd = -1;
    bool json_created = false;  // by this run: removed again if the run fails
    const bool json_to_stdout = o.json && o.json_path == "-";
    if (o.json && !json_to_stdout) {
        json_fd = ::open(o.json_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        json_created = json_fd >= 0;
        if (json_fd < 0 && errno == EEXIST) json_fd = ::open(o.json_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (json_fd < 0) {
            std::fprintf(stderr, "quarnel: --json %s: cannot be written (%s)\n",
                         report::terminal_text(o.json_path).c_str(), std::strerror(errno));
            return 2;
        }
    }

    StdoutTrace to_stdout(json_to_stdout ? stderr : stdout);
    report::NoTrace nothing;
    report::TraceSink& trace = o.quiet ? static_cast<report::TraceSink&>(nothing) : to_stdout;

    run::Options run_options;
    run_options.analysis.jobs = o.jobs;
    // Only the JSON document shows line numbers.
    run_options.analysis.line_numbers = o.json;
    run_options.summary_folder = folder_name(o.log_dir);
    Warnings warnings;
    run_options.observer = &warnings;
    bool show_progress = o.progress;
    // Whether the progress line is still open, so that an error message
    // starts a line of its own.
    static bool progress_open = false;
    if (show_progress) {
        run_options.analysis.progress = [](std::size_t done, std::size_t total) {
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
        if (json_fd >= 0) ::close(json_fd);
        if (json_created) ::unlink(o.json_path.c_str());
        return 3;
    }
    std::fflush(stdout);
    warn_unverified(result.fleet);

    if (o.json) {
        std::string json = report::run_json(result.fleet, result.rows, result.summary_file);
        if (json_to_stdout) {
            if (!write_all(stdout, json)) {
                std::fprintf(stderr, "quarnel: OSError: [Errno %d] %s\n", errno, std::strerror(errno));
                return 3;
            }
        } else {
            int err = 0;
            if (!write_json_file(json_fd, json, err)) {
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
    const int status = !result.rows.empty()                                  ? 1
                       : any_unverified(result.fleet) || warnings.incomplete() ? 4
                                                                               : 0;
    return db ? record_run(*db, result, o, status) : status;
}

}  // namespace quarnel::command
