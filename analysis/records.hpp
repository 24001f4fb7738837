// The records of one fleet analysis: what the per-AP evaluation and the
// enable-mode intake collect, and what the report stage reads.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnel::analysis {

inline constexpr std::string_view ENABLE_FAIL_MSG =
    "Failed to enter enable mode. This may be caused by high storage utilization on the active boot "
    "partition or a missing 'secret' parameter. Please ensure the 'secret' parameter is provided and retry.";

inline constexpr double kCriticalMb = 20.0;  // below: critically low
inline constexpr double kRoomMb = 80.0;      // from here: room enough; below: low

struct FailureCode {
    std::string_view code;
    std::string description;
};

// The eleven columns of the status table, which are also the row's keys.
inline constexpr std::size_t kStatusColumns = 11;
inline constexpr std::array<std::string_view, kStatusColumns> kStatusHeaders = {
    "AP Name",      "Model",          "Primary Image",          "Primary Buggy",
    "Backup Image", "Backup Buggy",   "Boot Partition",         "Image Integrity Failed",
    "Part1 Free MB", "Part2 Free MB", "Low Memory",
};

struct StatusRow {
    std::array<std::string, kStatusColumns> cells;
    // >= 0: the model cell of this enable-mode entry has no text (see
    // EnableFailedAp::model_failed); writing the row raises its error.
    long unwritable_entry = -1;
};

struct PartitionInfo {
    std::string active_boot_part;
    std::optional<double> part1_free_mb;
    std::optional<double> part2_free_mb;
    std::optional<std::string> special_note;
};

// An AP that the caller reports as having failed to enter enable mode, with
// the defaults applied and every value in its text form.
struct EnableFailedAp {
    std::string name, model, ip;
    // The caller's model value could not be turned into text.  Its text is
    // first needed for the status table, so the error is due there.
    bool model_failed = false;
};

// (AP name, model text, IP address).  `caller_entry` is the index of the
// enable-mode entry a triple came from, -1 for an evaluated log: the binding
// hands such records back with the caller's own values.
struct RecoveryEntry {
    std::string name, model, ip;
    long caller_entry = -1;
};

// The six recovery procedures, in their fixed order.
enum Recovery : std::size_t {
    kImagePartitionSwap,
    kDevshell,
    kSimpleArchiveDownload,
    kImageIntegrityCheckFailed,
    kPartitionSafeButCleanUpReccomended,
    kEnableModeFailed,
    kRecoveryCount,
};

struct Fleet {
    std::array<std::vector<RecoveryEntry>, kRecoveryCount> recovery;
    std::unordered_map<std::string, PartitionInfo> ap_partition_info;
    std::vector<StatusRow> status_rows;

    static std::string key(std::string_view name, std::string_view ip) {
        std::string k;
        k.reserve(name.size() + 1 + ip.size());
        k += name;
        k += '|';
        k += ip;
        return k;
    }
    // Storing under a key already present replaces the earlier information.
    void store_partition_info(std::string_view name, std::string_view ip, PartitionInfo info) {
        ap_partition_info.insert_or_assign(key(name, ip), std::move(info));
    }
    const PartitionInfo* partition_info(std::string_view name, std::string_view ip) const {
        auto it = ap_partition_info.find(key(name, ip));
        return it == ap_partition_info.end() ? nullptr : &it->second;
    }
};

struct VulnerableRow {
    std::string ap_name, ap_model, ap_ip;
    std::string_view recovery;
    std::string active_boot_part, partition_note;
    long caller_entry = -1;
};

// Receives the debug trace, one line at a time, without its line feed.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void line(std::string_view text) = 0;

    // A fixed label followed by a value, as most trace lines are.
    void field(std::string_view label, std::string_view value) {
        std::string text(label);
        text += value;
        line(text);
    }
};

}  // namespace quarnel::analysis
