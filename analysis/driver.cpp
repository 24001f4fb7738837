#include "analysis/driver.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "analysis/forms.hpp"
#include "analysis/walk.hpp"
#include "extract/errors.hpp"
#include "extract/extractors.hpp"

namespace quarnel::analysis {

namespace {

// ".log" in any case.  Folding ASCII letters is enough: no other character
// lower-cases to ".", "l", "o" or "g", and undecodable bytes stay as they are.
bool ends_with_log_any_case(std::string_view name) {
    if (name.size() < 4) return false;
    std::string_view tail = name.substr(name.size() - 4);
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return tail[0] == '.' && lower(tail[1]) == 'l' && lower(tail[2]) == 'o' && lower(tail[3]) == 'g';
}

}  // namespace

Extraction extract_evidence(const FoundFile& file) {
    Extraction out;
    Evidence& ev = out.ev;
    ev.fn = file.fn;
    ev.fp = file.fp;
    try {
        // Each extractor would read the file anew; the log is read once here
        // and the decoded text shared, which gives the same results for a
        // file that does not change meanwhile.  A read error is the first
        // extractor's.
        extract::Log log = in_frame("ap_hostname_from_run_header", [&] {
            return in_frame("_read_lines", [&] { return extract::read_log(file.fp); });
        });
        std::string_view text = log.text();

        auto hostname = extract::ap_hostname_from_run_header(text);
        ev.ap_name = (hostname && !hostname->empty()) ? *hostname : file.fn;
        if (auto model = extract::ap_model_from_log(text)) {
            out.model_found = true;
            ev.ap_model_sig = std::move(model->first);
            ev.ap_model_check = model->second;
        } else {
            ev.ap_model_sig = "UNKNOWN";
        }
        ev.ap_ip = extract::ap_ip_from_run_header(text);
        out.identity_done = true;

        ev.cnss = extract::cnssdaemon_log_present(text);
        ev.primary = extract::primary_version_check(text);
        ev.backup = extract::backup_version_check(text);
        if (auto boot = extract::current_boot_partition(text)) {
            ev.part = std::move(boot->first);
            ev.part1 = boot->second;
        }
        ev.integ_fail = extract::image_integrity_failed(text);
        if (auto p2 = in_frame("part2_mem_available_mb", [&] { return extract::part2_mem_available_mb(text); })) {
            ev.mem_mb = p2->first;
            ev.mem_low = p2->second;
        }
        if (auto p1 = in_frame("part1_mem_available_mb", [&] { return extract::part1_mem_available_mb(text); })) {
            ev.part1_mem_mb = p1->first;
            ev.part1_mem_low = p1->second;
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

namespace {

void trace_identity(const Extraction& x, TraceSink& trace) {
    const Evidence& ev = x.ev;
    trace.field("[PARSER] AP Name      : ", ev.ap_name);
    trace.field("[PARSER] AP Model     : ", x.model_found ? std::string_view(ev.ap_model_sig) : "None");
    trace.field("[PARSER] AP IP        : ", ev.ap_ip);
    trace.field("[PARSER] Model Allowed: ", flag_text(ev.ap_model_check));
}

// Extracts the selected logs on worker threads, a bounded window ahead of
// the consumer, so memory holds at most `jobs` logs whatever the site size.
class Prefetch {
public:
    Prefetch(const std::vector<const FoundFile*>& files, unsigned jobs)
        : files_(files), window_(std::size_t{jobs} * 8), results_(files.size()) {
        for (unsigned i = 0; i < jobs; ++i) workers_.emplace_back([this] { work(); });
    }
    Prefetch(const Prefetch&) = delete;
    Prefetch& operator=(const Prefetch&) = delete;
    ~Prefetch() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    Extraction take(std::size_t i) {
        std::unique_lock lock(mutex_);
        waiting_for_ = i;
        ready_.wait(lock, [&] { return results_[i].has_value(); });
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
            Extraction x = extract_evidence(*files_[i]);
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
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, ready_;
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    std::size_t next_ = 0, consumed_ = 0;
    std::size_t waiting_for_ = kNobody;
    unsigned idle_ = 0;
    bool stop_ = false;
};

}  // namespace

Fleet collect(const std::string& log_dir, TraceSink& trace, const RunOptions& options) {
    Fleet fleet;
    const std::string rule(80, '=');
    trace.line("");
    trace.line(rule);
    trace.line("TESSALY DEBUG START");
    trace.line(rule);
    trace.field("DEBUG: analyze_logs running on: ", absolute_path(log_dir));
    trace.field("DEBUG: Directory exists: ", flag_text(path_exists(log_dir)));
    trace.line("DEBUG: Files in directory (recursive):");

    // The whole tree is listed before the first log is read.
    std::vector<FoundFile> files = walk(log_dir, [&](const FoundFile& f) { trace.field("FOUND FILE: ", f.fp); });
    std::vector<const FoundFile*> logs;
    for (const FoundFile& file : files) {
        if (file.fn.starts_with("Status_check_results_")) continue;  // an earlier run's report
        if (!ends_with_log_any_case(file.fn)) continue;
        logs.push_back(&file);
    }

    std::optional<Prefetch> prefetch;
    if (options.jobs > 1 && logs.size() > 1) prefetch.emplace(logs, options.jobs);
    for (std::size_t i = 0; i < logs.size(); ++i) {
        trace.line("");
        trace.field("[PARSER] PROCESSING: ", logs[i]->fp);
        Extraction x = prefetch ? prefetch->take(i) : extract_evidence(*logs[i]);
        if (x.error && !x.identity_done) std::rethrow_exception(x.error);
        trace_identity(x, trace);
        if (x.error) std::rethrow_exception(x.error);
        evaluate(x.ev, fleet, trace);
        if (options.progress) options.progress(i + 1, logs.size());
    }
    return fleet;
}

void add_enable_failed(Fleet& fleet, const std::vector<EnableFailedAp>& aps) {
    long index = 0;
    for (const EnableFailedAp& ap : aps) {
        StatusRow row;
        row.cells[0] = ap.name;
        row.cells[1] = ap.model;
        row.cells[6] = "Unknown";
        if (ap.model_failed) row.unwritable_entry = index;
        fleet.status_rows.push_back(std::move(row));
        fleet.store_partition_info(ap.name, ap.ip, PartitionInfo{"Unknown", std::nullopt, std::nullopt,
                                                                 std::string(ENABLE_FAIL_MSG)});
        fleet.recovery[kEnableModeFailed].push_back({ap.name, ap.model, ap.ip, index++});
    }
}

}  // namespace quarnel::analysis
