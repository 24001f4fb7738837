#include "analysis/records.hpp"

namespace quarnel::analysis {

std::string_view AnalysedFleet::name(ApRef r) const {
    return r.kind == ApRef::log ? aps[r.index].name() : std::string_view(enable_failed[r.index].name);
}

std::string_view AnalysedFleet::ip(ApRef r) const {
    return r.kind == ApRef::log ? aps[r.index].ip() : std::string_view(enable_failed[r.index].ip);
}

std::string AnalysedFleet::key(std::string_view name, std::string_view ip) {
    std::string k;
    k.reserve(name.size() + 1 + ip.size());
    k += name;
    k += '|';
    k += ip;
    return k;
}

void AnalysedFleet::claim_partition_info(ApRef r) { partition_owner_.insert_or_assign(key(name(r), ip(r)), r); }

void AnalysedFleet::expect_aps(std::size_t count) {
    aps.reserve(count);
    partition_owner_.reserve(count);
}

std::optional<PartitionInfo> AnalysedFleet::partition_info(std::string_view name, std::string_view ip) const {
    auto it = partition_owner_.find(key(name, ip));
    if (it == partition_owner_.end()) return std::nullopt;
    const ApRef r = it->second;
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
