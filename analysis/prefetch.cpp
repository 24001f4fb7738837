#include "analysis/prefetch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <type_traits>

#include "analysis/extraction.hpp"
#include "sys/errors.hpp"
#include "sys/system.hpp"
#include "memory/address_room.hpp"
#include "threads/standing_crew.hpp"

namespace quarnel::analysis {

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
class Pool final : public Prefetch {
public:
    Pool(const RunOptions& options, Observer& observer, ApList& aps)
        : options_(options), observer_(observer), aps_(aps) {
        if (options.max_bytes_in_flight != 0) {
            limits_.admit = [this](std::size_t bytes) { admit(bytes); };
            budget_ = options.max_bytes_in_flight;
        }
        if (options.others_on_caller) {
            limits_.regular_only = true;
            limits_.unopened_unless_regular = true;
        }
        // Address space set aside while the workers start, and given back
        // once they have: under a limit on it, the last thread that fits
        // would otherwise take the room the run's own logs and records
        // need, and the run would go on with its workers only to fail.
        // The readers are the caller's when it keeps them for several runs
        // (a command analysing many sites), else this run's own.
        if (options.readers == nullptr) own_readers_ = std::make_unique<threads::StandingCrew>();
        workers_ = options.readers ? options.readers : own_readers_.get();
        if (workers_->started() == 0) {
            constexpr std::size_t kRunRoom = std::size_t{8} << 20;
            memory::AddressRoom room(kRunRoom);
            // A system short of threads or memory starts fewer workers; the
            // run goes on with those that did start.
            workers_->start(options.jobs);
        }
        started_ = workers_->started();
        start_error_ = workers_->start_error();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() override {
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
        if (served_) workers_->finish();
    }

    // The next AP logs in walk order, handed over a few dozen at a time:
    // two short locks, and at most one wake-up, for all of them.
    void add(std::vector<const FoundFile*>& files) override {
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

    std::size_t handed() const noexcept override { return added_ + pending_.size(); }

    void listed() override {
        {
            std::lock_guard lock(mutex_);
            listed_ = true;
            total_ = added_ + pending_.size();
        }
        work_.notify_all();
    }

    // The workers are handed this run's work with its first logs, not
    // before: kept across runs, they would otherwise wake only to wait
    // again for the listing, once each a site.
    void serve_once() {
        if (served_ || started_ == 0) return;
        served_ = true;
        workers_->serve([this](unsigned) { work(); });
    }

    // Log i, as its worker left it: its record is built in place, in the
    // chunk that `aps` takes over as the storage of its next records when i
    // starts one.  Linking it (link) makes the record the fleet's.
    Taken take(std::size_t i, FoundFile&, ApList& aps) override {
        // The blocks change only on this thread (see add), so looking one
        // up here needs no lock.
        assert(i < added_ && "a log is taken once it is in its block");
        Item* item = &at(i);
        while (!item->ready.load(std::memory_order_acquire) && observer_.on_caller_waiting()) {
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
            // The caller may be asked to stop while a worker still reads: it
            // looks again every few milliseconds, without the lock, which the
            // workers need meanwhile.
            while (!awaited->ready.load()) {
                ready_.wait_for(lock, std::chrono::milliseconds(20));
                if (awaited->ready.load()) break;
                lock.unlock();
                const bool stop = observer_.on_caller_should_stop();
                lock.lock();
                if (stop) {
                    waiting_for_.store(kNobody);
                    throw Interrupted();
                }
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
            if (!item->error) observer_.on_worker_judged(i, *record);
        }
        return Taken{record, item->error, item->identity_done};
    }

    void link(std::size_t i, ApList& aps) override {
        assert(at(i).ready.load() && !at(i).taken && "a record is linked once, after its worker made it");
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
        serve_once();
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
        assert(claimed_ <= added_ && "the workers claim only logs already added");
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
            assert(in_flight_ >= t_admitted && "a log gives back what it was admitted with");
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
                assert(n <= unclaimed() && claimed_ + n <= added_ && "no log is claimed before it is added");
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
                if (!item->error) observer_.on_worker_judged(index, *record);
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
    Observer& observer_;
    ApList& aps_;
    AnalysedAp* slab_ = nullptr;
    std::size_t slab_chunks_ = 0, slab_left_ = 0;
    extract::ReadLimits limits_ = options_.read;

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
    // Last, so that the workers are gone before anything they use.
    std::unique_ptr<threads::StandingCrew> own_readers_;
    threads::StandingCrew* workers_ = nullptr;
    bool served_ = false;  // the workers run this pool's work (only this thread sets it)
};

thread_local std::size_t Pool::t_index = 0;
thread_local std::size_t Pool::t_admitted = 0;

}  // namespace

std::unique_ptr<Prefetch> Prefetch::start(const RunOptions& options, Observer& observer, ApList& aps) {
    return std::make_unique<Pool>(options, observer, aps);
}

}  // namespace quarnel::analysis
