// One run into the store: its row, one row per AP of the status table and
// the APs' evidence in compressed blocks.
//
// A site of 20,000 APs is 20,000 rows: each AP's row and evidence are made
// on the thread that read its log, and a block's evidence is compressed by
// the worker that completes the block, so the walk-order loop and the end of
// the run pay for little more than the engine's own writing.  Nothing is
// written until commit(), once the report is: one transaction, whole or
// not at all.
#include "store/recorder.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "analysis/walk.hpp"
#include "report/explanation.hpp"
#include "report/json.hpp"
#include "report/texts.hpp"
#include "store/evidence_blocks.hpp"
#include "store/utc_text.hpp"

namespace quarnel::store {

namespace {

using analysis::AnalysedAp;
using analysis::AnalysedFleet;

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

// One AP's row and evidence, until the row is written and the evidence
// packed into its block.
struct Slot {
    ApRecord rec;
    std::optional<std::string> evidence;
    bool set = false;
    bool counted = false;  // made by judged(), and so in its block's count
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
    // The evidence lines, when the run kept them (the command always does
    // with a store); none otherwise.
    s.evidence.reset();
    if (!ap.line_text.empty()) s.evidence = report::evidence_json(ap);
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
    s.evidence.reset();
    s.set = true;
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
    analysis::RunInfo run;
    std::size_t rows = 0;   // taken so far, entries included: the next row's place is `rows`
    bool complete = false;  // all_in() was called

    // The rows by place (row - 1), in blocks of kEvidencePerBlock made as
    // the places reach them: a block never moves once made, and a worker
    // writing its row touches no other's.  How many logs there are is not
    // known while the workers run (the walk is still listing).  A block's
    // evidence is packed by the worker that fills its last slot.
    static constexpr std::size_t kBlock = kEvidencePerBlock, kBlocks = std::size_t{1} << 16;
    struct Block {
        Slot slots[kBlock];
        std::atomic<std::size_t> filled{0};  // slots judged() has set
        std::optional<EvidenceBlock> packed;
    };
    std::unique_ptr<std::atomic<Block*>[]> blocks{new std::atomic<Block*>[kBlocks]()};

    explicit Impl(Store& s) : store(s) {}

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

    static EvidenceBlock pack(Block& b, std::size_t first_place, std::size_t count) {
        EvidenceBlock packed = pack_evidence_of(static_cast<std::int64_t>(first_place) + 1, count, [&](std::size_t k) {
            const std::optional<std::string>& t = b.slots[k].evidence;
            return t ? &*t : nullptr;
        });
        for (std::size_t k = 0; k < count; ++k) b.slots[k].evidence = std::nullopt;
        return packed;
    }

    void judged(std::size_t i, const AnalysedAp& ap) noexcept {
        try {
            Block* b = block_of(i, true);
            Slot& s = b->slots[i % kBlock];
            fill_log_row(s, run, ap, static_cast<std::int64_t>(i) + 1);
            s.counted = true;
            if (b->filled.fetch_add(1, std::memory_order_acq_rel) + 1 == kBlock)
                b->packed = pack(*b, i / kBlock * kBlock, kBlock);
        } catch (...) {
            // The main thread makes this row (and packs the block) instead.
        }
    }

    // No worker runs now: the blocks from `first` on are as if never judged.
    void unjudged(std::size_t first) noexcept {
        for (std::size_t b = first / kBlock; b < kBlocks; ++b) {
            Block* block = blocks[b].load(std::memory_order_acquire);
            if (block == nullptr) continue;
            for (std::size_t k = b == first / kBlock ? first % kBlock : 0; k < kBlock; ++k) {
                if (block->slots[k].counted) block->filled.fetch_sub(1, std::memory_order_relaxed);
                block->slots[k] = Slot();
            }
            block->packed.reset();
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

    RunData gather(RunRow&& row) {
        RunData data;
        data.run = std::move(row);
        data.aps.reserve(rows);
        bool any_evidence = false;
        for (std::size_t first = 0; first < rows; first += kBlock) {
            Block& b = *block_of(first, true);
            const std::size_t count = std::min(kBlock, rows - first);
            for (std::size_t k = 0; k < count; ++k) {
                data.aps.push_back(&b.slots[k].rec);
                any_evidence |= b.slots[k].evidence.has_value();
            }
            if (!b.packed || b.packed->aps != static_cast<std::int64_t>(count)) b.packed = pack(b, first, count);
            any_evidence |= b.packed->raw_bytes > static_cast<std::int64_t>(4 * count);
            data.evidence.push_back(std::move(*b.packed));
            b.packed.reset();
        }
        // A run that kept no evidence stores no blocks of nothing.
        if (!any_evidence) data.evidence.clear();
        return data;
    }
};

Recorder::Recorder(Store& store) : impl_(std::make_unique<Impl>(store)) {}

Recorder::~Recorder() = default;

void Recorder::on_caller_started(const analysis::RunInfo& run) { impl_->run = run; }

void Recorder::on_caller_evaluated(const AnalysedAp& ap) {
    if (!impl_->complete) impl_->evaluated(ap);
}

void Recorder::on_worker_judged(std::size_t i, const AnalysedAp& ap) noexcept { impl_->judged(i, ap); }
void Recorder::on_caller_unjudged(std::size_t first) noexcept { impl_->unjudged(first); }

void Recorder::all_in(const AnalysedFleet& fleet) { impl_->add_entries(fleet); }

std::int64_t Recorder::commit(const AnalysedFleet& fleet, const RunOutcome& outcome) {
    Impl& r = *impl_;
    r.add_entries(fleet);
    RunData data = r.gather(run_row(fleet, outcome));
    return r.store.record(data);
}

}  // namespace quarnel::store
