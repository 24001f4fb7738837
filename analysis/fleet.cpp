#include "analysis/fleet.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>

#include "memory/slabs.hpp"

namespace quarnel::analysis {

AnalysedAp* ApList::new_slab(std::size_t chunks, bool large_pages) {
    if (slabs_.size() == slabs_.capacity()) slabs_.reserve(2 * slabs_.size() + 4);
    const memory::Slab slab = memory::map_slab(chunks * kChunk * sizeof(AnalysedAp), large_pages);
    slabs_.push_back(slab);
    return static_cast<AnalysedAp*>(slab.at);
}

void ApList::clear() noexcept {
    for (std::size_t i = 0; i < size_; ++i) (*this)[i].~AnalysedAp();
    for (AnalysedAp* c : owned_) std::allocator<AnalysedAp>().deallocate(c, kChunk);
    for (const memory::Slab& s : slabs_) memory::unmap_slab(s);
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
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    std::size_t hash() const noexcept { return std::hash<std::string_view>{}(text_); }

private:
    char small_[256];
    std::string large_;
    std::string_view text_;
};

// Whether "name1|ip1" and "name2|ip2" are the same text: the key is the
// joined text, so a "|" in a name or an address may make two APs one.
bool same_key(std::string_view name1, std::string_view ip1, std::string_view name2, std::string_view ip2) {
    if (name1.size() + ip1.size() != name2.size() + ip2.size()) return false;
    if (name1.size() == name2.size()) return name1 == name2 && ip1 == ip2;
    auto at = [](std::string_view name, std::string_view ip, std::size_t k) {
        return k < name.size() ? name[k] : k == name.size() ? '|' : ip[k - name.size() - 1];
    };
    for (std::size_t k = 0; k < name1.size() + 1 + ip1.size(); ++k)
        if (at(name1, ip1, k) != at(name2, ip2, k)) return false;
    return true;
}

}  // namespace

std::size_t partition_key_hash(std::string_view name, std::string_view ip) noexcept {
    try {
        return Key(name, ip).hash();
    } catch (...) {
        return 0;  // a long key's room could not be had: made where it is needed
    }
}

std::size_t AnalysedFleet::slot_of(std::size_t hash, ApRef r) const {
    const std::size_t mask = owners_.size() - 1;
    const auto low = static_cast<std::uint32_t>(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Owner& o = owners_[i];
        if (o.ref == kFree) return i;
        if (o.hash != low) continue;
        const ApRef other = unpack(o.ref);
        if (other == r || same_key(name(r), ip(r), name(other), ip(other))) return i;
    }
}

void AnalysedFleet::grow_owners(std::size_t room) {
    // At most half full, so that a probe ends soon.
    std::size_t size = 16;
    while (size < 2 * room) size *= 2;
    if (size <= owners_.size()) return;
    std::vector<Owner> old(size);
    old.swap(owners_);
    const std::size_t mask = owners_.size() - 1;
    for (const Owner& o : old) {
        if (o.ref == kFree) continue;
        // The low bits of the hash are all a slot needs: a table of 2^32
        // slots or more would hold more APs than a ref can name.
        std::size_t i = o.hash & mask;
        while (owners_[i].ref != kFree) i = (i + 1) & mask;
        owners_[i] = o;
    }
}

void AnalysedFleet::claim_partition_info(ApRef r) { claim_partition_info(r, key_hash(r)); }

void AnalysedFleet::claim_partition_info(ApRef r, std::size_t hash) {
    if (2 * (owned_ + 1) > owners_.size()) grow_owners(std::max<std::size_t>(owned_ + 1, 2 * owned_));
    Owner& o = owners_[slot_of(hash, r)];
    if (o.ref == kFree) {
        ++owned_;
    } else {
        // The AP that held the key until now no longer speaks for it.
        const ApRef before = unpack(o.ref);
        if (before.kind == ApRef::log) {
            aps[before.index].claim = AnalysedAp::Claim::taken_over;
            ++logs_taken_over_;
        }
    }
    o.hash = static_cast<std::uint32_t>(hash);
    o.ref = pack(r);
    if (r.kind == ApRef::log) aps[r.index].claim = AnalysedAp::Claim::holds;
}

void AnalysedFleet::expect_aps(std::size_t count) {
    aps.reserve(count);
    grow_owners(count);
}

std::size_t AnalysedFleet::key_hash(ApRef r) const {
    const std::size_t made = r.kind == ApRef::log ? aps[r.index].key_hash : 0;
    return made != 0 ? made : Key(name(r), ip(r)).hash();
}

namespace {

PartitionInfo info_of(const AnalysedAp& ap) {
    PartitionInfo info;
    const std::string* boot = ap.boot_partition();
    info.active_boot_part = (boot && !boot->empty()) ? std::string_view(*boot) : "unknown";
    if (ap.facts.part1_free) info.part1_free_mb = ap.facts.part1_free->first;
    if (ap.facts.part2_free) info.part2_free_mb = ap.facts.part2_free->first;
    info.note = ap.verdict.part1_ok_part2_low ? PartitionInfo::part1_ok_part2_low : PartitionInfo::none;
    return info;
}

}  // namespace

std::optional<PartitionInfo> AnalysedFleet::partition_info(ApRef r) const {
    // A log that still holds its key is the owner the table would name:
    // the record at hand answers, and the table (which a large site's
    // records, read in procedure order, would each wait on) is not read.
    if (r.kind == ApRef::log && aps[r.index].claim == AnalysedAp::Claim::holds) return info_of(aps[r.index]);
    if (owned_ == 0) return std::nullopt;
    const Owner& o = owners_[slot_of(key_hash(r), r)];
    if (o.ref == kFree) return std::nullopt;
    const ApRef owner = unpack(o.ref);
    if (owner.kind == ApRef::enable_mode)
        return PartitionInfo{"Unknown", std::nullopt, std::nullopt, PartitionInfo::enable_failed};
    return info_of(aps[owner.index]);
}

}  // namespace quarnel::analysis
