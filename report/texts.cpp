/*
 * Turns the analysis' verdicts into words, from tables indexed by procedure or fact and from
 * switches over the failure codes. The functions that return a view hand out string literals,
 * which need no copy and last as long as the program. The append functions write at the end of the
 * caller's string and keep what it already holds, so one line can be built by several of them in
 * turn. A failure is worded at two lengths: a short description, which may carry the AP's own
 * figures, and a full-sentence reason, which may have a slot for the partition.
 */
#include "report/texts.hpp"

#include "report/forms.hpp"

namespace quarnel::report {

// Literal pieces as views: appended without a length count at run time.
using namespace std::string_view_literals;

using analysis::Code;

// Each action is said of every AP its procedure can hold, so it claims only
// what all of them share: the procedure's failures say the rest, AP by AP.
const Procedure kProcedures[analysis::kRecoveryCount] = {
    {"Recover with image partition swap", "Recover with image partition swap", "]-> IMAGE PARTITION SWAP",
     "The AP boots from part1 with a buggy running image, and part2, where a new image would go, is low on "
     "space: swap the image partitions before upgrading.",
     "image_partition_swap"},
    {"Recover with devshell", "Recover with devshell", "] -> DEV SHELL RECOVERY",
     "Recover from the device shell: the partition a new image would go to is critically low (below 20 MB), or "
     "the AP has more than one failure; its failures say which.",
     "devshell"},
    {"Safe state but buggy backup image", "Safe state but AP has buggy image in the backup partition",
     "] -> SIMPLE ARCHIVE DOWNLOAD",
     "The backup image is buggy and the partition a new image would go to is not shown to be low: download a "
     "safe image archive onto the AP.",
     "simple_archive_download"},
    {"Image integrity failed", "Image integrity check has failed for these APs", "] -> IMAGE INTEGRITY FAILED",
     "An image file failed its integrity check: reinstall the image before anything else.",
     "image_integrity_failed"},
    {"Partition safe but low flash", "Partition is safe but the flash storage is low", "",
     "Flash space is low, on the partition a new image would go to or on the one the AP boots from: clean up "
     "flash before upgrading.",
     "low_flash_cleanup"},
    {"Failed to enter enable mode", analysis::ENABLE_FAIL_MSG, "",
     "The collection run could not enter enable mode on the AP: provide the secret parameter and collect "
     "again.",
     "enable_mode_failed"},
};

// The order differs from that of kProcedures: the partition swap comes first there and third here.
// Each procedure stands here once, since its position in this list is its rank.
const analysis::Recovery kUrgency[analysis::kRecoveryCount] = {
    analysis::kDevshell,
    analysis::kImageIntegrityCheckFailed,
    analysis::kImagePartitionSwap,
    analysis::kSimpleArchiveDownload,
    analysis::kPartitionSafeButCleanUpRecommended,
    analysis::kEnableModeFailed,
};

// Searches kUrgency from the front, so the index of the match is the rank: kDevshell gives 0,
// kImagePartitionSwap 2, kEnableModeFailed 5.
std::size_t urgency_rank(analysis::Recovery r) {
    for (std::size_t k = 0; k < analysis::kRecoveryCount; ++k)
        if (kUrgency[k] == r) return k;
    // Reached only for a value that kUrgency does not list. The result is one past the last rank,
    // so such a value sorts after every listed procedure.
    return analysis::kRecoveryCount;
}

// There is no default case, so a compiler that checks switches over enums can point out a code
// that has no reason yet; at run time such a code gets the empty text at the end.
std::string_view failure_reason(Code code) {
    // "{target}" is the partition a new image would go to, filled in by
    // whoever shows the reason (the page fills it in its script).
    switch (code) {
        case Code::IMAGE_INTEGRITY: return "An image file failed its integrity check.";
        case Code::LOW_MEMORY_CRITICAL:
            return "{target}, where a new image would go, has less than 20 MB free: critically low.";
        case Code::LOW_MEMORY_80: return "{target}, where a new image would go, has less than 80 MB free.";
        // This reason and the one for PARTITION_SWAP name both partitions outright, because the
        // code itself settles which one boots and which one is the target. Having no slot, they
        // are copied whole by append_failure_reason.
        case Code::PART1_OK_PART2_LOW:
            return "The AP boots from part2, which has less than 80 MB free; part1, where a new image would go, has "
                   "room.";
        case Code::PARTITION_SWAP:
            return "The running image is buggy and the AP boots from part1; part2, where a new image would go, is "
                   "low on space.";
        // The boot partition may be unknown here, so the target stays a slot instead of being
        // named as in PARTITION_SWAP.
        case Code::LOW_FLASH:
            return "The running image is buggy, the log does not show the AP booting from part1, and {target}, "
                   "where a new image would go, is critically low.";
        case Code::BUGGY_BACKUP_LOW_MEM:
            return "The backup image is buggy, and {target}, where a new image would go, is low on space.";
        case Code::BUGGY_BACKUP:
            return "The backup image is buggy; {target}, where a new image would go, is not shown to be low.";
    }
    return "";
}

// Fills the first slot only, so a reason may hold at most one. For BUGGY_BACKUP the slot is found
// at offset 27: the 27 characters before it are copied, then the partition's name, then the text
// from offset 35 on, as the slot is 8 characters long.
void append_failure_reason(std::string& out, Code code, analysis::Partition target) {
    const std::string_view reason = failure_reason(code);
    const std::string_view hole = "{target}";
    const std::size_t at = reason.find(hole);
    // A reason without a slot is complete as it stands, and target is then ignored.
    if (at == std::string_view::npos) return void(out += reason);
    out += reason.substr(0, at);
    std::string_view name = target == analysis::Partition::part1 ? "part1"sv : "part2"sv;
    // The partition's name opens the sentence as it is written: lower case.
    out += name;
    out += reason.substr(at + hole.size());
}

// The entries of this table, of kKeys and of kWords are matched to facts by position alone, so all
// three must follow the order of the Fact enumerators, in which part2's free space comes before
// part1's. A new fact needs an entry at the same place in each; a forgotten last one would compile
// and read as an empty text.
std::string_view fact_label(analysis::Fact fact) {
    static constexpr std::string_view kLabels[analysis::kFactCount] = {
        "Host name (run header)",   "Model",           "IP address (run header)", "Radio daemon log",
        "Running image",            "Backup image",    "Boot partition",          "Image integrity failed",
        "Part2 free space (MB)",    "Part1 free space (MB)",
    };
    // The index is not checked, so fact must be a real enumerator, below kFactCount.
    return kLabels[static_cast<std::size_t>(fact)];
}

std::string_view fact_key(analysis::Fact fact) {
    static constexpr std::string_view kKeys[analysis::kFactCount] = {
        "ap_hostname_from_run_header", "ap_model_from_log",      "ap_ip_from_run_header", "cnssdaemon_log_present",
        "primary_version_check",       "backup_version_check",   "current_boot_partition", "image_integrity_failed",
        "part2_mem_available_mb",      "part1_mem_available_mb",
    };
    return kKeys[static_cast<std::size_t>(fact)];
}

std::string_view missing_words(analysis::Fact fact) {
    static constexpr std::string_view kWords[analysis::kFactCount] = {
        "no run header with a host name",
        "no software banner with a model",
        "no IP address",
        "no radio daemon log row",
        "no readable running image version",
        "no readable backup image version",
        "no boot partition line",
        "no six readable integrity statuses",
        "no part2 free space",
        "no part1 free space",
    };
    return kWords[static_cast<std::size_t>(fact)];
}

// The spelling equals the enumerator's. The debug trace prints it in its failure list, so renaming
// one changes that output.
std::string_view code_name(Code code) {
    switch (code) {
        case Code::IMAGE_INTEGRITY: return "IMAGE_INTEGRITY";
        case Code::LOW_MEMORY_CRITICAL: return "LOW_MEMORY_CRITICAL";
        case Code::LOW_MEMORY_80: return "LOW_MEMORY_80";
        case Code::PART1_OK_PART2_LOW: return "PART1_OK_PART2_LOW";
        case Code::PARTITION_SWAP: return "PARTITION_SWAP";
        case Code::LOW_FLASH: return "LOW_FLASH";
        case Code::BUGGY_BACKUP_LOW_MEM: return "BUGGY_BACKUP_LOW_MEM";
        case Code::BUGGY_BACKUP: return "BUGGY_BACKUP";
    }
    return "";
}

// The figure is written with one decimal: 97.5 gives "(97.5 MB)".
void append_special_note(std::string& out, double part1_free_mb) {
    out += "AP is booting from part2. Part1 has sufficient free space ("sv;
    append_fixed(out, part1_free_mb, 1);
    out += " MB) for image installation. Low free space detected only in part2."sv;
}

std::string special_note(double part1_free_mb) {
    std::string out;
    append_special_note(out, part1_free_mb);
    return out;
}

void append_free_space_note(std::string& out, const analysis::PartitionInfo& info) {
    // A partition whose free space is not known shows as N/A, which keeps it apart from a full
    // one, shown as 0.0 MB.
    auto mb = [&](const std::optional<double>& v) {
        if (!v) return void(out += "N/A"sv);
        append_fixed(out, *v, 1);
        out += " MB"sv;
    };
    out += "Active: "sv;
    out += info.active_boot_part;
    out += " | part1 free: "sv;
    mb(info.part1_free_mb);
    out += " | part2 free: "sv;
    mb(info.part2_free_mb);
}

// Some descriptions carry figures from the AP, so the failure must be one of this AP's own: the
// code decides which optional values are read, and they are read without a test.
void append_description(std::string& out, const analysis::AnalysedAp& ap, const analysis::FailureCode& failure) {
    const analysis::Verdict& v = ap.verdict;
    // Writes the lead, the partition and its free space: part2 with 19.9 MB free gives "Very low
    // memory in part2 [19.9 MB]". It needs target_free_mb to be set, which the two low-memory
    // codes must guarantee.
    auto target = [&](std::string_view lead) {
        out += lead;
        out += v.target == analysis::Partition::part1 ? "part1"sv : "part2"sv;
        out += " ["sv;
        append_fixed(out, *v.target_free_mb, 1);
        out += " MB]"sv;
    };
    switch (failure.code) {
        case Code::IMAGE_INTEGRITY: out += "Image integrity failed"sv; break;
        case Code::LOW_MEMORY_CRITICAL: target("Very low memory in "); break;
        case Code::LOW_MEMORY_80: target("Low memory in "); break;
        // Needs part1's free space to have been read from the log, since the note quotes it.
        case Code::PART1_OK_PART2_LOW: append_special_note(out, ap.facts.part1_free->first); break;
        case Code::PARTITION_SWAP: out += "Partition swap required"sv; break;
        case Code::LOW_FLASH: out += "Low flash cleanup needed"sv; break;
        case Code::BUGGY_BACKUP_LOW_MEM: out += "Backup buggy + low flash"sv; break;
        case Code::BUGGY_BACKUP: out += "Backup image is buggy"sv; break;
    }
}

std::string description(const analysis::AnalysedAp& ap, const analysis::FailureCode& failure) {
    std::string out;
    append_description(out, ap, failure);
    return out;
}

// An AP with failures IMAGE_INTEGRITY and BUGGY_BACKUP gets its model followed by " [MULTI: Image
// integrity failed, Backup image is buggy]". The descriptions keep the order of the verdict's
// failure list.
void append_recovery_model(std::string& out, const analysis::AnalysedAp& ap) {
    out += ap.model();
    const auto& failures = ap.verdict.failures;
    // With one failure or none, the model stands alone.
    if (failures.size() < 2) return;
    out += " [MULTI: "sv;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) out += ", "sv;
        append_description(out, ap, failures[i]);
    }
    out += "]"sv;
}

}  // namespace quarnel::report
