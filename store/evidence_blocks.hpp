// A run's evidence in compressed blocks: what a recording makes of the
// APs' evidence texts, and what the page and the explanations read back.
//
// A block's frame holds, per AP in row order, a 4-byte little-endian length
// and that many bytes of the AP's evidence JSON; the length 0xFFFFFFFF
// stands for an AP with no evidence (an enable-mode entry).  Every engine
// stores the frame as it is: the packing is done once, here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/rows.hpp"

namespace quarnel::store {

// APs per block: large enough that the compressor finds the texts that
// recur from AP to AP (the same commands, the same image names), small
// enough that a block is made while the workers are still reading.
inline constexpr std::size_t kEvidencePerBlock = 1024;

// The block of the texts in [begin, end), the first of them the AP of row
// `first_row`.
using EvidenceIt = std::vector<std::optional<std::string>>::const_iterator;
EvidenceBlock pack_evidence(std::int64_t first_row, EvidenceIt begin, EvidenceIt end);

// The same from texts scattered over the caller's rows: `text(k)` is the
// k-th AP's evidence (null for none), for k in [0, count).
template <class TextOf>
EvidenceBlock pack_evidence_of(std::int64_t first_row, std::size_t count, TextOf text);

// The texts of a block, appended to `out` in row order; a StoreError when
// the block is damaged.
void unpack_evidence(const EvidenceBlock& block, std::vector<std::optional<std::string>>& out);

// A run's blocks as an engine reads them: made already, or still being made
// by helper threads while the engine writes the run's rows before them.
// Any read (begin(), size(), ...) waits for the last block, first making on
// the reading thread every block no helper has taken, so a run whose
// helpers never started is made whole all the same; a block a helper could
// not make (out of memory) is made again by the reader, whose error then
// goes to the engine like any other.  An engine that reads the blocks only
// after its rows thus gets the packing for free, and one that reads them
// first merely waits.
class EvidenceBlocks {
public:
    using Make = std::function<EvidenceBlock(std::size_t)>;

    EvidenceBlocks() = default;
    EvidenceBlocks(std::vector<EvidenceBlock> made) : made_(std::move(made)) {}  // NOLINT: a vector reads as blocks

    // `n` blocks to come, the k-th of them make(k); make is called from
    // several threads at once, each k once.
    static EvidenceBlocks later(std::size_t n, Make make);

    // Makes the blocks no one has taken yet, until none is left; for a
    // helper thread, beside the engine.
    void help() const noexcept;
    // Leaves the blocks no one has taken yet unmade: the run is not going
    // to be written.  A later read makes them after all.
    void give_up() const noexcept;

    // Whether some block may still be unmade (a read would wait).
    bool pending() const noexcept { return pending_ && !pending_->whole; }

    const std::vector<EvidenceBlock>& all() const;
    auto begin() const { return all().begin(); }
    auto end() const { return all().end(); }
    std::size_t size() const { return all().size(); }
    bool empty() const { return all().empty(); }
    const EvidenceBlock& operator[](std::size_t k) const { return all()[k]; }

private:
    struct Pending {
        Make make;
        std::vector<EvidenceBlock> blocks;
        std::vector<unsigned char> failed;  // by block: its helper could not make it
        std::atomic<std::size_t> next{0};   // the next block to take
        std::mutex mutex;
        std::condition_variable settled_all;
        std::size_t settled = 0;  // blocks made or failed
        bool whole = false;       // every block made, by the reader at the latest
    };
    void take(Pending& p) const noexcept;

    std::vector<EvidenceBlock> made_;
    std::unique_ptr<Pending> pending_;
};

namespace detail {
// Appends one AP's entry to a block's raw bytes.
void append_entry(std::string& raw, const std::string* text);
EvidenceBlock compress_block(std::int64_t first_row, std::size_t count, const std::string& raw);
}  // namespace detail

template <class TextOf>
EvidenceBlock pack_evidence_of(std::int64_t first_row, std::size_t count, TextOf text) {
    std::string raw;
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < count; ++k)
        if (const std::string* t = text(k)) bytes += t->size();
    raw.reserve(bytes + 4 * count);
    for (std::size_t k = 0; k < count; ++k) detail::append_entry(raw, text(k));
    return detail::compress_block(first_row, count, raw);
}

}  // namespace quarnel::store
