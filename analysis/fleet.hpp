// The product of one fleet analysis: for every AP log, the facts the ten
// extractors read (each with where it was read), the verdict that rests on
// them and the recovery procedure it leads to; the APs the caller reports
// as having failed to enter enable mode; and the run's own facts.
//
// Nothing here is rendered text.  Every output (the trace, the summary file,
// the returned records, the command's JSON) is drawn from this product by a
// sink of its own, so a new output never re-runs the analysis or re-reads a
// log, and two outputs can never disagree about a verdict.
#pragma once

#include <array>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/extractors.hpp"
#include "memory/slabs.hpp"

namespace quarnel::analysis {

inline constexpr std::string_view ENABLE_FAIL_MSG =
    "Failed to enter enable mode. This may be caused by high storage utilization on the active boot "
    "partition or a missing 'secret' parameter. Please ensure the 'secret' parameter is provided and retry.";

inline constexpr double kCriticalMb = 20.0;                 // below: critically low
inline constexpr double kRoomMb = extract::kLowFlashMb;     // from here: room enough; below: low

// Earlier runs' reports sit among the logs and are never read back as one.
inline constexpr std::string_view kSummaryPrefix = "Status_check_results_";
inline constexpr std::string_view kLogSuffix = ".log";

// A file the walk found: its directory entry's name and its path from the
// log directory as given (raw file-system bytes).  An AP log's size and
// modification time are taken once it has been read, so that a record of
// the run can tell which copy of the log the verdict came from; -1 until
// then, or when the file could no longer be looked up.
struct FoundFile {
    std::string fn;
    std::string fp;
    std::int64_t size = -1;
    std::int64_t mtime_ns = -1;  // since the epoch
    // The directory listing gave it as a regular file (see read_log).
    bool listed_regular = false;
    // Its directory's descriptor, which the walk keeps open while the logs
    // are read, so that the file opens by its name in it (see
    // extract::Listed); -1 when none is kept, or no longer.
    int dir = -1;
};

// Where a fact was read: the byte offset of its marker in the log's text as
// read (UTF-8, line breaks as "\n"; the file's own offset for a clean log)
// and the 1-based number of the line that holds it (0 when the run asked
// for no line numbers).
struct Position {
    static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
    std::size_t offset = kNowhere;
    std::size_t line = 0;
};

// The ten facts of one log, in the order the extractors run.
enum class Fact : std::uint8_t {
    hostname,
    model,
    ip,
    cnss,
    primary_image,
    backup_image,
    boot_partition,
    integrity,
    part2_free,
    part1_free,
};
inline constexpr std::size_t kFactCount = 10;

// A set of facts, as a failure names the ones it rests on.
class FactSet {
public:
    constexpr FactSet() = default;
    constexpr FactSet(std::initializer_list<Fact> facts) {
        for (Fact f : facts) add(f);
    }
    constexpr void add(Fact f) { bits_ = static_cast<std::uint16_t>(bits_ | (1u << static_cast<unsigned>(f))); }
    constexpr bool has(Fact f) const { return (bits_ >> static_cast<unsigned>(f)) & 1u; }
    constexpr bool empty() const { return bits_ == 0; }
    // Calls f for each fact of the set, in extractor order.
    template <class F>
    void for_each(F&& f) const {
        for (unsigned i = 0; i < kFactCount; ++i)
            if ((bits_ >> i) & 1u) f(static_cast<Fact>(i));
    }
    constexpr bool operator==(const FactSet&) const = default;

private:
    std::uint16_t bits_ = 0;
};

// What the extractors read in one log.  Absent values are kept absent: the
// outputs say "None", "" or "unknown" each in their own way.
struct Facts {
    std::optional<std::string> hostname;
    extract::Reading<std::string> model;  // signature, and whether the flash check covers it
    std::string ip;
    bool cnss = false;
    extract::ImageCheck primary, backup;
    extract::Reading<std::string> boot;  // active boot partition, and whether it is "part1"
    std::optional<bool> integrity_failed;
    extract::Reading<double> part2_free, part1_free;  // MB, and whether below 80 MB

    // Where each fact's marker stood; nowhere when the log had none.
    std::array<Position, kFactCount> where;
    const Position* at(Fact f) const {
        const Position& p = where[static_cast<std::size_t>(f)];
        return p.offset == Position::kNowhere ? nullptr : &p;
    }
};

// The failure codes, in the order they can appear in one AP's list.
enum class Code : std::uint8_t {
    IMAGE_INTEGRITY,
    LOW_MEMORY_CRITICAL,
    LOW_MEMORY_80,
    PART1_OK_PART2_LOW,
    PARTITION_SWAP,
    LOW_FLASH,
    BUGGY_BACKUP_LOW_MEM,
    BUGGY_BACKUP,
};

struct FailureCode {
    Code code;
    FactSet rests_on;  // the facts without which the failure would not stand
};

// An AP's failures: at most one per group, so three at most, kept in place.
class FailureList {
public:
    static constexpr std::size_t kMax = 3;
    void push_back(const FailureCode& f) { items_[size_++] = f; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const FailureCode& operator[](std::size_t i) const { return items_[i]; }
    const FailureCode& front() const { return items_[0]; }
    const FailureCode* begin() const { return items_.data(); }
    const FailureCode* end() const { return items_.data() + size_; }

private:
    std::array<FailureCode, kMax> items_{};
    std::uint8_t size_ = 0;
};

enum class Partition : std::uint8_t { part1, part2 };

// The six recovery procedures, in their fixed order.  One byte: every
// record carries one (an optional one), and a site's records are kept
// together for the whole run.
enum Recovery : std::uint8_t {
    kImagePartitionSwap,
    kDevshell,
    kSimpleArchiveDownload,
    kImageIntegrityCheckFailed,
    kPartitionSafeButCleanUpRecommended,
    kEnableModeFailed,
    kRecoveryCount,
};

// The verdict on one AP and what it was derived from.
struct Verdict {
    Partition target = Partition::part2;  // where a new image would be written
    std::optional<double> target_free_mb;
    bool target_low = false;
    // Boots from part2, part1 has room, part2 does not: the AP gets the
    // booting-from-part2 note, quoting part1's free space.
    bool part1_ok_part2_low = false;
    FailureList failures;  // in group order: integrity, free space, image and flash
    std::optional<Recovery> recovery;
    // For an AP that lands in no procedure: the facts its classification
    // would have used to flag it that its log did not give.  "No failure"
    // then means "nothing known", not "healthy".
    FactSet unverified;

    bool vulnerable() const { return !failures.empty(); }
};

// One evaluated AP log.
// How much of a deciding line an output shows: enough to recognise it, and
// a bound on what a hostile log's one long line costs each AP.
inline constexpr std::size_t kLineTextMax = 200;

// The text of the line that decided each fact of one AP, by fact, one after
// another in one block: a site of 20,000 APs keeps 200,000 of them, which
// as separate strings would cost as many allocations, on the workers that
// make them and on whoever frees them.  A record that keeps none (every
// run but the command's page and run store) holds a null pointer and
// nothing else.
class LineTexts {
public:
    LineTexts() noexcept = default;
    LineTexts(LineTexts&&) noexcept = default;
    LineTexts& operator=(LineTexts&&) noexcept = default;
    LineTexts(const LineTexts& other) { *this = other; }
    LineTexts& operator=(const LineTexts& other) {
        if (this == &other) return *this;
        if (!other.block_) {
            block_.reset();
            return *this;
        }
        const std::size_t bytes = kHead + other.end(kFactCount - 1);
        std::unique_ptr<char[]> copy(new char[bytes]);
        std::memcpy(copy.get(), other.block_.get(), bytes);
        block_ = std::move(copy);
        return *this;
    }

    // None kept (size 0), or one per fact (size kFactCount).
    bool empty() const noexcept { return !block_; }
    std::size_t size() const noexcept { return block_ ? kFactCount : 0; }
    std::string_view operator[](std::size_t fact) const noexcept {
        const std::size_t from = fact == 0 ? 0 : end(fact - 1);
        return std::string_view(block_.get() + kHead + from, end(fact) - from);
    }
    // Kept from the texts by fact (`texts[i]` for fact i).
    template <class Texts>
    static LineTexts of(const Texts& texts) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < kFactCount; ++i) total += texts[i].size();
        LineTexts out;
        out.block_.reset(new char[kHead + total]);
        char* const head = out.block_.get();
        std::size_t at = 0;
        for (std::size_t i = 0; i < kFactCount; ++i) {
            std::string_view t(texts[i]);
            if (!t.empty()) std::memcpy(head + kHead + at, t.data(), t.size());
            at += t.size();
            const auto end = static_cast<std::uint32_t>(at);
            std::memcpy(head + i * sizeof end, &end, sizeof end);
        }
        return out;
    }

private:
    // The block: where each fact's text ends (kFactCount 32-bit counts),
    // then the texts.
    static constexpr std::size_t kHead = kFactCount * sizeof(std::uint32_t);
    std::size_t end(std::size_t fact) const noexcept {
        std::uint32_t e;
        std::memcpy(&e, block_.get() + fact * sizeof e, sizeof e);
        return e;
    }
    std::unique_ptr<char[]> block_;
};

struct AnalysedAp {
    FoundFile file;
    Facts facts;
    Verdict verdict;
    // The text of the line that decided each fact (without its line feed,
    // cut to kLineTextMax characters); none unless the run was asked to keep
    // them (RunOptions::keep_lines), taken while the log streamed past, for
    // an output that shows the evidence.
    LineTexts line_text;
    // The hash of its partition key (see partition_key_hash), made where the
    // record is built, so that the walk-order loop files the AP's partition
    // information without reading its names again; 0 when not made.
    std::size_t key_hash = 0;
    // Whether the fleet keeps its partition information under its key, and
    // whether a later AP of the same key has taken it over (set by
    // AnalysedFleet::claim_partition_info): an AP that still holds its key
    // is its own partition information, which its recovery record then
    // reads without a look-up.
    enum class Claim : std::uint8_t { none, holds, taken_over };
    Claim claim = Claim::none;

    // The AP's name: its host name, or the log's file name when it has none.
    std::string_view name() const {
        return facts.hostname && !facts.hostname->empty() ? std::string_view(*facts.hostname)
                                                          : std::string_view(file.fn);
    }
    // The model text: the signature, "UNKNOWN" when the log gave none.
    std::string_view model() const { return facts.model ? std::string_view(facts.model->first) : "UNKNOWN"; }
    std::string_view ip() const { return facts.ip; }
    std::optional<bool> model_allowed() const {
        return facts.model ? std::optional<bool>(facts.model->second) : std::nullopt;
    }
    // The active boot partition as the log wrote it, when it did.
    const std::string* boot_partition() const { return facts.boot ? &facts.boot->first : nullptr; }
};

// The hash of the key "name|ip" that an AP's partition information is kept
// under (see AnalysedFleet::claim_partition_info).
std::size_t partition_key_hash(std::string_view name, std::string_view ip) noexcept;

// An AP that the caller reports as having failed to enter enable mode, with
// the defaults applied and every value in its text form.  `model` is absent
// when the caller's value has no text: the status table, which writes it
// first, fails there.
struct EnableFailedAp {
    std::string name;
    std::optional<std::string> model;
    std::string ip;
};

// An AP of the fleet: an evaluated log or an enable-mode entry, by index.
struct ApRef {
    enum Kind : std::uint8_t { log, enable_mode } kind;
    std::uint32_t index;
    bool operator==(const ApRef&) const = default;
};

// The run's own facts, taken when it started.
struct RunInfo {
    std::string log_dir;       // as the caller gave it
    std::string absolute_dir;  // by text alone, for display
    bool dir_exists = false;
    std::chrono::system_clock::time_point started;
};

// The partition information of an AP, as the recovery records read it.
struct PartitionInfo {
    enum Note : std::uint8_t { none, part1_ok_part2_low, enable_failed };
    std::string_view active_boot_part;  // "unknown" for a log without one, "Unknown" for enable mode
    std::optional<double> part1_free_mb, part2_free_mb;
    Note note = none;
};

// The evaluated logs of a fleet, in walk order, in chunks of kChunk records
// that never move.  With workers, each record is built in its final place
// by the thread that read the log, and the fleet takes the chunks over as
// they are: the walk-order loop links a record, it does not move one, and
// the pages of a large site's records are first touched beside the reading,
// not on the loop's thread.
class ApList {
public:
    static constexpr std::size_t kChunk = 16;

    ApList() = default;
    ApList(ApList&& other) noexcept { swap(other); }
    ApList& operator=(ApList&& other) noexcept {
        if (this != &other) {
            ApList gone(std::move(*this));
            swap(other);
        }
        return *this;
    }
    ApList(const ApList&) = delete;
    ApList& operator=(const ApList&) = delete;
    ~ApList() { clear(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    AnalysedAp& operator[](std::size_t i) noexcept { return chunks_[i / kChunk][i % kChunk]; }
    const AnalysedAp& operator[](std::size_t i) const noexcept { return chunks_[i / kChunk][i % kChunk]; }
    const AnalysedAp& back() const noexcept { return (*this)[size_ - 1]; }

    class const_iterator {
    public:
        using value_type = AnalysedAp;
        using reference = const AnalysedAp&;
        using pointer = const AnalysedAp*;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        const_iterator() = default;
        const_iterator(AnalysedAp* const* chunks, std::size_t i) : chunks_(chunks), i_(i) {}
        reference operator*() const noexcept { return chunks_[i_ / kChunk][i_ % kChunk]; }
        pointer operator->() const noexcept { return &**this; }
        const_iterator& operator++() noexcept {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator was = *this;
            ++i_;
            return was;
        }
        bool operator==(const const_iterator& o) const noexcept { return i_ == o.i_; }

    private:
        AnalysedAp* const* chunks_ = nullptr;
        std::size_t i_ = 0;
    };
    const_iterator begin() const noexcept { return {chunks_.data(), 0}; }
    const_iterator end() const noexcept { return {chunks_.data(), size_}; }

    // Room for the chunks of `count` records.
    void reserve(std::size_t count) { chunks_.reserve((count + kChunk - 1) / kChunk); }
    void push_back(AnalysedAp&& ap) {
        ::new (static_cast<void*>(room())) AnalysedAp(std::move(ap));
        ++size_;
    }
    // The storage of the record at size(), not built: the caller builds the
    // record there and links it (link), or destroys it again.  The thread
    // that reads the logs itself builds each record in its place this way,
    // instead of building it elsewhere and moving it in.
    AnalysedAp* room() {
        if (size_ == chunks_.size() * kChunk) {
            room_for_a_chunk();
            if (owned_.size() == owned_.capacity()) owned_.reserve(2 * owned_.size() + 8);
            AnalysedAp* chunk = std::allocator<AnalysedAp>().allocate(kChunk);
            owned_.push_back(chunk);
            chunks_.push_back(chunk);
        }
        return &(*this)[size_];
    }

    // Storage for `chunks` chunks of records at once, none of them built,
    // which the list holds until it goes: a mapping of its own, left
    // untouched here, so that its pages are faulted in by the threads that
    // build records there, and so that the threads that do need not grow
    // their heaps (which every thread of the process would wait for) for
    // records that last as long as the fleet.
    // With `large_pages`, the mapping is whole large pages, on their
    // boundary, marked for the system to back them so (advice: where it
    // does not, it is an ordinary mapping).
    AnalysedAp* new_slab(std::size_t chunks, bool large_pages = false);
    static constexpr std::size_t kLargePage = memory::kLargePage;
    // The most chunks a large page holds (at least one).
    static constexpr std::size_t chunks_in_a_large_page() {
        const std::size_t n = kLargePage / (kChunk * sizeof(AnalysedAp));
        return n == 0 ? 1 : n;
    }
    // Takes `chunk`, kChunk records in one of the list's slabs, as the
    // storage of the next kChunk records: the list is at a chunk's start,
    // and grows into it by link.
    void adopt(AnalysedAp* chunk) {
        room_for_a_chunk();
        chunks_.push_back(chunk);
    }
    // The record at size(), in an adopted chunk or in room(), has been
    // built in place: from now on it is the list's, and goes with it.
    void link() noexcept {
        assert(size_ < chunks_.size() * kChunk && "a record is linked only where a chunk holds it");
        ++size_;
    }

private:
    // Grows the chunk table ahead, so that adding a chunk cannot throw
    // once its storage is in hand.
    void room_for_a_chunk() {
        if (chunks_.size() == chunks_.capacity()) chunks_.reserve(2 * chunks_.size() + 8);
    }
    void swap(ApList& o) noexcept {
        chunks_.swap(o.chunks_);
        owned_.swap(o.owned_);
        slabs_.swap(o.slabs_);
        std::swap(size_, o.size_);
    }
    void clear() noexcept;
    std::vector<AnalysedAp*> chunks_;  // by position
    std::vector<AnalysedAp*> owned_;   // the chunks of push_back
    std::vector<memory::Slab> slabs_;
    std::size_t size_ = 0;
};

struct AnalysedFleet {
    RunInfo run;
    // Every file of the walk, in walk order; each stays where the walk put
    // it, so that the workers can read its names while the walk goes on.
    // (A log read on the calling thread gives its names to its record: the
    // walk's entry of it is left without them once the record is made.)
    std::deque<FoundFile> files;
    ApList aps;                    // the evaluated logs, in walk order
    std::vector<EnableFailedAp> enable_failed;
    // Each procedure's APs, in evaluation order, enable-mode entries last.
    std::array<std::vector<ApRef>, kRecoveryCount> recovery;

    // Every AP gets one status row: the logs in order, then the entries.
    bool has_status_rows() const { return !aps.empty() || !enable_failed.empty(); }
    bool has_vulnerable_aps() const {
        for (const auto& list : recovery)
            if (!list.empty()) return true;
        return false;
    }

    std::string_view name(ApRef r) const;
    std::string_view ip(ApRef r) const;

    // Partition information is kept per AP name and IP address: a later
    // log, or an enable-mode entry, of the same AP replaces an earlier one's.
    void claim_partition_info(ApRef r);
    // Room for `count` APs, claimed as they come: a large site's table is
    // not rebuilt again and again as it grows.
    void expect_aps(std::size_t count);
    // That stored under the key of r's name and IP address (r's own, or a
    // later AP's of the same key); absent when none was.
    std::optional<PartitionInfo> partition_info(ApRef r) const;
    // How many times a log's key was claimed again, by a later log or an
    // enable-mode entry: while none was, every log is its own partition
    // information, and lines made of a log alone before the run was over
    // still stand.
    std::size_t logs_taken_over() const noexcept { return logs_taken_over_; }

    // The claims of the logs in walk order, made a few logs behind the one
    // just taken: each log's place in the table is fetched into the cache
    // when the log is taken, and claimed once a few more are, by which time
    // it is there (the table of a large site does not fit in the cache, and
    // a claim would otherwise wait for memory once per AP).  The claims are
    // made in the order they were asked for; flush() makes those still
    // pending, and must come before any look-up.
    class Claims {
    public:
        explicit Claims(AnalysedFleet& fleet) : fleet_(fleet) {}
        void add(std::uint32_t index) {
            const std::size_t hash = fleet_.key_hash({ApRef::log, index});
            fleet_.prefetch_slot(hash);
            if (count_ == kBehind) {
                const Pending& p = pending_[next_];
                fleet_.claim_partition_info({ApRef::log, p.index}, p.hash);
                next_ = (next_ + 1) % kBehind;
                --count_;
            }
            pending_[(next_ + count_) % kBehind] = {index, hash};
            ++count_;
        }
        void flush() {
            for (; count_ > 0; --count_, next_ = (next_ + 1) % kBehind)
                fleet_.claim_partition_info({ApRef::log, pending_[next_].index}, pending_[next_].hash);
        }

    private:
        static constexpr std::size_t kBehind = 8;
        struct Pending {
            std::uint32_t index;
            std::size_t hash;
        };
        AnalysedFleet& fleet_;
        std::array<Pending, kBehind> pending_{};
        std::size_t next_ = 0, count_ = 0;
    };

private:
    // The owners by the text "name|ip": an open-addressed table of refs and
    // the low 32 bits of their keys' hashes, 8 bytes a slot.  The key texts
    // are never stored: each is the stored AP's own name and IP, which stay
    // as they were once claimed, so a large site keeps a few bytes per AP
    // here, and builds no key string.
    struct Owner {
        std::uint32_t hash = 0;
        std::uint32_t ref = kFree;  // an ApRef, packed (see pack)
    };
    static constexpr std::uint32_t kFree = static_cast<std::uint32_t>(-1);
    static constexpr std::uint32_t kEnableBit = std::uint32_t{1} << 31;
    static std::uint32_t pack(ApRef r) noexcept { return r.kind == ApRef::enable_mode ? r.index | kEnableBit : r.index; }
    static ApRef unpack(std::uint32_t packed) noexcept {
        return (packed & kEnableBit) ? ApRef{ApRef::enable_mode, packed & ~kEnableBit} : ApRef{ApRef::log, packed};
    }
    // The slot that holds the key of r's name and IP, of this hash, or the
    // free slot where it would go.  r's names are read only when a slot's
    // hash matches.
    std::size_t slot_of(std::size_t hash, ApRef r) const;
    // The hash of r's key: the one its record was built with, when it was.
    std::size_t key_hash(ApRef r) const;
    void claim_partition_info(ApRef r, std::size_t hash);
    void prefetch_slot(std::size_t hash) const noexcept {
        if (!owners_.empty()) __builtin_prefetch(&owners_[hash & (owners_.size() - 1)], 1);
    }
    void grow_owners(std::size_t room);
    std::vector<Owner> owners_;
    std::size_t owned_ = 0;
    std::size_t logs_taken_over_ = 0;
};

}  // namespace quarnel::analysis
