// A run's evidence in compressed blocks: what a recording makes of the
// APs' evidence texts, and what the page and the explanations read back.
//
// A block's frame holds, per AP in row order, a 4-byte little-endian length
// and that many bytes of the AP's evidence JSON; the length 0xFFFFFFFF
// stands for an AP with no evidence (an enable-mode entry).  Every engine
// stores the frame as it is: the packing is done once, here.
#pragma once

#include <cstddef>
#include <cstdint>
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
