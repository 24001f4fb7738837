#include "analysis/driver.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

#include "analysis/listing_ahead.hpp"
#include "analysis/log_feed.hpp"
#include "analysis/prefetch.hpp"
#include "analysis/walk.hpp"
#include "sys/errors.hpp"

namespace quarnel::analysis {

namespace {

// ".log" in any case.  Folding ASCII letters is enough: no other character
// lower-cases to ".", "l", "o" or "g", and undecodable bytes stay as they are.
bool ends_with_log_any_case(std::string_view name) {
    if (name.size() < kLogSuffix.size()) return false;
    std::string_view tail = name.substr(name.size() - kLogSuffix.size());
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (lower(tail[i]) != kLogSuffix[i]) return false;
    return true;
}

}  // namespace

bool is_ap_log(std::string_view fn) { return !fn.starts_with(kSummaryPrefix) && ends_with_log_any_case(fn); }

// What a run's reading is while it goes on: its fleet, the listing made
// ahead of it and the readers, which go first.
struct Begun {
    AnalysedFleet fleet;
    // Its events are told when the run's turn comes; its files are the
    // fleet's by then, and its directories' descriptors, which the readers
    // open the logs in, stay with it.
    std::unique_ptr<Listing> listing;
    std::unique_ptr<Prefetch> prefetch;
};

void EndBegun::operator()(Begun* begun) const noexcept { delete begun; }

namespace {

void know_the_directory(RunInfo& run, const std::string& log_dir) {
    run.absolute_dir = absolute_path(log_dir);
    run.dir_exists = path_exists(log_dir);
}

}  // namespace

BegunReading begin_reading(const std::string& log_dir, Observer& observer, const RunOptions& options,
                           std::unique_ptr<Listing>& listed) {
    if (options.jobs <= 1 || !listed) return nullptr;
    BegunReading begun(new Begun);
    AnalysedFleet& fleet = begun->fleet;
    fleet.run.log_dir = log_dir;
    fleet.run.started = std::chrono::system_clock::now();
    know_the_directory(fleet.run, log_dir);
    observer.on_reading_begins(fleet.run);
    begun->prefetch = Prefetch::start(options, observer, fleet.aps);
    if (begun->prefetch->started() == 0) return nullptr;
    // Every log at once, in walk order, as collect hands a listing made
    // ahead over; the walk is over, so the readers end once all are read.
    begun->listing = std::move(listed);
    fleet.files = std::move(begun->listing->files);
    std::vector<const FoundFile*> found_logs;
    for (const FoundFile& f : fleet.files)
        if (is_ap_log(f.fn)) found_logs.push_back(&f);
    begun->prefetch->add(found_logs);
    begun->prefetch->listed();
    return begun;
}

AnalysedFleet collect(const std::string& log_dir, Observer& observer, const RunOptions& options, Listing* listed,
                      BegunReading begun) {
    KeepBuffers keep;  // one read buffer for every log this thread reads
    // Declared before the workers, so that it outlives their reads.
    DirHandles dirs;
    // A listing made ahead brings its own directories' descriptors, which
    // go with the walk's part of the run, as `dirs` does (a reading begun
    // ahead keeps them with its readers).
    std::unique_ptr<DirHandles> listed_dirs = listed && !begun ? std::move(listed->dirs) : nullptr;
    // The run's state, the readers in it going first: begun ahead, or here.
    const bool ahead = begun != nullptr;
    BegunReading state = ahead ? std::move(begun) : BegunReading(new Begun);
    AnalysedFleet& fleet = state->fleet;
    if (!ahead) {
        fleet.run.log_dir = log_dir;
        fleet.run.started = std::chrono::system_clock::now();
    }
    observer.on_caller_begun();
    if (!ahead) know_the_directory(fleet.run, log_dir);
    observer.on_caller_started(fleet.run);
    if (!ahead) observer.on_reading_begins(fleet.run);
    if (ahead) listed = state->listing.get();

    auto stop_here = [&] {
        if (observer.on_caller_should_stop()) throw Interrupted();
    };
    // With workers, the logs are read while the tree is still being listed;
    // what is observed, and in which order, is as in a run on one thread:
    // the whole listing first, then each log in walk order.
    std::unique_ptr<Prefetch>& prefetch = state->prefetch;
    unsigned workers = 0;
    int start_error = 0;
    auto start_workers = [&] {
        prefetch = Prefetch::start(options, observer, fleet.aps);
        workers = prefetch->started();
        start_error = prefetch->start_error();
        if (workers == 0) prefetch.reset();
    };
    if (ahead) {
        workers = prefetch->started();
        start_error = prefetch->start_error();
    } else if (options.jobs > 1) {
        start_workers();
    }
    // The logs go to the workers as the listing meets them, a few dozen at
    // a time, before their directory is listed whole: a site's one large
    // directory takes as long to list as a good share of its logs take to
    // read.  The walk's entries stay put, so the workers read from them.
    std::vector<const FoundFile*> found_logs;
    auto hand_over = [&] {
        if (prefetch) prefetch->add(found_logs);
    };
    // The AP logs in walk order, taken as the walk tells each file: the
    // directory's entries are not gone through again once it is done.
    std::vector<FoundFile*> logs;
    WalkHooks hooks;
    hooks.found = [&](const FoundFile& f) {
        observer.on_caller_found(f);
        stop_here();
        // The walk's own entry, which only this thread changes from now on.
        if (is_ap_log(f.fn)) logs.push_back(const_cast<FoundFile*>(&f));
    };
    hooks.unlisted = [&](const std::string& dir, int err) { observer.on_caller_unlisted(dir, err); };
    if (prefetch) {
        hooks.listing = [&](const FoundFile& f) {
            if (!prefetch || !is_ap_log(f.fn)) return;
            found_logs.push_back(&f);
            if (found_logs.size() >= Prefetch::kHandOver) hand_over();
        };
        hooks.listing_done = hand_over;
        hooks.withdrawn = [&](std::size_t first) {
            // A listing that breaks off, which hardly ever happens, takes its
            // logs back.  Those not handed over yet are simply dropped; if
            // any were, the workers start again from the logs that stand, as
            // none has been taken in walk order yet.
            found_logs.clear();
            if (!prefetch) return;
            std::size_t standing = 0;
            for (std::size_t i = 0; i < first; ++i) standing += is_ap_log(fleet.files[i].fn);
            if (prefetch->handed() == standing) return;
            prefetch.reset();  // the workers are gone, and their records
            observer.on_caller_unjudged(standing);
            start_workers();
            for (std::size_t i = 0; prefetch && i < first; ++i) {
                if (!is_ap_log(fleet.files[i].fn)) continue;
                found_logs.push_back(&fleet.files[i]);
                if (found_logs.size() >= Prefetch::kHandOver) hand_over();
            }
            hand_over();
        };
    }
    if (listed) {
        // Told as the walk would have told it; the logs go to the readers
        // in walk order, all at once (a reading begun ahead has them all).
        if (!ahead) fleet.files = std::move(listed->files);
        if (prefetch && !ahead) {
            for (const FoundFile& f : fleet.files)
                if (is_ap_log(f.fn)) found_logs.push_back(&f);
            hand_over();
        }
        for (const Listing::Event& e : listed->events) {
            if (e.found == Listing::kUnlisted)
                hooks.unlisted(e.dir, e.err);
            else
                hooks.found(fleet.files[e.found]);
        }
        if (listed->error) std::rethrow_exception(listed->error);
    } else {
        walk(log_dir, fleet.files, hooks, &dirs);
    }
    hand_over();
    if (prefetch && !ahead) prefetch->listed();
    // Said where a run that starts its workers after the walk would say it,
    // and only when there is more than one log to share out.
    if (options.jobs > 1 && logs.size() > 1 && workers < options.jobs)
        observer.on_caller_fewer_workers(workers, options.jobs, start_error);

    // The records come from the workers, or, with none, are read here as
    // each one's turn comes; the loop is the same.
    OneThreadFeed one_thread(options, observer);
    LogFeed& feed = prefetch ? static_cast<LogFeed&>(*prefetch) : one_thread;
    fleet.expect_aps(logs.size());
    AnalysedFleet::Claims claims(fleet);
    for (std::size_t i = 0; i < logs.size(); ++i) {
        stop_here();
        observer.on_caller_processing(*logs[i]);
        const auto index = static_cast<std::uint32_t>(fleet.aps.size());
        // Built in place: linked, not moved.
        const LogFeed::Taken x = feed.take(i, *logs[i], fleet.aps);
        if (x.error && !x.identity_done) std::rethrow_exception(x.error);
        observer.on_caller_identified(*x.ap);
        if (x.error) std::rethrow_exception(x.error);
        feed.link(i, fleet.aps);
        const AnalysedAp& ap = fleet.aps.back();
        claims.add(index);
        if (ap.verdict.recovery) fleet.recovery[*ap.verdict.recovery].push_back({ApRef::log, index});
        observer.on_caller_evaluated(ap);
        observer.on_caller_progress(i + 1, logs.size());
    }
    claims.flush();
    // The directories' descriptors close with the walk's part of the run.
    for (FoundFile& file : fleet.files) file.dir = -1;
    // The readers are done with the fleet, whose records they made.
    prefetch.reset();
    return std::move(fleet);
}

void add_enable_failed(AnalysedFleet& fleet, std::vector<EnableFailedAp> aps) {
    fleet.enable_failed = std::move(aps);
    for (std::size_t i = 0; i < fleet.enable_failed.size(); ++i) {
        const ApRef ref{ApRef::enable_mode, static_cast<std::uint32_t>(i)};
        fleet.claim_partition_info(ref);
        fleet.recovery[kEnableModeFailed].push_back(ref);
    }
}

}  // namespace quarnel::analysis
