// quarnel LOG_DIR: the fleet analysis from a shell, without Python.  It runs
// the very orchestration the module's analyze_logs runs, so the trace and the
// summary file are the same, byte for byte; around it, the command is honest
// with the scripts that rely on it: a path that is no directory, a --json
// target that cannot be written and unverified verdicts all show in the exit
// status.  It also holds up where a script's surroundings do not: a log that
// is no regular file or too large, a signal, a reader that goes away, a
// full disk (see command/stop.hpp and SECURITY.md).
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "analysis/walk.hpp"
#include "command/exit_status.hpp"
#include "command/host_words.hpp"
#include "command/jobs.hpp"
#include "command/output_file.hpp"
#include "command/outputs.hpp"
#include "command/page.hpp"
#include "command/recording.hpp"
#include "command/stop.hpp"
#include "sys/errors.hpp"
#include "sys/system.hpp"
#include "memory/large_page_heap.hpp"
#include "report/explanation.hpp"
#include "report/html.hpp"
#include "report/json.hpp"
#include "report/parallel.hpp"
#include "report/short_result.hpp"
#include "report/summary.hpp"
#include "report/texts.hpp"
#include "run/analyze_logs.hpp"
#include "store/store.hpp"

#ifndef QUARNEL_VERSION
#define QUARNEL_VERSION "0.0.0"
#endif

namespace quarnel::command {

namespace {

// The trace, collected and handed to the file descriptor in large writes
// (none at all for standard error, which keeps its lines in step with the
// warnings there).  A reader that goes away (EPIPE: `quarnel SITE | head`)
// ends the trace and nothing else; any other failed write ends it too, and
// is reported once the run is done.
//
// On a terminal the trace's control characters are shown escaped, as in
// every other line the command prints there: a host name can hold a
// terminal's escape sequences.  Into a pipe or a file it goes byte for byte,
// the module's trace exactly, for the scripts and diffs that read it.
class FdTrace final : public report::TraceSink {
public:
    FdTrace(int fd, std::size_t batch) : fd_(fd), batch_(batch), escape_(::isatty(fd) == 1) {}
    void line(std::string_view text) override {
        if (closed_) return;
        if (escape_)
            pending_ += report::terminal_text(text);
        else
            pending_ += text;
        pending_ += '\n';
        if (pending_.size() >= batch_) flush();
    }
    // The bytes are the same either way: each line followed by its feed.
    void lines(std::string_view block, std::span<const std::size_t>) override {
        if (closed_) return;
        if (escape_) {
            for (std::size_t from = 0; from < block.size();) {
                std::size_t feed = block.find('\n', from);
                if (feed == std::string_view::npos) feed = block.size();
                pending_ += report::terminal_text(block.substr(from, feed - from));
                if (feed < block.size()) pending_ += '\n';
                from = feed + 1;
            }
        } else {
            pending_ += block;
        }
        if (pending_.size() >= batch_) flush();
    }
    bool dropping() override { return closed_; }
    void flush() {
        if (closed_ || pending_.empty()) return;
        int err = 0;
        // The buffer is kept for the next batch, written or not.
        const bool written = write_out(fd_, pending_, err);
        pending_.clear();
        if (!written) {
            closed_ = true;
            if (err != EPIPE) error_ = err;
        }
    }
    // After a failed run: what can still go out, without waiting on a stop.
    void flush_quietly() noexcept {
        try {
            flush();
        } catch (...) {
        }
    }
    int error() const noexcept { return error_; }

private:
    int fd_;
    std::size_t batch_;
    bool escape_;
    std::string pending_;
    bool closed_ = false;
    int error_ = 0;
};

class Warnings final : public analysis::Observer {
public:
    void on_caller_unlisted(const std::string& dir, int err) override {
        std::fprintf(stderr, "quarnel: %s: cannot list this directory (%s); its logs are not in the report\n",
                     report::terminal_text(dir).c_str(), std::strerror(err));
        unlisted_ = true;
    }
    void on_caller_fewer_workers(unsigned started, unsigned wanted, int err) override {
        if (started == 0)
            std::fprintf(stderr, "quarnel: -j %u: no worker thread could be started (%s); the logs are read one at a time\n",
                         wanted, std::strerror(err));
        else
            std::fprintf(stderr, "quarnel: -j %u: %u of the %u worker threads could be started (%s); the run goes on with them\n",
                         wanted, started, wanted, std::strerror(err));
    }
    // Part of the site was not seen: "nothing to recover" is not known.
    bool incomplete() const { return unlisted_; }

private:
    bool unlisted_ = false;
};

// A stop signal ends the analysis before anything is written.
class StopOnSignal final : public analysis::Observer {
public:
    bool on_caller_should_stop() override { return stopping(); }
};

// The progress line on standard error, redrawn every 16 logs.
class Progress final : public analysis::Observer {
public:
    void on_caller_progress(std::size_t done, std::size_t total) override {
        if (done == total || done % 16 == 0) {
            std::fprintf(stderr, "\rquarnel: %zu/%zu logs", done, total);
            open_ = done != total;
            if (done == total) std::fputc('\n', stderr);
            std::fflush(stderr);
        }
    }
    // The line, if still open, is ended, so that an error message starts a
    // line of its own.
    void end() {
        if (open_) std::fputc('\n', stderr);
        open_ = false;
    }

private:
    bool open_ = false;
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

// The pieces of a document, one after another.
bool write_pieces(int fd, const std::vector<std::string>& pieces, int& err) {
    for (const std::string& piece : pieces)
        if (!write_out(fd, piece, err)) return false;
    return true;
}

// The page, once the report is written and the run recorded: with a run
// store it shows the site's trend up to this run and the changes since the
// one before.  A page that cannot be written is status 6, unless the record
// failed already (5): the first failure is the run's status, each has its
// line on standard error.
int write_page(PageFile& file, const run::Result& result, const AnalyseRequest& o, store::Store* db, std::int64_t run_id,
               int status) {
    report::html::Page page =
        report::html::page_of_fleet(result.fleet, QUARNEL_VERSION, result.banner_time, result.summary_file);
    if (db) {
        if (run_id == 0) {
            page.from_store = true;
            page.store_note = "This run could not be recorded in the run store: no trend and no changes are shown.";
        } else {
            try {
                add_campaign(page, *db, run_id);
            } catch (const store::StoreError& e) {
                page.store_note = std::string("The run store could not be read back: ") + e.what();
                page.trend.clear();
                page.changes_from.reset();
            }
        }
    }
    int err = 0;
    if (!file.commit(report::html::render(page), err)) {
        say_page_not_written(o.html_path, err, "; the report was written");
        return status == kNotRecorded ? status : kOutputNotWritten;
    }
    return status;
}

}  // namespace

std::size_t bytes_in_flight(unsigned jobs, std::size_t max_log_size) {
    const std::size_t per_job = kLogBytesPerJob;
    const std::size_t n = std::max(1u, jobs);
    return n > max_log_size / per_job ? max_log_size : std::min(max_log_size, n * per_job);
}

void keep_log_buffers_on_the_heap(unsigned jobs, std::size_t bytes_in_flight) {
    // Logs are read whole into one buffer each.  Left to the default, every
    // buffer above 128 KiB is a fresh mapping whose release makes the kernel
    // flush the other workers' TLBs; kept on the heap, each worker reuses
    // its memory instead.  But a worker's heap keeps the room of the largest
    // log it has held: only a worker's share of the byte bound stays there,
    // so that what the heaps keep, like what the logs in flight hold, stays
    // within the bound.  Larger logs are mappings of their own, returned
    // once read.
    std::size_t share = bytes_in_flight / std::max(1u, jobs);
    share = std::clamp<std::size_t>(share, std::size_t{128} << 10, std::size_t{256} << 20);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(share));
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

namespace {

// Whether the summary file could be appended to at `path`, checked before
// the run so that a report with nowhere to go never starts: an existing
// file open to this user's writes (and on a file system that takes them),
// else its directory open to a new file.  False with `err` set when not.
bool summary_writable(const std::string& path, int& err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            err = EISDIR;
            return false;
        }
        // Asked, not opened: an open and close would be seen by whatever
        // reads a FIFO in its place as the end of the report.
        if (::access(path.c_str(), W_OK) != 0) {
            err = errno;
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        err = errno;
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        err = errno;
        return false;
    }
    return true;
}

// A directory the command was given: false, with the line said, when it is
// none.
bool is_directory(const std::string& path, const char* what) {
    struct stat st {};
    if (sys::has_nul(path) || ::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "quarnel: %s%s: no such directory (%s)\n", what, report::terminal_text(path).c_str(),
                     std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "quarnel: %s%s: not a directory\n", what, report::terminal_text(path).c_str());
        return false;
    }
    return true;
}

// Writes the short result to `fd`; a reader that went away misses it, any
// other failure is said on standard error and leaves the status as it is
// (the status is the run's, and the block only tells it).
void print_short_result(int fd, const run::Result& result, int status) {
    const std::string text =
        report::short_result(result.fleet, {result.summary_file, status, status_meaning(status)});
    int err = 0;
    try {
        if (!write_out(fd, text, err) && err != EPIPE)
            std::fprintf(stderr, "quarnel: the short result could not be written (%s)\n", std::strerror(err));
    } catch (const Interrupted&) {
    }
}

}  // namespace

int analyse(AnalyseRequest o) {
    const auto began = std::chrono::steady_clock::now();
    const std::size_t in_flight = bytes_in_flight(o.jobs, o.max_log_size);
    // One job reads one log at a time whatever its size, so its heap may
    // keep the room of the largest: that is what the read needs anyway, and
    // a large log then costs no fresh mapping.
    keep_log_buffers_on_the_heap(o.jobs, o.jobs <= 1 ? o.max_log_size : in_flight);
    memory::grow_heap_in_large_pages();
    // A mistyped path must not read as "all is well".
    if (!is_directory(o.log_dir, "")) return 2;
    if (!o.summary_dir.empty() && !is_directory(o.summary_dir, "--summary-dir ")) return 2;
    // The summary file's place is checked first of all: a read-only share
    // of logs would otherwise fail only once the whole site was analysed.
    std::optional<std::string> summary_dir;
    if (!o.summary_dir.empty()) summary_dir = o.summary_dir;
    const std::string folder = folder_name(o.log_dir);
    if (int err = 0; !summary_writable(report::summary_path(o.log_dir, folder, summary_dir), err)) {
        std::fprintf(stderr, "quarnel: summary file %s: cannot be written (%s); nothing was run\n",
                     report::terminal_text(report::summary_path(o.log_dir, folder, summary_dir)).c_str(),
                     std::strerror(err));
        return 2;
    }
    // The database is opened and checked before anything else is: a run
    // that could not be recorded never starts.
    std::unique_ptr<RunStore> store;
    if (!o.db_path.empty() && !(store = open_run_store(o))) return 2;
    // The JSON document's temporary file is made now, beside its target, as
    // the page's is.
    OutputFile json_file;
    const bool json_to_stdout = o.json && o.json_path == "-";
    if (o.json && !json_to_stdout && !json_file.open(o.json_path)) {
        std::fprintf(stderr, "quarnel: --json %s: cannot be written (%s)\n", report::terminal_text(o.json_path).c_str(),
                     std::strerror(errno));
        return 2;
    }
    // The page's temporary file is made now, beside the page: a directory
    // that cannot take it stops the run before anything is written.
    PageFile page_file;
    if (!o.html_path.empty() && !page_file.open(o.html_path)) {
        say_page_not_written(o.html_path, errno, "; nothing was run");
        json_file.abandon();
        return 2;
    }
    RunFiles run_files;
    if (!run_files.open(o)) {
        json_file.abandon();
        return 2;
    }

    FdTrace to_out(json_to_stdout ? STDERR_FILENO : STDOUT_FILENO, json_to_stdout ? 0 : std::size_t{1} << 16);
    report::NoTrace nothing;
    report::TraceSink& trace = o.trace ? static_cast<report::TraceSink&>(to_out) : nothing;

    run::Options run_options;
    run_options.analysis.jobs = o.jobs;
    run_options.analysis.large_pages = true;
    // With more than one job the logs are read on worker threads while this
    // thread takes them in order, and makes the status table's lines
    // meanwhile; the rest of the report is made on as many threads as there
    // are jobs.  (One job reading on a worker beside this thread measured no
    // faster than reading here: the records would then cross between cores.)
    run_options.lines_while_reading = o.jobs > 1;
    report::Crew crew(o.jobs);
    run_options.report_crew = &crew;
    // The JSON document, the page and the run store show line numbers; the
    // page and the store also the lines' texts, taken while each log is in
    // memory, so that nothing reads a log again.
    const bool evidence = !o.html_path.empty() || store;
    run_options.analysis.line_numbers = o.json || evidence;
    run_options.analysis.keep_lines = evidence;
    run_options.analysis.read.regular_only = true;
    run_options.analysis.read.max_size = o.max_log_size;
    run_options.analysis.max_bytes_in_flight = in_flight;
    run_options.report_begins = [&store](const analysis::AnalysedFleet& fleet) {
        if (stopping()) throw Interrupted();
        finish_before_stopping();
        // The run's rows go into the database while the report is written.
        if (store) store->recorder->all_in(fleet);
    };
    // Only the JSON document shows the records; without it the summary
    // file needs their lines and their number alone.
    run_options.keep_records = o.json;
    run_options.name_summary_file = true;
    run_options.summary_folder = folder;
    run_options.summary_dir = summary_dir;
    Warnings warnings;
    Progress progress;
    analysis::ObserverList watching;
    StopOnSignal stop_on_signal;
    watching.add(&warnings);
    watching.add(&stop_on_signal);
    if (o.progress) watching.add(&progress);
    if (store) watching.add(store->recorder.get());
    run_options.observer = &watching;
    auto end_progress = [&progress] { progress.end(); };

    // The run's product lives until the process ends: freeing a large
    // site's records one string at a time costs milliseconds that the exit
    // spends on nothing.  (The command runs one analysis per process.)
    static run::Result* const kept_to_exit = new run::Result;
    run::Result& result = *kept_to_exit;
    try {
        auto enable_failed = std::move(o.enable_failed);
        result = run::analyze_logs(
            o.log_dir, trace, [&] { return std::move(enable_failed); }, run_options);
    } catch (const Interrupted&) {
        // Before the report: nothing is written, not even the trace still
        // waiting to go out.
        end_progress();
        json_file.abandon();
        return stopped(" before the report; nothing was written");
    } catch (...) {
        to_out.flush_quietly();
        end_progress();
        std::fprintf(stderr, "quarnel: %s\n", describe_current_exception().c_str());
        json_file.abandon();
        return 3;
    }
    // From here on a stop signal waits: the report is in the file, and what
    // goes with it (the trace's end, the warnings, the JSON) follows it.
    to_out.flush();
    warn_unverified(result.fleet);

    if (result.fleet.aps.empty())
        std::fprintf(stderr, "quarnel: no AP log found under %s\n", report::terminal_text(o.log_dir).c_str());

    // An output file that cannot be written now is the run's status once
    // the rest is done: the report is in the summary file, and the record
    // and the other outputs still follow it.
    bool output_failed = false;
    if (o.json) {
        // A large site's document is made on the report's threads too.
        const std::vector<std::string> json = report::run_json_pieces(result.fleet, result.rows, result.summary_file, &crew);
        int err = 0;
        if (json_to_stdout ? !write_pieces(STDOUT_FILENO, json, err) : !json_file.commit(json, err)) {
            std::fprintf(stderr, "quarnel: --json %s: cannot be written (%s); the report was written\n",
                         report::terminal_text(o.json_path).c_str(), std::strerror(err));
            output_failed = true;
        }
    }
    if (to_out.error() != 0) {
        std::fprintf(stderr, "quarnel: OSError: [Errno %d] %s\n", to_out.error(), std::strerror(to_out.error()));
        return 3;
    }
    if (stop_signal() != 0) return stopped(" once the report was complete");
    const int status = result.records != 0                                   ? 1
                       : result.fleet.aps.empty()                            ? kNoLogFound
                       : any_unverified(result.fleet) || warnings.incomplete() ? 4
                                                                               : 0;
    std::int64_t run_id = 0;
    int recorded = store ? record_run(*store, result, o, status, &run_id) : status;
    if (output_failed && recorded != kNotRecorded) recorded = kOutputNotWritten;
    // The live page reads the trend and the changes back over the run's own
    // connection, the recorder's writer being done with it by now.
    int ended =
        o.html_path.empty() ? recorded : write_page(page_file, result, o, store ? store->store.get() : nullptr, run_id, recorded);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began);
    ended = run_files.write(result.fleet, o, *run_options.summary_folder, ended, took.count(), &crew);
    if (store) keep_until_exit(std::move(store));
    if (!o.quiet && !o.trace) print_short_result(json_to_stdout ? STDERR_FILENO : STDOUT_FILENO, result, ended);
    return ended;
}

}  // namespace quarnel::command
