#include "analysis/evaluate.hpp"

namespace quarnel::analysis {

namespace {

bool holds(const std::optional<bool>& flag) { return flag.value_or(false); }

template <class T>
std::optional<bool> flag_of(const extract::Reading<T>& r) {
    return r ? std::optional<bool>(r->second) : std::nullopt;
}

template <class T>
std::optional<T> value_of(const extract::Reading<T>& r) {
    return r ? std::optional<T>(r->first) : std::nullopt;
}

Recovery single_failure_list(Code code) {
    switch (code) {
        case Code::IMAGE_INTEGRITY: return kImageIntegrityCheckFailed;
        case Code::LOW_MEMORY_CRITICAL: return kDevshell;
        case Code::PARTITION_SWAP: return kImagePartitionSwap;
        case Code::BUGGY_BACKUP: return kSimpleArchiveDownload;
        case Code::BUGGY_BACKUP_LOW_MEM:
        case Code::LOW_FLASH:
        case Code::LOW_MEMORY_80:
        case Code::PART1_OK_PART2_LOW: break;
    }
    return kPartitionSafeButCleanUpRecommended;
}

// What a healthy verdict would need to have seen: the boot partition (which
// picks the target), the target's free space, the integrity statuses, the
// software banner (which says whether the image checks apply) and, for a
// model they apply to, the running image and (unless the running image
// alone decides) the backup image.
FactSet missing_evidence(const Facts& facts, Fact target_fact) {
    FactSet missing;
    if (!facts.boot) missing.add(Fact::boot_partition);
    if (!(target_fact == Fact::part1_free ? facts.part1_free : facts.part2_free)) missing.add(target_fact);
    if (!facts.integrity_failed) missing.add(Fact::integrity);
    if (!facts.model) missing.add(Fact::model);
    if (holds(flag_of(facts.model))) {
        if (!facts.primary.buggy) missing.add(Fact::primary_image);
        const bool primary_decides = holds(facts.primary.buggy) && holds(flag_of(facts.boot));
        if (!primary_decides && !facts.backup.buggy) missing.add(Fact::backup_image);
    }
    return missing;
}

}  // namespace

Verdict judge(const Facts& facts) {
    Verdict v;
    const std::optional<double> part1_mb = value_of(facts.part1_free), part2_mb = value_of(facts.part2_free);

    // A new image goes to the partition the AP does not boot from; an AP
    // whose boot partition is unknown or odd is taken to boot from part1.
    const bool boots_part2 = facts.boot && facts.boot->first == "part2";
    v.target = boots_part2 ? Partition::part1 : Partition::part2;
    const Fact target_fact = boots_part2 ? Fact::part1_free : Fact::part2_free;
    v.target_free_mb = boots_part2 ? part1_mb : part2_mb;
    v.target_low = holds(flag_of(boots_part2 ? facts.part1_free : facts.part2_free));
    const bool target_critical = v.target_free_mb && *v.target_free_mb < kCriticalMb;
    v.part1_ok_part2_low = boots_part2 && part1_mb && *part1_mb >= kRoomMb && part2_mb && *part2_mb < kRoomMb;

    // The target's free space rests on the boot partition line too: without
    // it the target would be the other partition.
    const FactSet space{Fact::boot_partition, target_fact};

    if (holds(facts.integrity_failed)) v.failures.push_back({Code::IMAGE_INTEGRITY, {Fact::integrity}});

    // The low flag only ever comes with a number, so both descriptions can be built.
    if (target_critical) v.failures.push_back({Code::LOW_MEMORY_CRITICAL, space});
    else if (v.target_low && v.target_free_mb) v.failures.push_back({Code::LOW_MEMORY_80, space});
    else if (v.part1_ok_part2_low)
        v.failures.push_back({Code::PART1_OK_PART2_LOW, {Fact::boot_partition, Fact::part1_free, Fact::part2_free}});

    // Images and flash are judged only for the models the flash check covers
    // whose radio daemon log is present.
    if (holds(flag_of(facts.model)) && facts.cnss) {
        const bool prim = holds(facts.primary.buggy);
        const bool back = holds(facts.backup.buggy);
        const bool part1 = holds(flag_of(facts.boot));
        FactSet basis{Fact::model, Fact::cnss};
        if (prim && part1) {
            // Booting from part1 with a buggy running image: only a swap,
            // and only when part2 is low; the backup is not looked at.
            if (v.target_low)
                v.failures.push_back({Code::PARTITION_SWAP,
                                      {Fact::model, Fact::cnss, Fact::primary_image, Fact::boot_partition, target_fact}});
        } else if (prim && v.target_low && target_critical) {
            v.failures.push_back({Code::LOW_FLASH,
                                  {Fact::model, Fact::cnss, Fact::primary_image, Fact::boot_partition, target_fact}});
        } else if (back) {
            // The running image had its say too: buggy on a part1 boot, it
            // would have decided alone.
            basis.add(Fact::primary_image);
            basis.add(Fact::backup_image);
            if (v.target_low) {
                basis.add(Fact::boot_partition);
                basis.add(target_fact);
                v.failures.push_back({Code::BUGGY_BACKUP_LOW_MEM, basis});
            } else {
                v.failures.push_back({Code::BUGGY_BACKUP, basis});
            }
        }
    }

    if (v.failures.size() == 1) v.recovery = single_failure_list(v.failures.front().code);
    else if (v.failures.size() > 1) v.recovery = kDevshell;
    if (!v.recovery) v.unverified = missing_evidence(facts, target_fact);
    return v;
}

}  // namespace quarnel::analysis
