#include "analysis/driver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "analysis/evaluate.hpp"
#include "analysis/walk.hpp"
#include "extract/errors.hpp"
#include "extract/extractors.hpp"
#include "extract/reader.hpp"
#include "extract/system.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Line feeds in p[0..n): sixteen bytes a step, the log being in cache
// already from its decoding.
std::size_t count_line_feeds(const char* p, std::size_t n) {
    std::size_t count = 0, i = 0;
#if defined(__SSE2__)
    // Each matching byte adds one to its lane (the compare gives -1); lanes
    // are summed before any can overflow, at most 255 steps apart.
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        __m128i lanes = zero;
        std::size_t steps = std::min<std::size_t>((n - i) / 16, 255);
        for (std::size_t k = 0; k < steps; ++k, i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, nl));
        }
        __m128i sums = _mm_sad_epu8(lanes, zero);
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

// Turns the extractors' marker offsets into positions.  One forward count of
// line feeds, up to the last marker only, serves all ten.
void locate(std::string_view text, const std::array<std::size_t, kFactCount>& offsets, Facts& facts, bool lines) {
    std::array<std::size_t, kFactCount> order;
    std::size_t n = 0;
    for (std::size_t i = 0; i < kFactCount; ++i)
        if (offsets[i] != std::string_view::npos) order[n++] = i;
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n),
              [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
    std::size_t counted_to = 0, line = lines ? 1 : 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t off = offsets[order[k]];
        if (lines) line += count_line_feeds(text.data() + counted_to, off - counted_to);
        counted_to = off;
        facts.where[order[k]] = Position{off, line};
    }
}

}  // namespace

bool is_ap_log(std::string_view fn) { return !fn.starts_with(kSummaryPrefix) && ends_with_log_any_case(fn); }

void read_facts(std::string_view text, Facts& facts, bool& identity_done, bool line_numbers) {
    std::array<std::size_t, kFactCount> at;
    at.fill(std::string_view::npos);
    auto slot = [&](Fact f) { return &at[static_cast<std::size_t>(f)]; };
    facts.hostname = extract::ap_hostname_from_run_header(text, slot(Fact::hostname));
    facts.model = extract::ap_model_from_log(text, slot(Fact::model));
    facts.ip = extract::ap_ip_from_run_header(text, slot(Fact::ip));
    identity_done = true;

    facts.cnss = extract::cnssdaemon_log_present(text, slot(Fact::cnss));
    facts.primary = extract::primary_version_check(text, slot(Fact::primary_image));
    facts.backup = extract::backup_version_check(text, slot(Fact::backup_image));
    facts.boot = extract::current_boot_partition(text, slot(Fact::boot_partition));
    facts.integrity_failed = extract::image_integrity_failed(text, slot(Fact::integrity));
    try {
        facts.part2_free = within(Op::part2_free, [&] { return extract::part2_mem_available_mb(text, slot(Fact::part2_free)); });
        facts.part1_free = within(Op::part1_free, [&] { return extract::part1_mem_available_mb(text, slot(Fact::part1_free)); });
    } catch (...) {
        // A number that cannot be read ends the analysis; whoever explains
        // the log still learns where everything read so far stood.
        locate(text, at, facts, line_numbers);
        throw;
    }
    locate(text, at, facts, line_numbers);
}

Extraction extract_evidence(const FoundFile& file, const extract::ReadLimits& limits, bool line_numbers) {
    Extraction out;
    out.ap.file = file;
    try {
        // Each extractor would read the file anew; the log is read once here
        // and the decoded text shared, which gives the same results for a
        // file that does not change meanwhile.  A read error is the first
        // extractor's.
        extract::Log log = within(Op::hostname, [&] { return within(Op::read_log, [&] { return extract::read_log(file.fp, limits); }); });
        read_facts(log.text(), out.ap.facts, out.identity_done, line_numbers);
        out.ap.verdict = judge(out.ap.facts);
        out.ap.file.size = log.file_size();
        out.ap.file.mtime_ns = log.mtime_ns();
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

namespace {

// Extracts the selected logs on worker threads, a bounded window ahead of
// the consumer, so memory holds at most `jobs` logs whatever the site size
// (and, with a byte bound, no more bytes of log than that).
class Prefetch {
public:
    Prefetch(const std::vector<const FoundFile*>& files, const RunOptions& options)
        : files_(files), window_(std::size_t{options.jobs} * 8), results_(files.size()), options_(options) {
        if (options.max_bytes_in_flight != 0) {
            limits_.admit = [this](std::size_t bytes) { admit(bytes); };
            budget_ = options.max_bytes_in_flight;
        }
        workers_.reserve(options.jobs);
        // The workers start with the host's signals held back, and keep them so.
        sys::SignalsHeldBack held;
        for (unsigned i = 0; i < options.jobs; ++i) {
            // A system short of threads or memory starts fewer workers; the
            // run goes on with those that did start.
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                start_error_ = e.code().value();
                break;
            } catch (const std::bad_alloc&) {
                start_error_ = ENOMEM;
                break;
            }
        }
    }
    Prefetch(const Prefetch&) = delete;
    Prefetch& operator=(const Prefetch&) = delete;
    ~Prefetch() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        room_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    unsigned started() const noexcept { return static_cast<unsigned>(workers_.size()); }
    int start_error() const noexcept { return start_error_; }

    Extraction take(std::size_t i) {
        std::unique_lock lock(mutex_);
        waiting_for_ = i;
        if (options_.stop) {
            // The caller may be asked to stop while a worker still reads:
            // it looks again every few milliseconds.
            while (!results_[i].has_value()) {
                ready_.wait_for(lock, std::chrono::milliseconds(20));
                if (!results_[i].has_value() && options_.stop()) {
                    waiting_for_ = kNobody;
                    throw Interrupted();
                }
            }
        } else {
            ready_.wait(lock, [&] { return results_[i].has_value(); });
        }
        waiting_for_ = kNobody;
        Extraction x = std::move(*results_[i]);
        results_[i].reset();
        consumed_ = i + 1;
        // Workers only ever wait for room in the window: wake one when there
        // is room again, not all of them on every log.
        bool wake = idle_ > 0;
        lock.unlock();
        if (wake) wake_.notify_one();
        return x;
    }

private:
    // Waits until `bytes` more fit in the byte bound, or nothing else is
    // being read; among the waiting workers the earliest log goes first, as
    // the consumer needs it first.
    void admit(std::size_t bytes) {
        const std::size_t mine = t_index;
        std::unique_lock lock(mutex_);
        waiting_.insert(mine);
        room_.wait(lock, [&] {
            return stop_ || ((in_flight_ == 0 || in_flight_ + bytes <= budget_) && mine == *waiting_.begin());
        });
        waiting_.erase(mine);
        if (stop_) {
            room_.notify_all();
            throw Interrupted();  // the run is over: no one takes this log
        }
        in_flight_ += bytes;
        t_admitted = bytes;
        // The next earliest may fit beside this one.
        if (!waiting_.empty()) room_.notify_all();
    }

    void release() {
        if (t_admitted == 0) return;
        bool waiters;
        {
            std::lock_guard lock(mutex_);
            in_flight_ -= t_admitted;
            waiters = !waiting_.empty();
        }
        t_admitted = 0;
        if (waiters) room_.notify_all();
    }

    void work() {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                wake_.wait(lock, [&] { return stop_ || next_ >= files_.size() || next_ < consumed_ + window_; });
                --idle_;
                if (stop_ || next_ >= files_.size()) return;
                i = next_++;
                if (idle_ > 0 && next_ < consumed_ + window_) wake_.notify_one();
            }
            t_index = i;
            Extraction x = extract_evidence(*files_[i], limits_, options_.line_numbers);
            release();  // the log's buffer is gone with the extraction done
            if (!x.error && options_.judged) options_.judged(i, files_.size(), x.ap);
            bool wanted;
            {
                std::lock_guard lock(mutex_);
                results_[i] = std::move(x);
                wanted = waiting_for_ == i;
            }
            if (wanted) ready_.notify_one();
        }
    }

    const std::vector<const FoundFile*>& files_;
    const std::size_t window_;
    std::vector<std::optional<Extraction>> results_;
    const RunOptions& options_;
    extract::ReadLimits limits_ = options_.read;
    std::vector<std::thread> workers_;
    int start_error_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_, ready_, room_;
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    std::size_t next_ = 0, consumed_ = 0;
    std::size_t waiting_for_ = kNobody;
    unsigned idle_ = 0;
    bool stop_ = false;
    // The byte bound: bytes of the logs being read, and the logs waiting
    // for room (by index).
    std::size_t budget_ = 0, in_flight_ = 0;
    std::set<std::size_t> waiting_;
    // The log a worker reads, and the bytes it was admitted with.
    static thread_local std::size_t t_index;
    static thread_local std::size_t t_admitted;
};

thread_local std::size_t Prefetch::t_index = 0;
thread_local std::size_t Prefetch::t_admitted = 0;

}  // namespace

AnalysedFleet collect(const std::string& log_dir, Observer& observer, const RunOptions& options) {
    AnalysedFleet fleet;
    fleet.run.log_dir = log_dir;
    fleet.run.started = std::chrono::system_clock::now();
    observer.begun();
    fleet.run.absolute_dir = absolute_path(log_dir);
    fleet.run.dir_exists = path_exists(log_dir);
    observer.started(fleet.run);

    auto stop_here = [&] {
        if (options.stop && options.stop()) throw Interrupted();
    };
    // The whole tree is listed before the first log is read.
    fleet.files = walk(
        log_dir,
        [&](const FoundFile& f) {
            observer.found(f);
            stop_here();
        },
        [&](const std::string& dir, int err) { observer.unlisted(dir, err); });
    std::vector<const FoundFile*> logs;
    for (const FoundFile& file : fleet.files)
        if (is_ap_log(file.fn)) logs.push_back(&file);

    std::optional<Prefetch> prefetch;
    if (options.jobs > 1 && logs.size() > 1) {
        prefetch.emplace(logs, options);
        if (prefetch->started() < options.jobs)
            observer.fewer_workers(prefetch->started(), options.jobs, prefetch->start_error());
        if (prefetch->started() == 0) prefetch.reset();
    }
    fleet.aps.reserve(logs.size());
    for (std::size_t i = 0; i < logs.size(); ++i) {
        stop_here();
        observer.processing(*logs[i]);
        Extraction x;
        if (prefetch) {
            x = prefetch->take(i);
        } else {
            x = extract_evidence(*logs[i], options.read, options.line_numbers);
            if (!x.error && options.judged) options.judged(i, logs.size(), x.ap);
        }
        if (x.error && !x.identity_done) std::rethrow_exception(x.error);
        observer.identified(x.ap);
        if (x.error) std::rethrow_exception(x.error);

        const ApRef ref{ApRef::log, static_cast<std::uint32_t>(fleet.aps.size())};
        fleet.aps.push_back(std::move(x.ap));
        const AnalysedAp& ap = fleet.aps.back();
        fleet.claim_partition_info(ref);
        if (ap.verdict.recovery) fleet.recovery[*ap.verdict.recovery].push_back(ref);
        observer.evaluated(ap);
        if (options.progress) options.progress(i + 1, logs.size());
    }
    return fleet;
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
