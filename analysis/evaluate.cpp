#include "analysis/evaluate.hpp"

#include "analysis/forms.hpp"

namespace quarnel::analysis {

namespace {

bool holds(const std::optional<bool>& flag) { return flag.value_or(false); }

std::string special_note_text(double part1_mb) {
    return "AP is booting from part2. Part1 has sufficient free space (" + fixed(part1_mb, 1) +
           " MB) for image installation. Low free space detected only in part2.";
}

Recovery single_failure_list(std::string_view code) {
    if (code == "IMAGE_INTEGRITY") return kImageIntegrityCheckFailed;
    if (code == "LOW_MEMORY_CRITICAL") return kDevshell;
    if (code == "PARTITION_SWAP") return kImagePartitionSwap;
    if (code == "BUGGY_BACKUP") return kSimpleArchiveDownload;
    // BUGGY_BACKUP_LOW_MEM, LOW_FLASH, LOW_MEMORY_80, PART1_OK_PART2_LOW
    return kPartitionSafeButCleanUpReccomended;
}

}  // namespace

Verdict judge(const Evidence& ev) {
    Verdict v;
    // A new image goes to the partition the AP does not boot from.
    const bool boots_part2 = ev.part && *ev.part == "part2";
    const std::string_view target_part_name = boots_part2 ? "part1" : "part2";
    const std::optional<double>& target_mem_mb = boots_part2 ? ev.part1_mem_mb : ev.mem_mb;
    const bool target_low = holds(boots_part2 ? ev.part1_mem_low : ev.mem_low);
    const bool target_critical = target_mem_mb && *target_mem_mb < kCriticalMb;

    const bool part1_ok_part2_low = boots_part2 && ev.part1_mem_mb && *ev.part1_mem_mb >= kRoomMb && ev.mem_mb &&
                                    *ev.mem_mb < kRoomMb;
    if (part1_ok_part2_low) v.special_note = special_note_text(*ev.part1_mem_mb);

    if (holds(ev.integ_fail)) v.failures.push_back({"IMAGE_INTEGRITY", "Image integrity failed"});

    auto target_desc = [&](std::string_view lead) {
        std::string d(lead);
        d += target_part_name;
        d += " [";
        d += fixed(*target_mem_mb, 1);
        d += " MB]";
        return d;
    };
    // The low flag only ever comes with a number, so both descriptions can be built.
    if (target_critical) v.failures.push_back({"LOW_MEMORY_CRITICAL", target_desc("Very low memory in ")});
    else if (target_low && target_mem_mb) v.failures.push_back({"LOW_MEMORY_80", target_desc("Low memory in ")});
    else if (part1_ok_part2_low) v.failures.push_back({"PART1_OK_PART2_LOW", *v.special_note});

    // Images and flash are judged only for the models the flash check covers
    // whose radio daemon log is present.
    if (holds(ev.ap_model_check) && ev.cnss) {
        const bool prim = holds(ev.primary.buggy);
        const bool back = holds(ev.backup.buggy);
        if (prim && holds(ev.part1)) {
            // Booting from part1 with a buggy running image: only a swap,
            // and only when part2 is low; the backup is not looked at.
            if (target_low) v.failures.push_back({"PARTITION_SWAP", "Partition swap required"});
        } else if (prim && target_low && target_critical) {
            v.failures.push_back({"LOW_FLASH", "Low flash cleanup needed"});
        } else if (back) {
            if (target_low) v.failures.push_back({"BUGGY_BACKUP_LOW_MEM", "Backup buggy + low flash"});
            else v.failures.push_back({"BUGGY_BACKUP", "Backup image is buggy"});
        }
    }

    if (v.failures.size() == 1) v.recovery = single_failure_list(v.failures.front().code);
    else if (v.failures.size() > 1) v.recovery = kDevshell;
    return v;
}

void evaluate(const Evidence& ev, Fleet& fleet, TraceSink& trace) {
    Verdict v = judge(ev);

    PartitionInfo info;
    info.active_boot_part = (ev.part && !ev.part->empty()) ? *ev.part : "unknown";
    info.part1_free_mb = ev.part1_mem_mb;
    info.part2_free_mb = ev.mem_mb;
    info.special_note = v.special_note;
    fleet.store_partition_info(ev.ap_name, ev.ap_ip, std::move(info));

    auto or_none = [](const std::optional<std::string>& s) -> std::string_view {
        return s ? std::string_view(*s) : std::string_view("None");
    };
    trace.field("[PARSER] cnssdaemon present : ", flag_text(ev.cnss));
    trace.field("[PARSER] Primary Image     : ", or_none(ev.primary.image));
    trace.field("[PARSER] Primary Buggy     : ", flag_text(ev.primary.buggy));
    trace.field("[PARSER] Backup Image      : ", or_none(ev.backup.image));
    trace.field("[PARSER] Backup Buggy      : ", flag_text(ev.backup.buggy));
    trace.field("[PARSER] Boot Partition    : ", or_none(ev.part));
    trace.field("[PARSER] Is Part1          : ", flag_text(ev.part1));
    trace.field("[PARSER] Integrity Failed  : ", flag_text(ev.integ_fail));
    trace.field("[PARSER] Free MB Part2     : ", ev.mem_mb ? repr_double(*ev.mem_mb) : std::string("None"));
    trace.field("[PARSER] Low Memory Flag   : ", flag_text(ev.mem_low));

    StatusRow row;
    auto mb_cell = [](const std::optional<double>& mb) { return mb ? fixed(*mb, 2) : std::string(); };
    row.cells = {
        ev.ap_name,
        ev.ap_model_sig,
        ev.primary.image.value_or(""),
        std::string(flag_text(ev.primary.buggy)),
        ev.backup.image.value_or(""),
        std::string(flag_text(ev.backup.buggy)),
        ev.part.value_or(""),
        std::string(flag_text(ev.integ_fail)),
        mb_cell(ev.part1_mem_mb),
        mb_cell(ev.mem_mb),
        std::string(flag_text(ev.mem_low)),
    };
    fleet.status_rows.push_back(std::move(row));

    trace.line("[PARSER] Failure List:");
    for (const FailureCode& f : v.failures) {
        std::string line = "    ";
        line += f.code;
        line += " -> ";
        line += f.description;
        trace.line(line);
    }
    trace.line(v.failures.empty() ? "[PARSER] RESULT: AP NOT MARKED VULNERABLE" : "[PARSER] RESULT: AP MARKED VULNERABLE");

    if (!v.recovery) return;
    RecoveryEntry entry{ev.ap_name, ev.ap_model_sig, ev.ap_ip};
    if (v.failures.size() > 1) {
        entry.model += " [MULTI: ";
        for (std::size_t i = 0; i < v.failures.size(); ++i) {
            if (i) entry.model += ", ";
            entry.model += v.failures[i].description;
        }
        entry.model += "]";
    }
    fleet.recovery[*v.recovery].push_back(std::move(entry));
}

}  // namespace quarnel::analysis
