#include "report/texts.hpp"

#include "report/forms.hpp"

namespace quarnel::report {

using analysis::Code;

const Procedure kProcedures[analysis::kRecoveryCount] = {
    {"Recover with image partition swap", "Recover with image partition swap", "]-> IMAGE PARTITION SWAP"},
    {"Recover with devshell", "Recover with devshell", "] -> DEV SHELL RECOVERY"},
    {"Safe state but buggy backup image", "Safe state but AP has buggy image in the backup partition",
     "] -> SIMPLE ARCHIVE DOWNLOAD"},
    {"Image integrity failed", "Image integrity check has failed for these APs", "] -> IMAGE INTEGRITY FAILED"},
    {"Partition safe but low flash", "Partition is safe but the flash storage is low", ""},
    {"Failed to enter enable mode", analysis::ENABLE_FAIL_MSG, ""},
};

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

std::string special_note(double part1_free_mb) {
    return "AP is booting from part2. Part1 has sufficient free space (" + fixed(part1_free_mb, 1) +
           " MB) for image installation. Low free space detected only in part2.";
}

std::optional<std::string> partition_note(const analysis::PartitionInfo& info) {
    switch (info.note) {
        case analysis::PartitionInfo::part1_ok_part2_low: return special_note(*info.part1_free_mb);
        case analysis::PartitionInfo::enable_failed: return std::string(analysis::ENABLE_FAIL_MSG);
        case analysis::PartitionInfo::none: break;
    }
    return std::nullopt;
}

std::string description(const analysis::AnalysedAp& ap, const analysis::FailureCode& failure) {
    const analysis::Verdict& v = ap.verdict;
    auto target = [&](std::string_view lead) {
        std::string d(lead);
        d += v.target == analysis::Partition::part1 ? "part1" : "part2";
        d += " [";
        d += fixed(*v.target_free_mb, 1);
        d += " MB]";
        return d;
    };
    switch (failure.code) {
        case Code::IMAGE_INTEGRITY: return "Image integrity failed";
        case Code::LOW_MEMORY_CRITICAL: return target("Very low memory in ");
        case Code::LOW_MEMORY_80: return target("Low memory in ");
        case Code::PART1_OK_PART2_LOW: return special_note(ap.facts.part1_free->first);
        case Code::PARTITION_SWAP: return "Partition swap required";
        case Code::LOW_FLASH: return "Low flash cleanup needed";
        case Code::BUGGY_BACKUP_LOW_MEM: return "Backup buggy + low flash";
        case Code::BUGGY_BACKUP: return "Backup image is buggy";
    }
    return "";
}

std::string recovery_model(const analysis::AnalysedAp& ap) {
    std::string model(ap.model());
    const auto& failures = ap.verdict.failures;
    if (failures.size() < 2) return model;
    model += " [MULTI: ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) model += ", ";
        model += description(ap, failures[i]);
    }
    model += "]";
    return model;
}

}  // namespace quarnel::report
