// One run into the store: its row, one row per AP of the status table and
// the APs' evidence in compressed blocks.
//
// A site of 20,000 APs is 20,000 rows: each AP's row is made on the thread
// that read its log, so the walk-order loop pays next to nothing for it.
// The evidence is made and compressed later, by helper threads while the
// engine writes the AP rows that go before it: the workers are the run's
// busiest threads, every core taken, while the engine's writing leaves all
// but one idle (compressing on the workers measured 7 to 10 ms more of a
// 20,000-AP run, hidden behind the rows' 35 ms when done beside them).  The
// texts are still the fleet's, kept for the run's outputs.  Nothing is
// written until commit(), once the report is: one transaction, whole or
// not at all.
#include "store/recorder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "analysis/walk.hpp"
#include "report/explanation.hpp"
#include "report/json.hpp"
#include "report/parallel.hpp"
#include "report/texts.hpp"
#include "store/evidence_blocks.hpp"
#include "store/utc_text.hpp"

namespace quarnel::store {

namespace {

using analysis::AnalysedAp;
using analysis::AnalysedFleet;

// Helpers beside the engine: enough to make a site's blocks within the time
// the engine takes for the rows before them (a block's evidence made and
// compressed is about 3 ms of one thread, its 1,024 rows about 1.8 ms of the
// engine, whose thread makes what is left when it gets there).  Each more
// helper is one more compression context and heap to fault in and tear down
// at the exit: four measured no faster than two, and 13 MB larger.
constexpr unsigned kPackers = 2;

// The walk's paths start with LOG_DIR as given; stored absolute, they name
// the file whatever directory a query runs in.  The directory's absolute
// form is known already, so no AP costs a look at the working directory.
std::string absolute_log_path(const analysis::RunInfo& run, const std::string& fp) {
    const std::string& given = run.log_dir;
    if (given.empty() || fp.compare(0, given.size(), given) != 0) return analysis::absolute_path(fp);
    std::string_view rel = std::string_view(fp).substr(given.size());
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    else if (given.back() != '/') return analysis::absolute_path(fp);
    return analysis::join_path(run.absolute_dir, rel);
}

std::optional<bool> second(const auto& reading) {
    if (!reading) return std::nullopt;
    return reading->second;
}

// One AP's row, until it is written.
struct Slot {
    ApRecord rec;
    bool set = false;
};

void fill_log_row(Slot& s, const analysis::RunInfo& run, const AnalysedAp& ap, std::int64_t row) {
    const analysis::Facts& f = ap.facts;
    ApRecord& r = s.rec;
    r = ApRecord();
    r.row = row;
    r.name = ap.name();
    r.ip = ap.ip();
    if (f.model) r.model = f.model->first;
    if (ap.verdict.recovery) r.procedure = static_cast<int>(*ap.verdict.recovery);
    for (const analysis::FailureCode& c : ap.verdict.failures) {
        if (&c != ap.verdict.failures.begin()) r.failures += ',';
        r.failures += report::code_name(c.code);
    }
    ap.verdict.unverified.for_each([&](analysis::Fact fact) {
        if (!r.unverified.empty()) r.unverified += ',';
        r.unverified += report::fact_key(fact);
    });
    r.hostname = f.hostname;
    r.model_covered = second(f.model);
    r.cnss = f.cnss;
    r.primary_image = f.primary.image;
    r.primary_buggy = f.primary.buggy;
    r.backup_image = f.backup.image;
    r.backup_buggy = f.backup.buggy;
    if (f.boot) r.boot_partition = f.boot->first;
    r.boot_is_part1 = second(f.boot);
    r.integrity_failed = f.integrity_failed;
    if (f.part2_free) r.part2_free_mb = f.part2_free->first;
    r.part2_low = second(f.part2_free);
    if (f.part1_free) r.part1_free_mb = f.part1_free->first;
    r.part1_low = second(f.part1_free);
    r.file = absolute_log_path(run, ap.file.fp);
    if (ap.file.size >= 0) r.file_size = ap.file.size;
    if (ap.file.mtime_ns >= 0) {
        r.file_mtime.emplace();
        append_utc_text(*r.file_mtime, ap.file.mtime_ns, 9);
    }
    s.set = true;
}

// The facts stay absent: no log was read for such an AP.
void fill_entry_row(Slot& s, const analysis::EnableFailedAp& ap, std::int64_t row) {
    s.rec = ApRecord();
    s.rec.row = row;
    s.rec.name = ap.name;
    s.rec.ip = ap.ip;
    s.rec.model = ap.model;
    s.rec.procedure = static_cast<int>(analysis::kEnableModeFailed);
    s.set = true;
}

// The block of rows [first, first + count) (places from 0): each log's
// evidence lines as evidence_json gives them, when the run kept them (the
// command always does with a store); none for an enable-mode entry.
EvidenceBlock evidence_block(const AnalysedFleet& fleet, std::size_t first, std::size_t count) {
    std::string raw;
    raw.reserve(count * 640);
    for (std::size_t i = first; i < first + count; ++i) {
        if (i < fleet.aps.size() && !fleet.aps[i].line_text.empty()) {
            const std::string text = report::evidence_json(fleet.aps[i]);
            detail::append_entry(raw, &text);
        } else {
            detail::append_entry(raw, nullptr);
        }
    }
    return detail::compress_block(static_cast<std::int64_t>(first) + 1, count, raw);
}

RunRow run_row(const AnalysedFleet& fleet, const RunOutcome& outcome) {
    RunRow v;
    const auto started_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(fleet.run.started.time_since_epoch()).count();
    append_utc_text(v.started_utc, started_ns, 6);
    v.banner_local = outcome.banner_time;
    v.site = outcome.site;
    v.host = outcome.host;
    v.site_dir = fleet.run.absolute_dir;
    v.tool_version = outcome.tool_version;
    v.options += '[';
    for (std::size_t i = 0; i < outcome.arguments.size(); ++i) {
        if (i > 0) v.options += ", ";
        report::append_json_string(v.options, outcome.arguments[i]);
    }
    v.options += ']';
    v.summary_file = outcome.summary_file;
    v.exit_status = outcome.exit_status;
    std::int64_t unverified = 0, exposed = static_cast<std::int64_t>(fleet.enable_failed.size());
    for (const AnalysedAp& ap : fleet.aps) {
        unverified += !ap.verdict.unverified.empty();
        exposed += ap.verdict.recovery.has_value();
    }
    v.aps = static_cast<std::int64_t>(fleet.aps.size() + fleet.enable_failed.size());
    v.exposed = exposed;
    v.unverified = unverified;
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i)
        v.per_procedure[i] = static_cast<std::int64_t>(fleet.recovery[i].size());
    return v;
}

}  // namespace

struct Recorder::Impl {
    Store& store;
    // The threads that make the evidence blocks beside the engine.
    report::Crew packers;
    analysis::RunInfo run;
    std::size_t rows = 0;   // taken so far, entries included: the next row's place is `rows`
    bool complete = false;  // all_in() was called

    // The rows by place (row - 1), in blocks of kEvidencePerBlock made as
    // the places reach them: a block never moves once made, and a worker
    // writing its row touches no other's.  How many logs there are is not
    // known while the workers run (the walk is still listing).
    static constexpr std::size_t kBlock = kEvidencePerBlock, kBlocks = std::size_t{1} << 16;
    struct Block {
        Slot slots[kBlock];
    };
    std::unique_ptr<std::atomic<Block*>[]> blocks{new std::atomic<Block*>[kBlocks]()};

    Impl(Store& s, unsigned threads) : store(s), packers(std::clamp(threads, 1u, kPackers + 1)) {}

    ~Impl() {
        for (std::size_t b = 0; b < kBlocks; ++b) delete blocks[b].load(std::memory_order_relaxed);
    }

    Block* block_of(std::size_t i, bool make) {
        const std::size_t b = i / kBlock;
        if (b >= kBlocks) throw StoreError(StoreError::other, "cannot take a run of so many APs");
        Block* block = blocks[b].load(std::memory_order_acquire);
        if (block == nullptr && make) {
            auto fresh = std::make_unique<Block>();
            if (blocks[b].compare_exchange_strong(block, fresh.get(), std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
                block = fresh.release();
        }
        return block;
    }

    Slot& slot(std::size_t i) { return block_of(i, true)->slots[i % kBlock]; }

    void judged(std::size_t i, const AnalysedAp& ap) noexcept {
        try {
            fill_log_row(slot(i), run, ap, static_cast<std::int64_t>(i) + 1);
        } catch (...) {
            // The main thread makes this row instead.
        }
    }

    // No worker runs now: the blocks from `first` on are as if never judged.
    void unjudged(std::size_t first) noexcept {
        for (std::size_t b = first / kBlock; b < kBlocks; ++b) {
            Block* block = blocks[b].load(std::memory_order_acquire);
            if (block == nullptr) continue;
            for (std::size_t k = b == first / kBlock ? first % kBlock : 0; k < kBlock; ++k) block->slots[k] = Slot();
        }
    }

    void evaluated(const AnalysedAp& ap) {
        const std::size_t i = rows++;
        Slot& s = slot(i);
        // Place i's row was made before the walk-order loop took log i.
        if (!s.set) fill_log_row(s, run, ap, static_cast<std::int64_t>(i) + 1);
    }

    void add_entries(const AnalysedFleet& fleet) {
        if (complete) return;
        // Observed or not, the rows are the fleet's, in status table order.
        if (rows == 0)
            for (const AnalysedAp& ap : fleet.aps) {
                fill_log_row(slot(rows), fleet.run, ap, static_cast<std::int64_t>(rows) + 1);
                ++rows;
            }
        for (const analysis::EnableFailedAp& ap : fleet.enable_failed) {
            fill_entry_row(slot(rows), ap, static_cast<std::int64_t>(rows) + 1);
            ++rows;
        }
        complete = true;
    }

    RunData gather(const AnalysedFleet& fleet, RunRow&& row) {
        RunData data;
        data.run = std::move(row);
        data.aps.reserve(rows);
        for (std::size_t first = 0; first < rows; first += kBlock) {
            Block& b = *block_of(first, true);
            const std::size_t count = std::min(kBlock, rows - first);
            for (std::size_t k = 0; k < count; ++k) data.aps.push_back(&b.slots[k].rec);
        }
        // A run that kept no evidence stores no blocks of nothing.
        bool any_evidence = false;
        for (const AnalysedAp& ap : fleet.aps)
            if (!ap.line_text.empty()) {
                any_evidence = true;
                break;
            }
        if (any_evidence) {
            const std::size_t n = (rows + kBlock - 1) / kBlock, all = rows;
            data.evidence = EvidenceBlocks::later(n, [&fleet, all](std::size_t k) {
                return evidence_block(fleet, k * kBlock, std::min(kBlock, all - k * kBlock));
            });
        }
        return data;
    }

    // The engine writes on this thread while the packers make the blocks.
    std::int64_t record(RunData& data) {
        const std::size_t tasks = data.evidence.pending() ? packers.size() : 1;
        std::int64_t id = 0;
        packers.run(tasks, [&](std::size_t k) {
            if (k > 0) return data.evidence.help();
            try {
                id = store.record(data);
            } catch (...) {
                data.evidence.give_up();
                throw;
            }
        });
        return id;
    }
};

Recorder::Recorder(Store& store, unsigned threads) : impl_(std::make_unique<Impl>(store, threads)) {}

Recorder::~Recorder() = default;

void Recorder::on_reading_begins(const analysis::RunInfo& run) { impl_->run = run; }

void Recorder::on_caller_evaluated(const AnalysedAp& ap) {
    if (!impl_->complete) impl_->evaluated(ap);
}

void Recorder::on_worker_judged(std::size_t i, const AnalysedAp& ap) noexcept { impl_->judged(i, ap); }
void Recorder::on_caller_unjudged(std::size_t first) noexcept { impl_->unjudged(first); }

void Recorder::all_in(const AnalysedFleet& fleet) { impl_->add_entries(fleet); }

std::int64_t Recorder::commit(const AnalysedFleet& fleet, const RunOutcome& outcome) {
    Impl& r = *impl_;
    r.add_entries(fleet);
    RunData data = r.gather(fleet, run_row(fleet, outcome));
    return r.record(data);
}

}  // namespace quarnel::store
