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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/listing_ahead.hpp"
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
#include "memory/plain.hpp"
#include "memory/slabs.hpp"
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

// The site's warnings, each line after the site's tag (none with one site).
class Warnings final : public analysis::Observer {
public:
    // `said_fewer`: whether a short crew of readers was said already; the
    // readers serve every site of the run, so it is said once.
    Warnings(const std::string& tag, bool& said_fewer) : tag_(tag), said_fewer_(said_fewer) {}
    void on_caller_unlisted(const std::string& dir, int err) override {
        std::fprintf(stderr, "quarnel: %s%s: cannot list this directory (%s); its logs are not in the report\n",
                     tag_.c_str(), report::terminal_text(dir).c_str(), std::strerror(err));
        unlisted_ = true;
    }
    void on_caller_fewer_workers(unsigned started, unsigned wanted, int err) override {
        if (said_fewer_) return;
        said_fewer_ = true;
        if (started == 0)
            std::fprintf(stderr, "quarnel: %s-j %u: no worker thread could be started (%s); the logs are read one at a time\n",
                         tag_.c_str(), wanted, std::strerror(err));
        else
            std::fprintf(stderr, "quarnel: %s-j %u: %u of the %u worker threads could be started (%s); the run goes on with them\n",
                         tag_.c_str(), wanted, started, wanted, std::strerror(err));
    }
    // Part of the site was not seen: "nothing to recover" is not known.
    bool incomplete() const { return unlisted_; }

private:
    const std::string& tag_;
    bool unlisted_ = false;
    bool& said_fewer_;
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

void warn_unverified(const analysis::AnalysedFleet& fleet, const std::string& tag) {
    for (const analysis::AnalysedAp& ap : fleet.aps) {
        if (ap.verdict.unverified.empty()) continue;
        std::string what;
        ap.verdict.unverified.for_each([&](analysis::Fact f) {
            if (!what.empty()) what += ", ";
            what += report::missing_words(f);
        });
        std::fprintf(stderr, "quarnel: %s%s (%s): %s; its verdict is unverified\n", tag.c_str(),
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

namespace {

// A site as given, once looked at before the run.
struct Site {
    std::string log_dir;
    std::string folder;  // its own name: the summary file's, the record's and the metrics' site
    std::string tag;     // "[LOG_DIR] " with several sites, "" alone
    int refused = 0;     // 2 when it cannot run (the line said)
};

struct SiteRun;

// What every site of a run shares: the threads (the readers, started by the
// first site that has logs to share out, and the report's), the run store,
// the trace, the output files that hold the whole run, and what those
// files are made of as the sites come in.
struct Shared {
    explicit Shared(const AnalyseRequest& o)
        : crew(o.jobs),
          to_out(o.json && o.json_path == "-" ? STDERR_FILENO : STDOUT_FILENO,
                 o.json && o.json_path == "-" ? 0 : std::size_t{1} << 16) {}
    report::Crew crew;
    analysis::Readers readers;
    // With several sites and workers, the next site is listed while this
    // one is analysed.
    analysis::ListingAhead ahead;
    bool recorder_used = false;  // the store's recorder took a site's rows
    // The last site's product, to be let go beside the next listing.
    std::shared_ptr<void> reported;
    std::unique_ptr<RunStore> store;
    OutputFile json_file;
    PageFile page_file;
    RunFiles run_files;
    FdTrace to_out;
    bool trace_error_said = false;
    bool said_fewer_readers = false;
    // With several sites: each completed site's JSON document, its metrics,
    // and the sites that ended without a report, with their statuses.
    std::vector<std::vector<std::string>> json_documents;
    std::vector<report::SiteMetrics> metrics;
    std::vector<std::pair<std::string, int>> failed;
    // The sites as given, and the next one's run when its reading began
    // while this one was reported; last, so that its readers go first.
    const std::vector<Site>* sites = nullptr;
    std::shared_ptr<SiteRun> next;

    // Nothing of the run's own outputs is left: a run that stops, or is
    // refused, leaves no file.
    void abandon() noexcept {
        json_file.abandon();
        page_file.abandon();
        run_files.abandon();
    }
};

// A signal stopped the run: its status, the line said.
struct StoppedRun {
    int status;
};

// The site given after `site` that runs, or null.
const Site* site_after(const Shared& sh, const Site& site) {
    for (const Site* s = &site + 1; s < sh.sites->data() + sh.sites->size(); ++s)
        if (!s->refused) return s;
    return nullptr;
}

void read_next_ahead(const AnalyseRequest& o, const Site& site, Shared& sh);

// What a site's run is made of before its analysis begins: its options,
// its observers, its own recorder.  Made as its turn comes, or while the
// site before it is reported, when its reading begins then (see
// read_next_ahead): nothing of it says anything, or touches what the site
// before still uses (its recorder is the store's only once its turn comes),
// until run_site takes it over.
struct SiteRun {
    SiteRun(const AnalyseRequest& o, const Site& site, Shared& sh);
    SiteRun(const SiteRun&) = delete;
    SiteRun& operator=(const SiteRun&) = delete;

    const Site& site;
    std::optional<std::string> summary_dir;
    report::NoTrace nothing;
    run::Options run_options;
    Warnings warnings;
    Progress progress;
    StopOnSignal stop_on_signal;
    analysis::ObserverList watching;
    // The site's own recorder until its turn; null for the run's first
    // site, which takes the one the store was opened with.
    std::unique_ptr<store::Recorder> recorder;
    // The enable-mode entries, taken as its turn comes.
    std::vector<analysis::EnableFailedAp> enable_failed;
    run::Intake intake;
    std::unique_ptr<analysis::Listing> listed;
    // Last, so that its readers go first.
    std::optional<run::Analysis> analysis;
};

SiteRun::SiteRun(const AnalyseRequest& o, const Site& s, Shared& sh)
    : site(s), warnings(s.tag, sh.said_fewer_readers) {
    if (!o.summary_dir.empty()) summary_dir = o.summary_dir;
    RunStore* const store = sh.store.get();
    // Each site's rows go to a recorder of its own, over the run's one
    // connection: the last site's (its writer done, what it did not commit
    // rolled back) goes as the next takes its place.
    if (store && sh.recorder_used) recorder = std::make_unique<store::Recorder>(*store->store, o.jobs);
    sh.recorder_used = store != nullptr;

    run_options.analysis.jobs = o.jobs;
    run_options.analysis.large_pages = true;
    run_options.analysis.readers = &sh.readers;
    // With more than one job the logs are read on worker threads while this
    // thread takes them in order, and makes the status table's lines
    // meanwhile; the rest of the report is made on as many threads as there
    // are jobs.  (One job reading on a worker beside this thread measured no
    // faster than reading here: the records would then cross between cores.)
    run_options.lines_while_reading = o.jobs > 1;
    run_options.report_crew = &sh.crew;
    // The JSON document, the page and the run store show line numbers; the
    // page and the store also the lines' texts, taken while each log is in
    // memory, so that nothing reads a log again.
    const bool evidence = !o.html_path.empty() || store;
    run_options.analysis.line_numbers = o.json || evidence;
    run_options.analysis.keep_lines = evidence;
    run_options.analysis.read.regular_only = true;
    run_options.analysis.read.max_size = o.max_log_size;
    run_options.analysis.max_bytes_in_flight = bytes_in_flight(o.jobs, o.max_log_size);
    // The next site's logs are read while this one's report is written.
    run_options.logs_taken = [this, &o, &sh] { read_next_ahead(o, site, sh); };
    run_options.report_begins = [store](const analysis::AnalysedFleet& fleet) {
        if (stopping()) throw Interrupted();
        finish_before_stopping();
        // The run's rows go into the database while the report is written.
        if (store) store->recorder->all_in(fleet);
    };
    // Only the JSON document shows the records; without it the summary
    // file needs their lines and their number alone.
    run_options.keep_records = o.json;
    run_options.name_summary_file = true;
    run_options.summary_folder = site.folder;
    run_options.summary_dir = summary_dir;
    watching.add(&warnings);
    watching.add(&stop_on_signal);
    if (o.progress) watching.add(&progress);
    if (store) watching.add(recorder ? recorder.get() : store->recorder.get());
    run_options.observer = &watching;
    intake = [this] { return std::move(enable_failed); };
    report::TraceSink& trace = o.trace ? static_cast<report::TraceSink&>(sh.to_out) : nothing;
    analysis.emplace(site.log_dir, trace, intake, run_options);
}

// Once a site's last log is taken, and before its report is written: the
// next site's readers begin on its listing, made while this site was read,
// so that they read and judge its logs while this thread writes the report
// (and records the run), not after.  Its trace, warnings and progress are
// told in their place all the same, once its turn comes; a stop before
// then drops it, and nothing of it is left.  Without the listing, or short
// of memory, the next site begins as its turn comes, as it would have.
void read_next_ahead(const AnalyseRequest& o, const Site& site, Shared& sh) {
    if (!o.several || o.jobs <= 1 || memory::plain(memory::Trick::overlap)) return;
    const Site* next = site_after(sh, site);
    if (!next) return;
    std::unique_ptr<analysis::Listing> listed = sh.ahead.take(next->log_dir);
    if (!listed) return;
    if (const Site* after = site_after(sh, *next)) sh.ahead.list(after->log_dir, std::move(sh.reported));
    try {
        auto run = std::make_shared<SiteRun>(o, *next, sh);
        run->analysis->read_ahead(listed);
        // Left when no reader could start: the turn reads its logs.
        run->listed = std::move(listed);
        run->run_options.listed = run->listed.get();
        sh.next = std::move(run);
    } catch (...) {
        // The next site walks its directory when its turn comes.
        sh.next.reset();
    }
}

// One site's run, from its analysis to its short result: the status it
// ends with.  A failed run (3) is said, and the next site goes on; a stop
// signal throws StoppedRun.
int run_site(AnalyseRequest& o, const Site& site, Shared& sh) {
    const auto began = std::chrono::steady_clock::now();
    std::shared_ptr<SiteRun> prepared = std::move(sh.next);
    if (prepared && &prepared->site != &site) prepared.reset();
    if (!prepared) {
        prepared = std::make_shared<SiteRun>(o, site, sh);
        // The site's own listing, made while the site before it ran; and
        // the next site's begins now, beside this one's reading.
        if (o.several && o.jobs > 1) {
            prepared->listed = sh.ahead.take(site.log_dir);
            if (const Site* next = site_after(sh, site)) sh.ahead.list(next->log_dir, std::move(sh.reported));
        }
        prepared->run_options.listed = prepared->listed.get();
    }
    SiteRun& sr = *prepared;
    o.log_dir = site.log_dir;
    o.site_tag = site.tag;
    const std::string& tag = site.tag;
    const bool json_to_stdout = o.json && o.json_path == "-";
    RunStore* const store = sh.store.get();
    if (store && sr.recorder) store->recorder = std::move(sr.recorder);
    sr.enable_failed = std::move(o.enable_failed);
    const run::Options& run_options = sr.run_options;
    Warnings& warnings = sr.warnings;
    Progress& progress = sr.progress;

    // A run of one site keeps its product until the process ends: freeing a
    // large site's records one string at a time costs milliseconds that the
    // exit spends on nothing.  With several sites each site's product goes
    // with it, so that memory follows the largest site, not the campaign.
    static run::Result* const kept_to_exit = new run::Result;
    std::shared_ptr<run::Result> own;
    if (o.several) own = std::make_shared<run::Result>();
    run::Result& result = o.several ? *own : *kept_to_exit;
    // Freed beside the next site's listing, off this thread, when there is
    // one (see ListingAhead::list); else here, as the site ends.
    struct Handed {
        Shared& sh;
        std::shared_ptr<run::Result>& own;
        ~Handed() {
            if (own) sh.reported = std::move(own);
        }
    } handed{sh, own};
    try {
        result = sr.analysis->run();
    } catch (const Interrupted&) {
        // Before the report: nothing of this site is written, not even the
        // trace still waiting to go out; the sites before it stay done.
        progress.end();
        throw StoppedRun{stopped(o.several ? " before the report of " + report::terminal_text(o.log_dir) +
                                                 "; nothing of it was written, the sites before it are done"
                                           : std::string(" before the report; nothing was written"))};
    } catch (...) {
        sh.to_out.flush_quietly();
        progress.end();
        std::fprintf(stderr, "quarnel: %s%s\n", tag.c_str(), describe_current_exception().c_str());
        return 3;
    }
    // From here on a stop signal waits: the report is in the file, and what
    // goes with it (the trace's end, the warnings, the JSON) follows it.
    sh.to_out.flush();
    warn_unverified(result.fleet, tag);

    if (result.fleet.aps.empty())
        std::fprintf(stderr, "quarnel: %sno AP log found under %s\n", tag.c_str(),
                     report::terminal_text(o.log_dir).c_str());

    // An output file that cannot be written now is the run's status once
    // the rest is done: the report is in the summary file, and the record
    // and the other outputs still follow it.
    bool output_failed = false;
    if (o.json) {
        // A large site's document is made on the report's threads too.
        std::vector<std::string> json = report::run_json_pieces(result.fleet, result.rows, result.summary_file, &sh.crew);
        if (o.several) {
            // The whole run's document is written once every site is done.
            sh.json_documents.push_back(std::move(json));
        } else {
            int err = 0;
            if (json_to_stdout ? !write_pieces(STDOUT_FILENO, json, err) : !sh.json_file.commit(json, err)) {
                std::fprintf(stderr, "quarnel: --json %s: cannot be written (%s); the report was written\n",
                             report::terminal_text(o.json_path).c_str(), std::strerror(err));
                output_failed = true;
            }
        }
    }
    if (sh.to_out.error() != 0 && !sh.trace_error_said) {
        sh.trace_error_said = true;
        std::fprintf(stderr, "quarnel: %sOSError: [Errno %d] %s\n", tag.c_str(), sh.to_out.error(),
                     std::strerror(sh.to_out.error()));
        return 3;
    }
    if (stop_signal() != 0)
        throw StoppedRun{stopped(o.several ? " once the report of " + report::terminal_text(o.log_dir) +
                                                 " was complete (not recorded); the sites before it are done"
                                           : std::string(" once the report was complete"))};
    const int status = result.records != 0                                   ? 1
                       : result.fleet.aps.empty()                            ? kNoLogFound
                       : any_unverified(result.fleet) || warnings.incomplete() ? 4
                                                                               : 0;
    std::int64_t run_id = 0;
    int recorded = store ? record_run(*store, result, o, status, &run_id) : status;
    if (output_failed && recorded != kNotRecorded) recorded = kOutputNotWritten;
    // The live page reads the trend and the changes back over the run's own
    // connection, the recorder's writer being done with it by now.
    int ended = o.html_path.empty()
                    ? recorded
                    : write_page(sh.page_file, result, o, store ? store->store.get() : nullptr, run_id, recorded);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began);
    if (o.several) {
        report::SiteMetrics m = site_metrics(result.fleet, site.folder);
        m.exit_status = ended;
        m.duration_ns = took.count();
        sh.metrics.push_back(std::move(m));
    } else {
        ended = sh.run_files.write(result.fleet, o, *run_options.summary_folder, ended, took.count(), &sh.crew);
    }
    if (!o.quiet && !o.trace) print_short_result(json_to_stdout ? STDERR_FILENO : STDOUT_FILENO, result, ended);
    return ended;
}

// The pieces of the whole run's document with several sites: {"sites":
// [...]} holding each completed site's document as its own run writes it,
// in the order the sites were given, and {"failed": [...]} the sites that
// ended without a report, with their statuses.
std::vector<std::string> sites_document(Shared& sh) {
    std::vector<std::string> out;
    out.emplace_back("{\"sites\": [");
    for (std::size_t k = 0; k < sh.json_documents.size(); ++k) {
        out.emplace_back(k == 0 ? "\n" : ",\n");
        for (std::string& piece : sh.json_documents[k]) {
            out.push_back(std::move(piece));
        }
        // Each document ends in a line feed of its own: taken back, so that
        // the list reads as one.
        while (!out.back().empty() && out.back().back() == '\n') out.back().pop_back();
    }
    std::string tail = sh.json_documents.empty() ? "],\n \"failed\": [" : "\n],\n \"failed\": [";
    bool first = true;
    for (const auto& [log_dir, status] : sh.failed) {
        tail += first ? "\n  " : ",\n  ";
        first = false;
        tail += "{\"log_dir\": ";
        report::append_json_string(tail, log_dir);
        tail += ", \"exit_status\": " + std::to_string(status) + "}";
    }
    tail += first ? "]}\n" : "\n ]}\n";
    out.push_back(std::move(tail));
    return out;
}

// The sites, looked at before any of them runs: each must be a directory,
// named once, its summary file writable.  A site given twice (the same
// directory by another path too) is run once.  Two sites with the same own
// name would share a summary file under --summary-dir, a site in the run
// store and a series in the metrics: refused (2) before anything runs.
// Returns 0, or 2 when the run must not start.
int look_at_sites(const AnalyseRequest& o, std::vector<Site>& sites) {
    std::optional<std::string> summary_dir;
    if (!o.summary_dir.empty()) summary_dir = o.summary_dir;
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const std::string& dir : o.log_dirs) {
        Site s;
        s.log_dir = dir;
        if (o.several) s.tag = "[" + report::terminal_text(dir) + "] ";
        // A mistyped path must not read as "all is well".
        if (!is_directory(dir, o.several ? s.tag.c_str() : "")) {
            if (!o.several) return 2;
            s.refused = 2;
            sites.push_back(std::move(s));
            continue;
        }
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) {
            const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
                std::fprintf(stderr, "quarnel: %sgiven before (the same directory); run once\n", s.tag.c_str());
                continue;
            }
            seen.push_back(id);
        }
        s.folder = folder_name(dir);
        sites.push_back(std::move(s));
    }
    if (o.several) {
        for (std::size_t a = 0; a < sites.size(); ++a) {
            if (sites[a].refused) continue;
            for (std::size_t b = a + 1; b < sites.size(); ++b) {
                if (sites[b].refused || sites[b].folder != sites[a].folder) continue;
                std::fprintf(stderr,
                             "quarnel: %s and %s: two sites named '%s'; a site's summary file, record and metrics "
                             "are named after it: run them apart; nothing was run\n",
                             report::terminal_text(sites[a].log_dir).c_str(),
                             report::terminal_text(sites[b].log_dir).c_str(),
                             report::terminal_text(sites[a].folder).c_str());
                return 2;
            }
        }
    }
    if (!o.summary_dir.empty() && !is_directory(o.summary_dir, "--summary-dir ")) return 2;
    // The summary file's place is checked first of all: a read-only share
    // of logs would otherwise fail only once the whole site was analysed.
    for (Site& s : sites) {
        if (s.refused) continue;
        const std::string path = report::summary_path(s.log_dir, s.folder, summary_dir);
        if (int err = 0; !summary_writable(path, err)) {
            std::fprintf(stderr, "quarnel: %ssummary file %s: cannot be written (%s); %s\n", s.tag.c_str(),
                         report::terminal_text(path).c_str(), std::strerror(err),
                         o.several ? "this site is not run" : "nothing was run");
            if (!o.several) return 2;
            s.refused = 2;
        }
    }
    return 0;
}

// The line that ends a run of several sites' short result.
void print_sites_line(int fd, const std::vector<Site>& sites, const Shared& sh, int status) {
    std::string text = "sites: " + std::to_string(sites.size()) + " given, " + std::to_string(sh.metrics.size()) +
                       " reported, " + std::to_string(sh.failed.size()) + " without a report\n";
    text += "exit status " + std::to_string(status) + ": " + std::string(status_meaning(status)) + "\n";
    int err = 0;
    try {
        write_out(fd, text, err);
    } catch (const Interrupted&) {
    }
}

}  // namespace

int analyse(AnalyseRequest o) {
    const std::size_t in_flight = bytes_in_flight(o.jobs, o.max_log_size);
    // One job reads one log at a time whatever its size, so its heap may
    // keep the room of the largest: that is what the read needs anyway, and
    // a large log then costs no fresh mapping.
    keep_log_buffers_on_the_heap(o.jobs, o.jobs <= 1 ? o.max_log_size : in_flight);
    memory::grow_heap_in_large_pages();
    // With several sites, each site's records reuse the large pages of a
    // site before it instead of faulting in fresh ones: 64 MiB kept at most,
    // the records of a site of some tens of thousands of APs, whatever the
    // number of sites.
    if (o.several) memory::keep_spare_slabs(std::size_t{64} << 20);
    std::vector<Site> sites;
    if (look_at_sites(o, sites) != 0) return 2;
    const bool any_runs = std::any_of(sites.begin(), sites.end(), [](const Site& s) { return s.refused == 0; });
    if (!any_runs) return 2;  // each site's line said why

    // Its files not committed are removed again when it goes, whatever
    // ends the run.
    Shared sh(o);
    // The database is opened and checked before anything else is: a run
    // that could not be recorded never starts.
    if (!o.db_path.empty()) {
        o.site_tag.clear();
        if (!(sh.store = open_run_store(o))) return 2;
        // Each site's run is durable at its own commit; the database file is
        // made whole without its log once, as the store closes.
        if (o.several) sh.store->store->record_several();
    }
    // The JSON document's temporary file is made now, beside its target, as
    // the page's is.
    const bool json_to_stdout = o.json && o.json_path == "-";
    if (o.json && !json_to_stdout && !sh.json_file.open(o.json_path)) {
        std::fprintf(stderr, "quarnel: --json %s: cannot be written (%s)\n", report::terminal_text(o.json_path).c_str(),
                     std::strerror(errno));
        return 2;
    }
    // The page's temporary file is made now, beside the page: a directory
    // that cannot take it stops the run before anything is written.
    if (!o.html_path.empty() && !sh.page_file.open(o.html_path)) {
        say_page_not_written(o.html_path, errno, "; nothing was run");
        sh.abandon();
        return 2;
    }
    if (!sh.run_files.open(o)) {
        sh.abandon();
        return 2;
    }

    sh.sites = &sites;
    int status = 0;
    bool first_run = true;
    auto next_after = [&](std::size_t k) -> const Site* {
        while (++k < sites.size())
            if (!sites[k].refused) return &sites[k];
        return nullptr;
    };
    if (o.several && o.jobs > 1)
        if (const Site* first = next_after(static_cast<std::size_t>(-1))) sh.ahead.list(first->log_dir);
    for (std::size_t k = 0; k < sites.size(); ++k) {
        const Site& site = sites[k];
        if (site.refused) {
            status = most_severe(status, site.refused);
            sh.failed.emplace_back(site.log_dir, site.refused);
            continue;
        }
        if (!first_run) stop_at_once_again();
        first_run = false;
        int ended;
        try {
            ended = run_site(o, site, sh);
        } catch (const StoppedRun& s) {
            sh.abandon();
            return s.status;
        }
        if (!o.several) {
            if (sh.store) keep_until_exit(std::move(sh.store));
            return ended;
        }
        if (ended == 3) sh.failed.emplace_back(site.log_dir, ended);
        status = most_severe(status, ended);
    }
    // With several sites, the files that hold the whole run, once the last
    // site is done: the JSON document, then the metrics.
    const int out_fd = json_to_stdout ? STDERR_FILENO : STDOUT_FILENO;
    if (o.json) {
        const std::vector<std::string> json = sites_document(sh);
        int err = 0;
        if (json_to_stdout ? !write_pieces(STDOUT_FILENO, json, err) : !sh.json_file.commit(json, err)) {
            std::fprintf(stderr, "quarnel: --json %s: cannot be written (%s); the reports were written\n",
                         report::terminal_text(o.json_path).c_str(), std::strerror(err));
            status = most_severe(status, kOutputNotWritten);
        }
    }
    if (!sh.run_files.write_metrics(sh.metrics, o)) status = most_severe(status, kOutputNotWritten);
    if (sh.store) keep_until_exit(std::move(sh.store));
    if (!o.quiet && !o.trace) print_sites_line(out_fd, sites, sh, status);
    if (stop_signal() != 0) return stopped(" once the last site's report was complete");
    return status;
}

}  // namespace quarnel::command
