/*
 * Turns the fleet's recovery entries into one VulnerableRow each, in the order recovery_entries()
 * lists them, and formats optional megabyte figures as text. The entries are gathered first on the
 * calling thread; in_parts() then splits their indexes into ranges, and each range fills its own
 * rows from the fleet, which is only read.
 */
#include "report/records.hpp"

#include "report/forms.hpp"
#include "report/parallel.hpp"
#include "report/summary.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

std::string fmt_mb(const std::optional<double>& v) {
    if (!v) return "N/A";
    std::string out;
    append_fixed(out, *v, 1);
    out += " MB";
    return out;
}

std::vector<VulnerableRow> vulnerable_rows(const analysis::AnalysedFleet& fleet, Crew* crew) {
    const std::vector<RecoveryEntry> entries = recovery_entries(fleet);
    // Sized before the parts start, so that each part assigns to rows[k] in place: the vector
    // never grows while threads write to it, and the rows need no joining afterwards.
    std::vector<VulnerableRow> rows(entries.size());
    // Each row is its entry's alone: made in parts, side by side.
    in_parts(entries.size(), crew, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = entries[k].procedure;
            const analysis::ApRef ref = entries[k].ref;
            VulnerableRow& row = rows[k];
            row.ap = ref;
            row.ap_name = fleet.name(ref);
            // ref.index counts within the list that ref.kind names, so the kind is checked before
            // indexing; a missing model becomes an empty text.
            if (ref.kind == analysis::ApRef::log) append_recovery_model(row.ap_model, fleet.aps[ref.index]);
            else row.ap_model = fleet.enable_failed[ref.index].model.value_or("");
            row.ap_ip = fleet.ip(ref);
            row.recovery = kProcedures[i].record_text;
            std::optional<analysis::PartitionInfo> info = fleet.partition_info(row.ap_name, row.ap_ip);
            row.active_boot_part = info ? info->active_boot_part : "unknown";
            // The note as partition_note() gives it (never empty), else the
            // free space, each written into the row's own text.
            const auto note = info ? info->note : analysis::PartitionInfo::none;
            row.noted = note != analysis::PartitionInfo::none;
            if (note == analysis::PartitionInfo::part1_ok_part2_low) {
                // An entry with this note must have a part1_free_mb that holds a value: it is
                // dereferenced here.
                append_special_note(row.partition_note, *info->part1_free_mb);
            } else if (note == analysis::PartitionInfo::enable_failed) {
                row.partition_note = analysis::ENABLE_FAIL_MSG;
            } else {
                row.partition_note.reserve(72);
                append_free_space_note(row.partition_note,
                                       info ? *info : analysis::PartitionInfo{"unknown", std::nullopt, std::nullopt});
            }
        }
    });
    return rows;
}

}  // namespace quarnel::report
