#include "analysis/driver.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>

#include "analysis/evaluate.hpp"
#include "analysis/facts_stream.hpp"
#include "analysis/walk.hpp"
#include "extract/errors.hpp"
#include "extract/extractors.hpp"
#include "extract/markers.hpp"
#include "extract/reader.hpp"
#include "extract/system.hpp"
#include "extract/text.hpp"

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
        if (lines) line += quarnel::text::count_line_feeds(text.data() + counted_to, off - counted_to);
        counted_to = off;
        facts.where[order[k]] = Position{off, line};
    }
}

// The ten extractors over one text, each starting at its marker's first
// place as the scan found it.
void read_facts_at(std::string_view text, const extract::FirstMarkers& first, Facts& facts, bool& identity_done,
                   bool line_numbers) {
    std::array<std::size_t, kFactCount> at;
    at.fill(std::string_view::npos);
    auto slot = [&](Fact f) { return &at[static_cast<std::size_t>(f)]; };
    facts.hostname = extract::ap_hostname_from_run_header(text, first, slot(Fact::hostname));
    facts.model = extract::ap_model_from_log(text, first, slot(Fact::model));
    facts.ip = extract::ap_ip_from_run_header(text, first, slot(Fact::ip));
    identity_done = true;

    facts.cnss = extract::cnssdaemon_log_present(text, first, slot(Fact::cnss));
    facts.primary = extract::primary_version_check(text, first, slot(Fact::primary_image));
    facts.backup = extract::backup_version_check(text, first, slot(Fact::backup_image));
    facts.boot = extract::current_boot_partition(text, first, slot(Fact::boot_partition));
    facts.integrity_failed = extract::image_integrity_failed(text, first, slot(Fact::integrity));
    try {
        facts.part2_free = within(Op::part2_free, [&] { return extract::part2_mem_available_mb(text, first, slot(Fact::part2_free)); });
        facts.part1_free = within(Op::part1_free, [&] { return extract::part1_mem_available_mb(text, first, slot(Fact::part1_free)); });
    } catch (...) {
        // A number that cannot be read ends the analysis; whoever explains
        // the log still learns where everything read so far stood.
        locate(text, at, facts, line_numbers);
        throw;
    }
    locate(text, at, facts, line_numbers);
}

// What a thread keeps from one log to the next: the read buffer, a few
// pieces large unless a log kept a long stretch pending.  Worker threads keep
// one of up to kKept bytes (a larger one goes back after its log, so that
// idle workers hold no more than that); the thread that runs a whole
// analysis keeps its buffer, whatever its size, until the analysis ends.
struct Kept {
    static constexpr std::size_t kKept = 8 * 1024 * 1024;
    extract::ReadBuffer buffer;
    bool busy = false;
};
thread_local Kept t_kept;
thread_local unsigned t_keep_all = 0;  // open KeepBuffers scopes

// While one lives, the calling thread keeps its read buffer from log to log,
// whatever its size; the outermost one gives it back when it ends, so a host
// process holds no log memory once the analysis is over.
class KeepBuffers {
public:
    KeepBuffers() noexcept { ++t_keep_all; }
    KeepBuffers(const KeepBuffers&) = delete;
    KeepBuffers& operator=(const KeepBuffers&) = delete;
    ~KeepBuffers() {
        if (--t_keep_all == 0 && !t_kept.busy) t_kept.buffer.release();
    }
};

}  // namespace

bool is_ap_log(std::string_view fn) { return !fn.starts_with(kSummaryPrefix) && ends_with_log_any_case(fn); }

void read_facts(std::string_view text, Facts& facts, bool& identity_done, bool line_numbers) {
    read_facts_at(text, extract::first_markers(text), facts, identity_done, line_numbers);
}

Extraction extract_evidence(const FoundFile& file, const extract::ReadLimits& limits, bool line_numbers,
                            bool keep_lines) {
    return extract_evidence(FoundFile(file), limits, line_numbers, keep_lines);
}

Extraction extract_evidence(FoundFile&& file, const extract::ReadLimits& limits, bool line_numbers, bool keep_lines) {
    Extraction out;
    out.ap.file = std::move(file);
    extract_into(out.ap, out.error, out.identity_done, limits, line_numbers, keep_lines);
    return out;
}

void extract_into(AnalysedAp& ap, std::exception_ptr& error, bool& identity_done, const extract::ReadLimits& limits,
                  bool line_numbers, bool keep_lines) noexcept {
    const std::string& path = ap.file.fp;
    // The thread's buffer, unless it is in use further up this same thread
    // (a host's signal handler, run while a read waited, that started an
    // analysis of its own): then one for this log alone.
    Kept own;
    Kept& kept = t_kept.busy ? own : t_kept;
    kept.busy = true;
    struct Done {
        Kept& k;
        ~Done() {
            k.busy = false;
            if (t_keep_all == 0 && k.buffer.capacity() > Kept::kKept) k.buffer.release();
        }
    } done{kept};
    try {
        // Each extractor would read the file anew; the log is read once here,
        // a piece at a time, and every extractor reads its facts from the
        // pieces as they pass (see facts_stream.hpp), which gives the same
        // results for a file that does not change meanwhile.  A read error
        // is the first extractor's.
        FactStream facts(line_numbers, keep_lines);
        extract::Log log = within(Op::hostname, [&] {
            return within(Op::read_log, [&] {
                return extract::read_log(path, limits, kept.buffer, facts,
                                         {ap.file.listed_regular, ap.file.dir, ap.file.fn.c_str()});
            });
        });
        facts.finish(ap.facts, identity_done);
        ap.verdict = judge(ap.facts);
        ap.key_hash = partition_key_hash(ap.name(), ap.ip());
        if (keep_lines) ap.line_text = facts.take_line_texts();
        ap.file.size = log.file_size();
        ap.file.mtime_ns = log.mtime_ns();
    } catch (...) {
        error = std::current_exception();
    }
    ap.file.dir = -1;  // the walk's, for the open alone: the record outlives it
}

namespace {

// Extracts the AP logs on worker threads while the consumer takes them in
// walk order.  The workers start with the walk: each directory's logs are
// handed over as soon as it is listed, so reading starts while the tree is
// still being listed.  Work is claimed a batch at a time and the consumer is
// woken only when it waits for the very log a worker has just finished, so
// a site of many small logs costs no wake-up per log.  Memory holds at most
// `jobs` logs at once (and, with a byte bound, no more bytes of log than
// that): a log's text is gone once it is extracted, and what is kept of it
// is the AP's record, which the fleet keeps anyway.
class Prefetch {
public:
    // The records are made in storage that `aps` holds (see ApList).
    Prefetch(const RunOptions& options, ApList& aps) : options_(options), aps_(aps) {
        if (options.max_bytes_in_flight != 0) {
            limits_.admit = [this](std::size_t bytes) { admit(bytes); };
            budget_ = options.max_bytes_in_flight;
        }
        if (options.others_on_caller) {
            limits_.regular_only = true;
            limits_.unopened_unless_regular = true;
        }
        workers_.reserve(options.jobs);
        // The workers start with the host's signals held back, and keep them so.
        sys::SignalsHeldBack held;
        // Address space set aside while the workers start, and given back
        // once they have: under a limit on it, the last thread that fits
        // would otherwise take the room the run's own logs and records
        // need, and the run would go on with its workers only to fail.
        constexpr std::size_t kRunRoom = std::size_t{8} << 20;
        void* room = ::mmap(nullptr, kRunRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        struct GiveBack {
            void* at;
            ~GiveBack() {
                if (at != MAP_FAILED) ::munmap(at, kRunRoom);
            }
        } give_back{room};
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
        work_.notify_all();
        {
            std::lock_guard lock(budget_mutex_);
            budget_stop_ = true;
        }
        room_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    unsigned started() const noexcept { return static_cast<unsigned>(workers_.size()); }
    int start_error() const noexcept { return start_error_; }

    // Logs handed over at once while the tree is listed.
    static constexpr std::size_t kHandOver = 64;

    // The next AP logs in walk order, handed over a few dozen at a time:
    // two short locks, and at most one wake-up, for all of them.
    void add(std::vector<const FoundFile*>& files) {
        if (files.empty()) return;
        if (window_ != 0) {
            // With a bound on the logs read ahead, the logs past it wait as
            // names only, not as room for their records.
            for (const FoundFile* f : files) pending_.push_back(f);
            files.clear();
            return top_up();
        }
        if (files.size() > kHandOver) {
            // In groups of at most kHandOver, for the room below.
            std::vector<const FoundFile*> rest(files.begin() + kHandOver, files.end());
            files.resize(kHandOver);
            add(files);
            add(rest);
            return;
        }
        // Only this thread changes the blocks (here and in link, never at
        // once), and the workers look only at logs already added: the
        // blocks are made, and the logs entered in them, outside the lock,
        // which the workers that claim logs meanwhile do not wait for.  A
        // log goes in as the walk's own entry, which stays put: the worker
        // that reads it copies its names into the record, beside the
        // reading.
        const std::size_t end = added_ + files.size();
        std::array<std::unique_ptr<Block>, kHandOver / kBlock + 1> fresh;
        std::size_t made = 0;
        for (std::size_t have = (first_block_ + blocks_.size()) * kBlock; have < end; have += kBlock)
            fresh[made++] = new_block();
        if (made > 0) {
            std::lock_guard lock(mutex_);
            for (std::size_t k = 0; k < made; ++k) blocks_.push_back(std::move(fresh[k]));
        }
        for (std::size_t k = 0; k < files.size(); ++k) at(added_ + k).source = files[k];
        files.clear();
        added(end);
    }

    // How many logs have been added, or wait to be.
    std::size_t handed() const noexcept { return added_ + pending_.size(); }

    // The walk is over: every log has been added, or waits to be.
    void listed() {
        {
            std::lock_guard lock(mutex_);
            listed_ = true;
            total_ = added_ + pending_.size();
        }
        work_.notify_all();
    }

    // Log i, as its worker left it: its record is built in place, in the
    // chunk that `aps` takes over as the storage of its next records when i
    // starts one.  Linking it (link) makes the record the fleet's.
    struct Taken {
        AnalysedAp* ap;
        const std::exception_ptr& error;
        bool identity_done;
    };
    Taken take(std::size_t i, ApList& aps) {
        // The blocks change only on this thread (see add), so looking one
        // up here needs no lock.
        Item* item = &at(i);
        if (options_.while_waiting)
            while (!item->ready.load(std::memory_order_acquire) && options_.while_waiting()) {
            }
        if (!item->ready.load(std::memory_order_acquire)) {
            // A wait like a system call's: the host's other work goes on
            // meanwhile.
            sys::Blocking outside;
            std::unique_lock lock(mutex_);
            // Woken for a later log of the same batch, which its worker
            // reads after this one: the logs between are ready then too, and
            // a worker that keeps just ahead of this thread wakes it once
            // every few logs instead of once a log (a wake-up costs the
            // worker about as much as reading a small log).
            std::size_t until = i;
            if (i < claimed_) until = std::min(i + kWakeEvery, item->batch_end) - 1;
            Item* const awaited = &at(until);
            waiting_for_.store(until);
            if (starved_ && i >= claimed_) {
                // The log is not even claimed: the workers wait for more
                // room than there is yet.
                starved_ = false;
                work_.notify_all();
            }
            if (options_.stop) {
                // The caller may be asked to stop while a worker still reads:
                // it looks again every few milliseconds, without the lock,
                // which the workers need meanwhile.
                while (!awaited->ready.load()) {
                    ready_.wait_for(lock, std::chrono::milliseconds(20));
                    if (awaited->ready.load()) break;
                    lock.unlock();
                    const bool stop = options_.stop();
                    lock.lock();
                    if (stop) {
                        waiting_for_.store(kNobody);
                        throw Interrupted();
                    }
                }
            } else {
                ready_.wait(lock, [&] { return awaited->ready.load(); });
            }
            waiting_for_.store(kNobody);
        }
        if (window_ != 0) make_room(i + 1);
        AnalysedAp* const records = blocks_[i / kBlock - first_block_]->records;
        if (i % kBlock == 0) aps.adopt(records);
        AnalysedAp* record = records + i % kBlock;
        if (item->handed_back) {
            // Not a regular file: read here, as a run on one thread reads it.
            FoundFile file = std::move(record->file);
            record->~AnalysedAp();
            ::new (static_cast<void*>(record)) AnalysedAp();
            record->file = std::move(file);
            item->handed_back = false;
            item->error = nullptr;
            item->identity_done = false;
            extract_into(*record, item->error, item->identity_done, options_.read, options_.line_numbers,
                         options_.keep_lines);
            if (!item->error && options_.judged) options_.judged(i, *record);
        }
        return Taken{record, item->error, item->identity_done};
    }

    // Log i, taken, is the fleet's: `aps` holds its record from now on.
    void link(std::size_t i, ApList& aps) {
        at(i).taken = true;
        aps.link();
        if ((i + 1) % kBlock == 0) {
            // What the fleet now holds is dropped here, a block at a time:
            // the consumer never looks back, and no worker holds a log it
            // has published.  The records stay, in the fleet's chunk.
            std::unique_ptr<Block> done;
            {
                std::lock_guard lock(mutex_);
                done = std::move(blocks_.front());
                blocks_.pop_front();
                ++first_block_;
            }
        }
    }

private:
    static constexpr std::size_t kBlock = 16;
    static_assert(kBlock == ApList::kChunk, "a block's records are one chunk of the fleet's");
    static_assert(std::is_nothrow_default_constructible_v<AnalysedAp>, "a worker makes a record before it reads");
    struct Item {
        const FoundFile* source = nullptr;  // the walk's entry
        // What the extractors' run on the log ended with (see Extraction).
        std::exception_ptr error;
        std::atomic<bool> ready{false};  // its record is made
        bool identity_done = false;
        bool handed_back = false;  // left unopened for the calling thread
        bool taken = false;        // linked: the fleet owns its record
        // Once claimed: the end of the batch it was claimed in, whose logs
        // its worker reads in order (set under the lock).
        std::size_t batch_end = 0;
    };
    // kBlock logs.  Their records are made in place by the workers, in a
    // chunk of one of the fleet's slabs, untouched until then: the pages of
    // a large site's records are first touched, and faulted in, by the
    // workers, beside their reading, not by the thread that lists the tree.
    // The consumer hands the chunk to the fleet (adopt) and links the
    // records one by one, never moving one.
    struct Block {
        std::array<Item, kBlock> items;
        AnalysedAp* records = nullptr;  // in a slab of the fleet's
        explicit Block(AnalysedAp* storage) : records(storage) {}
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block() {
            // Those not linked: the fleet, which holds their storage, goes
            // after the workers do (see collect).
            for (std::size_t k = 0; k < kBlock; ++k)
                if (items[k].ready.load() && !items[k].taken) records[k].~AnalysedAp();
        }
    };
    // The next block's storage, from the fleet's slabs, a few dozen blocks'
    // worth at a time (in large pages, as many as one holds).
    static constexpr std::size_t kSlabChunks = 64;
    std::unique_ptr<Block> new_block() {
        if (slab_left_ == 0) {
            slab_chunks_ = options_.large_pages ? ApList::chunks_in_a_large_page() : kSlabChunks;
            slab_ = aps_.new_slab(slab_chunks_, options_.large_pages);
            slab_left_ = slab_chunks_;
        }
        auto block = std::make_unique<Block>(slab_ + (slab_chunks_ - slab_left_) * kBlock);
        --slab_left_;
        return block;
    }

    // Whether a worker left the log to the calling thread: it is refused as
    // not regular, which with the module's limits only such a log is.
    bool left_unopened(const std::exception_ptr& error) const {
        if (!options_.others_on_caller || !error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const Refused& e) {
            return e.why == Refused::Why::not_regular;
        } catch (...) {
            return false;
        }
    }

    // The logs up to `end` are in their blocks.
    void added(std::size_t end) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            added_ = end;
            wake = idle_ > 0;
        }
        // One worker: the one that claims work wakes the next while there
        // is work left, so a batch costs one wake-up, not a herd of them
        // that all wait on this lock.
        if (wake) work_.notify_one();
    }

    // With a bound on the logs read ahead: the logs waiting as names go into
    // blocks, a block at a time, up to a block past the bound.
    void top_up() {
        const std::size_t most = taken_.load() + window_ + kBlock;
        if (pending_.empty() || added_ + kBlock > most) return;
        std::size_t end = added_;
        while (!pending_.empty() && end < most) {
            if (end == (first_block_ + blocks_.size()) * kBlock) {
                auto fresh = new_block();
                std::lock_guard lock(mutex_);
                blocks_.push_back(std::move(fresh));
            }
            const std::size_t stop = std::min(most, (end / kBlock + 1) * kBlock);
            for (; end < stop && !pending_.empty(); ++end) {
                at(end).source = pending_.front();
                pending_.pop_front();
            }
        }
        added(end);
    }

    // With a bound on the logs read ahead: the consumer has taken `taken`
    // logs, which makes room for as many more; workers that ran out of room
    // are woken once there is a batch's worth, not for each log.
    void make_room(std::size_t taken) {
        taken_.store(taken);
        top_up();
        if (!starved_.load()) return;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (starved_ && (room() >= kRoomWake || (listed_ && claim_end() == total_))) {
                starved_ = false;
                wake = idle_ > 0;
            }
        }
        if (wake) work_.notify_all();
    }
    // Under the lock: the end of what the workers may claim, and the room
    // left before it.
    std::size_t claim_end() const {
        return window_ == 0 ? added_ : std::min(added_, taken_.load() + window_);
    }
    std::size_t room() const { return claim_end() > claimed_ ? claim_end() - claimed_ : 0; }

    // A worker that claims work wakes another while this many are left.
    static constexpr std::size_t kWakeAt = 4;
    // The consumer, waiting, is woken once this many logs of a batch are
    // ready, or its last is (see take).
    static constexpr std::size_t kWakeEvery = 16;
    static constexpr std::size_t kBatchMost = 32;

    // Waits until `bytes` more fit in the byte bound, or nothing else is
    // being read; among the waiting workers the earliest log goes first, as
    // the consumer needs it first.
    void admit(std::size_t bytes) {
        const std::size_t mine = t_index;
        std::unique_lock lock(budget_mutex_);
        auto fits = [&] { return in_flight_ == 0 || in_flight_ + bytes <= budget_; };
        if (waiting_.empty() && fits()) {
            in_flight_ += bytes;
            t_admitted = bytes;
            return;
        }
        waiting_.insert(mine);
        room_.wait(lock, [&] { return budget_stop_ || (fits() && mine == *waiting_.begin()); });
        waiting_.erase(mine);
        if (budget_stop_) {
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
            std::lock_guard lock(budget_mutex_);
            in_flight_ -= t_admitted;
            waiters = !waiting_.empty();
        }
        t_admitted = 0;
        if (waiters) room_.notify_all();
    }

    void work() {
        // A worker allocates nothing of its own: a shortage of memory shows
        // in the logs it reads, as their error, never as a lost thread.
        std::array<Item*, kBatchMost> batch;
        std::array<Block*, kBatchMost> blocks;
        std::size_t first = 0, count = 0;
        for (;;) {
            count = 0;
            {
                std::unique_lock lock(mutex_);
                auto unclaimed = [&] { return room(); };
                ++idle_;
                // Done once the walk is over and every log is claimed; with
                // a bound on logs read ahead, the rest wait their turn.
                while (!(stop_ || unclaimed() > 0 || (listed_ && claimed_ == total_))) {
                    if (claimed_ < added_) starved_ = true;
                    work_.wait(lock);
                }
                --idle_;
                if (stop_ || unclaimed() == 0) return;
                // A share of what is there, so that the others find work
                // too, and small enough that the consumer, which takes the
                // logs in order, is not kept waiting behind a long batch.
                const std::size_t share = unclaimed() / workers_wanted() + 1;
                const std::size_t n = std::min({unclaimed(), share, kBatchMost});
                first = claimed_;
                for (; count < n; ++count, ++claimed_) {
                    batch[count] = &at(claimed_);
                    batch[count]->batch_end = first + n;
                    blocks[count] = blocks_[claimed_ / kBlock - first_block_].get();
                }
                if (idle_ > 0 && unclaimed() >= kWakeAt) work_.notify_one();
            }
            for (std::size_t k = 0; k < count; ++k) {
                Item* item = batch[k];
                const std::size_t index = first + k;
                if (stopping()) return;
                t_index = index;
                // The record is built where the fleet will keep it.
                AnalysedAp* record = ::new (static_cast<void*>(blocks[k]->records + index % kBlock)) AnalysedAp();
                try {
                    record->file = *item->source;
                } catch (...) {
                    // As on one thread, where the names are copied first.
                    item->error = std::current_exception();
                }
                if (!item->error)
                    extract_into(*record, item->error, item->identity_done, limits_, options_.line_numbers,
                                 options_.keep_lines);
                release();  // the log's buffer is gone with the extraction done
                item->handed_back = left_unopened(item->error);
                // The caller's per-AP work, here beside the reading; before
                // the AP is published, so the consumer sees what it did.
                if (!item->error && options_.judged) options_.judged(index, *record);
                item->ready.store(true);
                // Seen together with the consumer's own store and load, in
                // this order: one of the two sees the other's.
                if (waiting_for_.load() == index) {
                    { std::lock_guard lock(mutex_); }
                    ready_.notify_one();
                }
            }
        }
    }

    bool stopping() const noexcept { return stop_.load(std::memory_order_relaxed); }
    std::size_t workers_wanted() const noexcept { return std::max<std::size_t>(1, options_.jobs); }

    const RunOptions& options_;
    ApList& aps_;
    AnalysedAp* slab_ = nullptr;
    std::size_t slab_chunks_ = 0, slab_left_ = 0;
    extract::ReadLimits limits_ = options_.read;
    std::vector<std::thread> workers_;
    int start_error_ = 0;

    // The logs from the consumer's next on, by walk index, in blocks of
    // kBlock: one allocation for a block's logs, and the items stay put as
    // blocks come and go, so a worker works on its batch outside the lock.
    Item& at(std::size_t i) { return blocks_[i / kBlock - first_block_]->items[i % kBlock]; }
    std::mutex mutex_;
    std::condition_variable work_, ready_;
    std::deque<std::unique_ptr<Block>> blocks_;
    std::size_t first_block_ = 0, added_ = 0, claimed_ = 0;
    // Once the walk is over, how many logs there are.
    std::size_t total_ = 0;
    // The bound on logs read ahead (0 for none), the logs the consumer has
    // taken, whether a worker waits for room, and the logs past the bound,
    // waiting as names (only the consumer's thread touches those).
    const std::size_t window_ = options_.read_ahead;
    std::deque<const FoundFile*> pending_;
    std::atomic<std::size_t> taken_{0};
    std::atomic<bool> starved_{false};
    static constexpr std::size_t kRoomWake = kBatchMost;
    unsigned idle_ = 0;
    bool listed_ = false;
    std::atomic<bool> stop_{false};
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    std::atomic<std::size_t> waiting_for_{kNobody};

    // The byte bound: bytes of the logs being read, and the logs waiting
    // for room (by index).
    std::mutex budget_mutex_;
    std::condition_variable room_;
    std::size_t budget_ = 0, in_flight_ = 0;
    std::set<std::size_t> waiting_;
    bool budget_stop_ = false;
    // The log a worker reads, and the bytes it was admitted with.
    static thread_local std::size_t t_index;
    static thread_local std::size_t t_admitted;
};

thread_local std::size_t Prefetch::t_index = 0;
thread_local std::size_t Prefetch::t_admitted = 0;

}  // namespace

AnalysedFleet collect(const std::string& log_dir, Observer& observer, const RunOptions& options) {
    KeepBuffers keep;  // one read buffer for every log this thread reads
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
    // With workers, the logs are read while the tree is still being listed;
    // what is observed, and in which order, is as in a run on one thread:
    // the whole listing first, then each log in walk order.
    // Declared before the workers, so that it outlives their reads.
    DirHandles dirs;
    std::optional<Prefetch> prefetch;
    unsigned workers = 0;
    int start_error = 0;
    auto start_workers = [&] {
        prefetch.emplace(options, fleet.aps);
        workers = prefetch->started();
        start_error = prefetch->start_error();
        if (workers == 0) prefetch.reset();
    };
    if (options.jobs > 1) start_workers();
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
        observer.found(f);
        stop_here();
        // The walk's own entry, which only this thread changes from now on.
        if (is_ap_log(f.fn)) logs.push_back(const_cast<FoundFile*>(&f));
    };
    hooks.unlisted = [&](const std::string& dir, int err) { observer.unlisted(dir, err); };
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
            if (options.unjudged) options.unjudged(standing);
            start_workers();
            for (std::size_t i = 0; prefetch && i < first; ++i) {
                if (!is_ap_log(fleet.files[i].fn)) continue;
                found_logs.push_back(&fleet.files[i]);
                if (found_logs.size() >= Prefetch::kHandOver) hand_over();
            }
            hand_over();
        };
    }
    walk(log_dir, fleet.files, hooks, &dirs);
    hand_over();
    if (prefetch) prefetch->listed();
    // Said where a run that starts its workers after the walk would say it,
    // and only when there is more than one log to share out.
    if (options.jobs > 1 && logs.size() > 1 && workers < options.jobs)
        observer.fewer_workers(workers, options.jobs, start_error);

    fleet.expect_aps(logs.size());
    AnalysedFleet::Claims claims(fleet);
    for (std::size_t i = 0; i < logs.size(); ++i) {
        stop_here();
        observer.processing(*logs[i]);
        const auto index = static_cast<std::uint32_t>(fleet.aps.size());
        if (prefetch) {
            // Built in place by its worker: linked, not moved.
            const Prefetch::Taken x = prefetch->take(i, fleet.aps);
            if (x.error && !x.identity_done) std::rethrow_exception(x.error);
            observer.identified(*x.ap);
            if (x.error) std::rethrow_exception(x.error);
            prefetch->link(i, fleet.aps);
        } else {
            // Built in its place in the fleet, with the walk's names, which
            // nothing reads once the trace has named the log: neither moved
            // nor copied on the way.
            AnalysedAp* record = ::new (static_cast<void*>(fleet.aps.room())) AnalysedAp();
            struct Unlinked {
                AnalysedAp* record;
                ~Unlinked() {
                    if (record) record->~AnalysedAp();
                }
            } unlinked{record};
            record->file = std::move(*logs[i]);
            std::exception_ptr error;
            bool identity_done = false;
            extract_into(*record, error, identity_done, options.read, options.line_numbers, options.keep_lines);
            if (!error && options.judged) options.judged(i, *record);
            if (error && !identity_done) std::rethrow_exception(error);
            observer.identified(*record);
            if (error) std::rethrow_exception(error);
            unlinked.record = nullptr;
            fleet.aps.link();
        }
        const AnalysedAp& ap = fleet.aps.back();
        claims.add(index);
        if (ap.verdict.recovery) fleet.recovery[*ap.verdict.recovery].push_back({ApRef::log, index});
        observer.evaluated(ap);
        if (options.progress) options.progress(i + 1, logs.size());
    }
    claims.flush();
    // The directories' descriptors close with the walk's part of the run.
    for (FoundFile& file : fleet.files) file.dir = -1;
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
