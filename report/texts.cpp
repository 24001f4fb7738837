#include "report/texts.hpp"

#include "report/forms.hpp"

namespace quarnel::report {

// Literal pieces as views: appended without a length count at run time.
using namespace std::string_view_literals;

using analysis::Code;

const Procedure kProcedures[analysis::kRecoveryCount] = {
    {"Recover with image partition swap", "Recover with image partition swap", "]-> IMAGE PARTITION SWAP",
     "Boot the AP from its other image partition, which holds a safe image, before upgrading.", "image_partition_swap"},
    {"Recover with devshell", "Recover with devshell", "] -> DEV SHELL RECOVERY",
     "Free flash space from the device shell: the target partition is critically low, or the AP has several "
     "problems at once.", "devshell"},
    {"Safe state but buggy backup image", "Safe state but AP has buggy image in the backup partition",
     "] -> SIMPLE ARCHIVE DOWNLOAD",
     "The running image is safe but the backup partition holds a buggy one: download a safe image archive into it.",
     "simple_archive_download"},
    {"Image integrity failed", "Image integrity check has failed for these APs", "] -> IMAGE INTEGRITY FAILED",
     "One of the image files failed its integrity check: reinstall the image before anything else.",
     "image_integrity_failed"},
    {"Partition safe but low flash", "Partition is safe but the flash storage is low", "",
     "The partition a new image would go to is low on space (or only the boot partition is): clean up flash "
     "before upgrading.", "low_flash_cleanup"},
    {"Failed to enter enable mode", analysis::ENABLE_FAIL_MSG, "",
     "The collection run could not enter enable mode on the AP: provide the secret parameter and collect again.",
     "enable_mode_failed"},
};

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

void append_description(std::string& out, const analysis::AnalysedAp& ap, const analysis::FailureCode& failure) {
    const analysis::Verdict& v = ap.verdict;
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

void append_recovery_model(std::string& out, const analysis::AnalysedAp& ap) {
    out += ap.model();
    const auto& failures = ap.verdict.failures;
    if (failures.size() < 2) return;
    out += " [MULTI: "sv;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) out += ", "sv;
        append_description(out, ap, failures[i]);
    }
    out += "]"sv;
}

}  // namespace quarnel::report
