#include "report/records.hpp"

#include "report/forms.hpp"
#include "report/parallel.hpp"
#include "report/summary.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

std::string fmt_mb(const std::optional<double>& v) { return v ? fixed(*v, 1) + " MB" : std::string("N/A"); }

std::vector<VulnerableRow> vulnerable_rows(const analysis::AnalysedFleet& fleet, Crew* crew) {
    const std::vector<RecoveryEntry> entries = recovery_entries(fleet);
    std::vector<VulnerableRow> rows(entries.size());
    // Each row is its entry's alone: made in parts, side by side.
    in_parts(entries.size(), crew, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = entries[k].procedure;
            const analysis::ApRef ref = entries[k].ref;
            VulnerableRow& row = rows[k];
            row.ap = ref;
            row.ap_name = fleet.name(ref);
            if (ref.kind == analysis::ApRef::log) row.ap_model = recovery_model(fleet.aps[ref.index]);
            else row.ap_model = fleet.enable_failed[ref.index].model.value_or("");
            row.ap_ip = fleet.ip(ref);
            row.recovery = kProcedures[i].record_text;
            std::optional<analysis::PartitionInfo> info = fleet.partition_info(row.ap_name, row.ap_ip);
            row.active_boot_part = info ? info->active_boot_part : "unknown";
            std::optional<std::string> note = info ? partition_note(*info) : std::nullopt;
            if (note && !note->empty()) {
                row.partition_note = std::move(*note);
            } else {
                row.partition_note = "Active: " + row.active_boot_part +
                                     " | part1 free: " + fmt_mb(info ? info->part1_free_mb : std::nullopt) +
                                     " | part2 free: " + fmt_mb(info ? info->part2_free_mb : std::nullopt);
            }
        }
    });
    return rows;
}

}  // namespace quarnel::report
