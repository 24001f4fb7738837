#include "store/evidence_blocks.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "store/store.hpp"

namespace quarnel::store {

namespace {

constexpr std::uint32_t kNoEvidence = 0xffffffffu;

// Level 5 in blocks of a thousand APs: 7.4 times smaller than the texts
// (level 3: 6.9), at about 2 ms of a worker's time per block; zlib's fastest
// level is 5.1 times smaller at the same cost, and its default level is
// larger than zstd's 3 at three times the cost (bench/bench_store.py).
constexpr int kLevel = 5;

struct ContextFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One compression context per thread that packs blocks, kept for its life:
// a context's tables cost more to set up than a small block to compress.
ZSTD_CCtx* context() {
    thread_local std::unique_ptr<ZSTD_CCtx, ContextFree> ctx(ZSTD_createCCtx());
    return ctx.get();
}

}  // namespace

namespace detail {

void append_entry(std::string& raw, const std::string* text) {
    const std::uint32_t n = text ? static_cast<std::uint32_t>(text->size()) : kNoEvidence;
    const char len[4] = {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                         static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
    raw.append(len, 4);
    if (text) raw += *text;
}

EvidenceBlock compress_block(std::int64_t first_row, std::size_t count, const std::string& raw) {
    EvidenceBlock b;
    b.first_row = first_row;
    b.aps = static_cast<std::int64_t>(count);
    b.raw_bytes = static_cast<std::int64_t>(raw.size());
    b.data.resize(ZSTD_compressBound(raw.size()));
    ZSTD_CCtx* ctx = context();
    const std::size_t n = ctx ? ZSTD_compressCCtx(ctx, b.data.data(), b.data.size(), raw.data(), raw.size(), kLevel)
                              : ZSTD_compress(b.data.data(), b.data.size(), raw.data(), raw.size(), kLevel);
    if (ZSTD_isError(n)) throw std::bad_alloc();
    b.data.resize(n);
    b.data.shrink_to_fit();
    return b;
}

}  // namespace detail

EvidenceBlocks EvidenceBlocks::later(std::size_t n, Make make) {
    EvidenceBlocks out;
    out.pending_ = std::make_unique<Pending>();
    Pending& p = *out.pending_;
    p.make = std::move(make);
    p.blocks.resize(n);
    p.failed.resize(n);
    return out;
}

void EvidenceBlocks::take(Pending& p) const noexcept {
    const std::size_t n = p.blocks.size();
    for (std::size_t k; (k = p.next.fetch_add(1, std::memory_order_relaxed)) < n;) {
        bool made = true;
        try {
            p.blocks[k] = p.make(k);
        } catch (...) {
            made = false;
        }
        std::lock_guard lock(p.mutex);
        p.failed[k] = !made;
        if (++p.settled == n) p.settled_all.notify_all();
    }
}

void EvidenceBlocks::help() const noexcept {
    if (pending_) take(*pending_);
}

void EvidenceBlocks::give_up() const noexcept {
    if (!pending_) return;
    Pending& p = *pending_;
    // Every block from `next` on counts as settled and failed: a read makes
    // them on its own thread.
    const std::size_t n = p.blocks.size();
    const std::size_t from = std::min(p.next.exchange(n, std::memory_order_relaxed), n);
    std::lock_guard lock(p.mutex);
    for (std::size_t k = from; k < n; ++k) p.failed[k] = 1;
    p.settled += n - from;
    if (p.settled == n) p.settled_all.notify_all();
}

const std::vector<EvidenceBlock>& EvidenceBlocks::all() const {
    if (!pending_) return made_;
    Pending& p = *pending_;
    if (p.whole) return p.blocks;
    take(p);
    {
        std::unique_lock lock(p.mutex);
        p.settled_all.wait(lock, [&] { return p.settled == p.blocks.size(); });
    }
    // No helper touches a block now.
    for (std::size_t k = 0; k < p.blocks.size(); ++k)
        if (p.failed[k]) {
            p.blocks[k] = p.make(k);
            p.failed[k] = 0;
        }
    p.whole = true;
    return p.blocks;
}

EvidenceBlock pack_evidence(std::int64_t first_row, EvidenceIt begin, EvidenceIt end) {
    return pack_evidence_of(first_row, static_cast<std::size_t>(end - begin), [&](std::size_t k) {
        const std::optional<std::string>& t = begin[static_cast<std::ptrdiff_t>(k)];
        return t ? &*t : nullptr;
    });
}

void unpack_evidence(const EvidenceBlock& block, std::vector<std::optional<std::string>>& out) {
    auto damaged = [] { return StoreError(StoreError::not_sqlite, "is damaged (an evidence block cannot be read)"); };
    // A block never holds more APs than a recording puts in one, nor more
    // than 64 KiB of text for one AP (ten facts of 200 characters): a
    // forged header asks for no more memory than a real block takes.
    if (block.aps < 0 || block.aps > static_cast<std::int64_t>(kEvidencePerBlock) || block.raw_bytes < 0 ||
        block.raw_bytes > block.aps * (std::int64_t{64} << 10))
        throw damaged();
    const unsigned long long size = ZSTD_getFrameContentSize(block.data.data(), block.data.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size != static_cast<unsigned long long>(block.raw_bytes)) throw damaged();
    std::string raw(static_cast<std::size_t>(size), '\0');
    const std::size_t n = ZSTD_decompress(raw.data(), raw.size(), block.data.data(), block.data.size());
    if (ZSTD_isError(n) || n != raw.size()) throw damaged();
    std::size_t at = 0;
    for (std::int64_t k = 0; k < block.aps; ++k) {
        if (raw.size() - at < 4) throw damaged();
        const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + at);
        const std::uint32_t len = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        at += 4;
        if (len == kNoEvidence) {
            out.emplace_back();
            continue;
        }
        if (raw.size() - at < len) throw damaged();
        out.emplace_back(raw.substr(at, len));
        at += len;
    }
    if (at != raw.size()) throw damaged();
}

std::vector<std::optional<std::string>> evidence_of_run(Store& store, std::int64_t run_id) {
    std::vector<std::optional<std::string>> out;
    for (const EvidenceBlock& b : store.evidence_blocks(run_id)) {
        // A gap (rows with no block) reads as rows without evidence.
        while (static_cast<std::int64_t>(out.size()) + 1 < b.first_row) out.emplace_back();
        if (static_cast<std::int64_t>(out.size()) + 1 > b.first_row)
            throw StoreError(StoreError::not_sqlite, "is damaged (evidence blocks overlap)");
        unpack_evidence(b, out);
    }
    return out;
}

}  // namespace quarnel::store
