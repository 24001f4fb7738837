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
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "analysis/walk.hpp"
#include "command/host_words.hpp"
#include "command/jobs.hpp"
#include "command/page.hpp"
#include "command/record.hpp"
#include "command/stop.hpp"
#include "extract/errors.hpp"
#include "extract/system.hpp"
#include "report/explain.hpp"
#include "report/html.hpp"
#include "report/json.hpp"
#include "report/parallel.hpp"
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
class FdTrace final : public report::TraceSink {
public:
    FdTrace(int fd, std::size_t batch) : fd_(fd), batch_(batch) {}
    void line(std::string_view text) override {
        if (closed_) return;
        pending_ += text;
        pending_ += '\n';
        if (pending_.size() >= batch_) flush();
    }
    // The bytes are the same either way: each line followed by its feed.
    void lines(std::string_view block, std::span<const std::size_t>) override {
        if (closed_) return;
        pending_ += block;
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
    std::string pending_;
    bool closed_ = false;
    int error_ = 0;
};

class Warnings final : public analysis::Observer {
public:
    void unlisted(const std::string& dir, int err) override {
        std::fprintf(stderr, "quarnel: %s: cannot list this directory (%s); its logs are not in the report\n",
                     report::terminal_text(dir).c_str(), std::strerror(err));
        unlisted_ = true;
    }
    void fewer_workers(unsigned started, unsigned wanted, int err) override {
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

// The --json file, opened before the run so that a target that cannot be
// written stops it before a report is appended.  Its old content stays until
// the new document is ready; a file the command created for a run that then
// writes nothing is removed again.
class JsonFile {
public:
    // False with errno set when the file cannot be opened for writing.
    bool open(const std::string& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created_ = fd_ >= 0;
        if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        // A link to a file yet to be made: made, as an ordinary open would.
        if (fd_ < 0 && errno == ENOENT) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        return fd_ >= 0;
    }
    // Replaces what the file held by the pieces of `json`, one after
    // another; false with `err` set on failure.
    bool write(const std::vector<std::string>& json, int& err) {
        if (::ftruncate(fd_, 0) != 0) {
            err = errno;
            return false;
        }
        if (!write_pieces(fd_, json, err)) return false;
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            err = errno;
            return false;
        }
        return true;
    }
    // The run ends without a document.
    void abandon() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        if (created_) ::unlink(path_.c_str());
    }
    bool is_open() const noexcept { return fd_ >= 0; }

private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
};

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
        return status == kNotRecorded ? status : kPageNotWritten;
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

// A site of many small logs makes its records, names and report lines in
// a few tens of MB of fresh heap.  In pages of 4 KiB that is a page fault
// every few APs, thousands in all, taken on the very threads the run waits
// for (the one that lists the tree and takes the records above all).  So
// the heap grows a long stretch at a time, and its first stretch is marked
// for large pages, which the system gives where it offers them on request:
// a few dozen faults instead.  What the heap takes past that stretch is in
// small pages, as before; nothing is touched here, so the resident size
// grows as the run uses the memory, a large page at a time.
// Where the address space is bounded, the stretch would count against the
// bound whether used or not: the heap is left as it is.
void grow_heap_in_large_pages() {
    constexpr std::size_t kStretch = std::size_t{32} << 20;
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    // Past the stretch, each heap (the workers' too) grows a large page's
    // worth at a time rather than the allocator's 128 KiB: fewer growths,
    // each of which holds up every thread's page faults while it is made.
    constexpr int kPadAfter = 2 << 20;
    struct rlimit space {};
    if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) return;
    mallopt(M_TOP_PAD, static_cast<int>(kStretch));
    // Blocks below the smallest mapping threshold come from the heap: the
    // first that does not fit what the heap holds grows it by the stretch.
    constexpr std::size_t kBlock = std::size_t{96} << 10;
    void* blocks[4] = {};
    const char* before = static_cast<const char*>(sbrk(0));
    const char* top = before;
    for (void*& b : blocks) {
        b = std::malloc(kBlock);
        if (b) static_cast<volatile char*>(b)[0] = 0;  // kept, not optimised away
        top = static_cast<const char*>(sbrk(0));
        if (top != before) break;
    }
    for (void* b : blocks) std::free(b);
    mallopt(M_TOP_PAD, kPadAfter);
    if (top == before || top == reinterpret_cast<const char*>(-1)) return;
    const auto end = reinterpret_cast<std::uintptr_t>(top);
    const std::uintptr_t from = (end - kStretch + kLargePage - 1) & ~(kLargePage - 1);
    // Advice only: where the system has no such pages, or says no, the heap
    // is as it was.
    if (from < end) madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
}

}  // namespace

int analyse(AnalyseRequest o) {
    const std::size_t in_flight = bytes_in_flight(o.jobs, o.max_log_size);
    // One job reads one log at a time whatever its size, so its heap may
    // keep the room of the largest: that is what the read needs anyway, and
    // a large log then costs no fresh mapping.
    keep_log_buffers_on_the_heap(o.jobs, o.jobs <= 1 ? o.max_log_size : in_flight);
    grow_heap_in_large_pages();
    // A mistyped path must not read as "all is well".
    struct stat st {};
    if (sys::has_nul(o.log_dir) || ::stat(o.log_dir.c_str(), &st) != 0) {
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
    std::unique_ptr<RunStore> store;
    if (!o.db_path.empty() && !(store = open_run_store(o))) return 2;
    JsonFile json_file;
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

    FdTrace to_out(json_to_stdout ? STDERR_FILENO : STDOUT_FILENO, json_to_stdout ? 0 : std::size_t{1} << 16);
    report::NoTrace nothing;
    report::TraceSink& trace = o.quiet ? static_cast<report::TraceSink&>(nothing) : to_out;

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
    run_options.analysis.stop = [] { return stopping(); };
    run_options.report_begins = [&store](const analysis::AnalysedFleet& fleet) {
        if (stopping()) throw Interrupted();
        finish_before_stopping();
        // The run's rows go into the database while the report is written.
        if (store) store->recorder->all_in(fleet);
    };
    if (store) {
        store::Recorder& recorder = *store->recorder;
        run_options.analysis.judged = [&recorder](std::size_t i, const analysis::AnalysedAp& ap) {
            recorder.judged(i, ap);
        };
        run_options.analysis.unjudged = [&recorder](std::size_t first) { recorder.unjudged(first); };
    }
    // Only the JSON document shows the records; without it the summary
    // file needs their lines and their number alone.
    run_options.keep_records = o.json;
    run_options.name_summary_file = true;
    run_options.summary_folder = folder_name(o.log_dir);
    Warnings warnings;
    analysis::Observers watching(warnings, store ? store->recorder.get() : nullptr);
    run_options.observer = &watching;
    // Whether the progress line is still open, so that an error message
    // starts a line of its own.
    static bool progress_open = false;
    if (o.progress) {
        run_options.analysis.progress = [](std::size_t done, std::size_t total) {
            if (done == total || done % 16 == 0) {
                std::fprintf(stderr, "\rquarnel: %zu/%zu logs", done, total);
                progress_open = done != total;
                if (done == total) std::fputc('\n', stderr);
                std::fflush(stderr);
            }
        };
    }
    auto end_progress = [] {
        if (progress_open) std::fputc('\n', stderr);
        progress_open = false;
    };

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

    if (o.json) {
        // A large site's document is made on the report's threads too.
        const std::vector<std::string> json = report::run_json_pieces(result.fleet, result.rows, result.summary_file, &crew);
        int err = 0;
        if (json_to_stdout ? !write_pieces(STDOUT_FILENO, json, err) : !json_file.write(json, err)) {
            try {
                throw OsError(err, json_to_stdout ? std::string() : o.json_path);
            } catch (...) {
                std::fprintf(stderr, "quarnel: %s\n", describe_current_exception().c_str());
            }
            return 3;
        }
    }
    if (to_out.error() != 0) {
        std::fprintf(stderr, "quarnel: OSError: [Errno %d] %s\n", to_out.error(), std::strerror(to_out.error()));
        return 3;
    }
    if (stop_signal() != 0) return stopped(" once the report was complete");
    const int status = result.records != 0                                   ? 1
                       : any_unverified(result.fleet) || warnings.incomplete() ? 4
                                                                               : 0;
    std::int64_t run_id = 0;
    const int recorded = store ? record_run(*store, result, o, status, &run_id) : status;
    // The live page reads the trend and the changes back over the run's own
    // connection, the recorder's writer being done with it by now.
    const int ended =
        o.html_path.empty() ? recorded : write_page(page_file, result, o, store ? store->store.get() : nullptr, run_id, recorded);
    if (store) keep_until_exit(std::move(store));
    return ended;
}

}  // namespace quarnel::command
