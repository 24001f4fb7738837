/*
 * Stores the analysed AP records in mapped slabs or allocated chunks, and finds an AP's partition
 * information by name and address. The lookup is an open-addressing hash table whose slots hold a
 * hash and a reference, not the key text, so each comparison reads the name and address back from
 * the record. A record must therefore be in place before it is claimed, and its index must keep
 * meaning the same AP.
 */
#include "analysis/records.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

namespace quarnel::analysis {

AnalysedAp* ApList::new_slab(std::size_t chunks) {
    const std::size_t bytes = chunks * kChunk * sizeof(AnalysedAp);
    // Room for the entry is made before the mapping, so that push_back cannot throw and leave
    // mapped pages that no slab records.
    if (slabs_.size() == slabs_.capacity()) slabs_.reserve(2 * slabs_.size() + 4);
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    slabs_.push_back({at, bytes});
    return static_cast<AnalysedAp*>(at);
}

void ApList::clear() noexcept {
    // Records are destroyed first, while their storage and the chunk table still exist; only the
    // first `size_` are.
    for (std::size_t i = 0; i < size_; ++i) (*this)[i].~AnalysedAp();
    for (AnalysedAp* c : owned_) std::allocator<AnalysedAp>().deallocate(c, kChunk);
    for (const Slab& s : slabs_) ::munmap(s.at, s.bytes);
    chunks_.clear();
    owned_.clear();
    slabs_.clear();
    size_ = 0;
}

std::string_view AnalysedFleet::name(ApRef r) const {
    return r.kind == ApRef::log ? aps[r.index].name() : std::string_view(enable_failed[r.index].name);
}

std::string_view AnalysedFleet::ip(ApRef r) const {
    return r.kind == ApRef::log ? aps[r.index].ip() : std::string_view(enable_failed[r.index].ip);
}

namespace {

// The key "name|ip" of an AP, built in place: on the stack for any
// ordinary name, on the heap for a long one.
class Key {
public:
    Key(std::string_view name, std::string_view ip) {
        const std::size_t n = name.size() + 1 + ip.size();
        char* at = n <= sizeof small_ ? small_ : (large_.resize(n), large_.data());
        std::memcpy(at, name.data(), name.size());
        at[name.size()] = '|';
        std::memcpy(at + name.size() + 1, ip.data(), ip.size());
        text_ = std::string_view(at, n);
    }
    // `text_` may point into this object's own `small_`, so a copy would view another key's
    // buffer.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    std::string_view text() const noexcept { return text_; }
    std::size_t hash() const noexcept { return std::hash<std::string_view>{}(text_); }

private:
    char small_[256];
    std::string large_;
    std::string_view text_;
};

// Whether "name|ip" is `key`, byte for byte.
bool same_key(std::string_view key, std::string_view name, std::string_view ip) {
    // The size test comes first: it keeps the index of the separator in range.
    return key.size() == name.size() + 1 + ip.size() && key.substr(0, name.size()) == name &&
           key[name.size()] == '|' && key.substr(name.size() + 1) == ip;
}

}  // namespace

// Linear probing: with 16 slots, hash 31 starts at slot 15 and goes on to 0. The mask needs a
// power-of-two size, and the loop ends for an absent key only because some slot is free.
std::size_t AnalysedFleet::slot_of(std::string_view key, std::size_t hash) const {
    const std::size_t mask = owners_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Owner& o = owners_[i];
        if (o.ref.index == kFree) return i;
        if (o.hash == hash && same_key(key, name(o.ref), ip(o.ref))) return i;
    }
}

void AnalysedFleet::grow_owners(std::size_t room) {
    // At most half full, so that a probe ends soon.
    std::size_t size = 16;
    while (size < 2 * room) size *= 2;
    // The table never shrinks. A room of 20 needs 40 slots, so the size doubles from 16 to 64.
    if (size <= owners_.size()) return;
    // Allocated before the swap, so a failed allocation leaves the table as it was.
    std::vector<Owner> old(size);
    old.swap(owners_);
    const std::size_t mask = owners_.size() - 1;
    for (const Owner& o : old) {
        if (o.ref.index == kFree) continue;
        // The old keys are all distinct, so the stored hash finds a free slot without comparing
        // text.
        std::size_t i = o.hash & mask;
        while (owners_[i].ref.index != kFree) i = (i + 1) & mask;
        owners_[i] = o;
    }
}

void AnalysedFleet::claim_partition_info(ApRef r) {
    // Grown before the probe, as growing moves the slots. With 8 owners in 16 slots, 18 > 16 asks
    // for room for 16, giving 32 slots.
    if (2 * (owned_ + 1) > owners_.size()) grow_owners(std::max<std::size_t>(owned_ + 1, 2 * owned_));
    const Key key(name(r), ip(r));
    const std::size_t hash = key.hash();
    Owner& o = owners_[slot_of(key.text(), hash)];
    // A key already present keeps its slot and is not counted again; the later AP replaces the
    // earlier.
    if (o.ref.index == kFree) ++owned_;
    o.hash = hash;
    o.ref = r;
}

void AnalysedFleet::expect_aps(std::size_t count) {
    aps.reserve(count);
    grow_owners(count);
}

std::optional<PartitionInfo> AnalysedFleet::partition_info(std::string_view name, std::string_view ip) const {
    // Before the first claim the table may have no slots at all, and a probe would index an empty
    // vector.
    if (owned_ == 0) return std::nullopt;
    const Key key(name, ip);
    const Owner& o = owners_[slot_of(key.text(), key.hash())];
    if (o.ref.index == kFree) return std::nullopt;
    const ApRef r = o.ref;
    if (r.kind == ApRef::enable_mode) return PartitionInfo{"Unknown", std::nullopt, std::nullopt, PartitionInfo::enable_failed};
    const AnalysedAp& ap = aps[r.index];
    PartitionInfo info;
    const std::string* boot = ap.boot_partition();
    info.active_boot_part = (boot && !boot->empty()) ? std::string_view(*boot) : "unknown";
    if (ap.facts.part1_free) info.part1_free_mb = ap.facts.part1_free->first;
    if (ap.facts.part2_free) info.part2_free_mb = ap.facts.part2_free->first;
    info.note = ap.verdict.part1_ok_part2_low ? PartitionInfo::part1_ok_part2_low : PartitionInfo::none;
    return info;
}

}  // namespace quarnel::analysis
