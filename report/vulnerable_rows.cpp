#include "report/vulnerable_rows.hpp"

#include "report/forms.hpp"
#include "report/parallel.hpp"
#include "report/summary.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

// Literal pieces as views: appended without a length count at run time.
using namespace std::string_view_literals;

namespace {

// A record's own model text, for its item and quick line.
auto model_of(const VulnerableRow& row) {
    return [&row](std::string& out) { out += row.ap_model; };
}

// The quick recovery line of a record of procedure i, its line feed
// included.
void append_quick_line(std::string& out, std::size_t i, const VulnerableRow& row) {
    append_entry_head(out, row.ap_name, model_of(row), row.ap_ip);
    append_quick_tail(out, i, row.noted, [&](std::string& o) { o += row.partition_note; });
}

// Room for a usual item or quick line.
constexpr std::size_t kLineBytes = 96;

}  // namespace

std::vector<VulnerableRow> vulnerable_rows(const analysis::AnalysedFleet& fleet, Crew* crew, Lines* items,
                                           Lines* quick, bool keep) {
    const std::vector<RecoveryEntry> entries = recovery_entries(fleet);
    std::vector<VulnerableRow> rows(keep ? entries.size() : 0);
    // The lines in the parts in_parts() makes the records in, as Lines::of
    // would make them.
    const std::size_t parts = parts_for(entries.size(), crew);
    for (Lines* lines : {items, quick})
        if (lines) lines->parts.assign(parts, Lines::Part{});
    // Each row is its entry's alone: made in parts, side by side.
    in_parts(entries.size(), crew, [&](std::size_t part, std::size_t begin, std::size_t end) {
        Lines::Part* item_part = items ? &items->parts[part] : nullptr;
        Lines::Part* quick_part = quick ? &quick->parts[part] : nullptr;
        for (Lines::Part* p : {item_part, quick_part}) {
            if (!p) continue;
            p->first = begin;
            p->ends.reserve(end - begin);
            p->text.reserve((end - begin) * kLineBytes);
        }
        VulnerableRow scratch;
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = entries[k].procedure;
            const analysis::ApRef ref = entries[k].ref;
            if (!keep) {
                // Its texts' room kept from one entry to the next.
                for (std::string* text : {&scratch.ap_name, &scratch.ap_model, &scratch.ap_ip,
                                          &scratch.active_boot_part, &scratch.partition_note})
                    text->clear();
                scratch.noted = false;
            }
            VulnerableRow& row = keep ? rows[k] : scratch;
            row.ap = ref;
            row.ap_name = fleet.name(ref);
            if (ref.kind == analysis::ApRef::log) {
                // Room at once for a model with its failures' descriptions,
                // which would otherwise grow the text three times over.
                const analysis::AnalysedAp& ap = fleet.aps[ref.index];
                const std::size_t failures = ap.verdict.failures.size();
                if (failures >= 2) row.ap_model.reserve(ap.model().size() + 48 * failures);
                append_recovery_model(row.ap_model, ap);
            } else {
                row.ap_model = fleet.enable_failed[ref.index].model.value_or("");
            }
            row.ap_ip = fleet.ip(ref);
            row.recovery = kProcedures[i].record_text;
            // A row that is not kept needs only the note its quick line
            // shows, which only that procedure's line does.
            const bool noted_line = i == analysis::kPartitionSafeButCleanUpRecommended;
            std::optional<analysis::PartitionInfo> info;
            if (keep || noted_line) info = fleet.partition_info(ref);
            if (keep) row.active_boot_part = info ? info->active_boot_part : "unknown";
            // The note the partition information holds (never empty), else
            // the free space, each written into the row's own text.
            const auto note = info ? info->note : analysis::PartitionInfo::none;
            row.noted = note != analysis::PartitionInfo::none;
            if (note == analysis::PartitionInfo::part1_ok_part2_low) {
                append_special_note(row.partition_note, *info->part1_free_mb);
            } else if (note == analysis::PartitionInfo::enable_failed) {
                row.partition_note = analysis::ENABLE_FAIL_MSG;
            } else if (keep) {
                row.partition_note.reserve(72);
                append_free_space_note(row.partition_note,
                                       info ? *info : analysis::PartitionInfo{"unknown", std::nullopt, std::nullopt});
            }
            // A part's items stop at its first that is no valid UTF-8.
            if (item_part && !item_part->bad)
                item_part->add([&](std::string& out) { append_entry_item(out, row.ap_name, model_of(row), row.ap_ip); },
                               true);
            if (quick_part) quick_part->add([&](std::string& out) { append_quick_line(out, i, row); }, false);
        }
    });
    return rows;
}

}  // namespace quarnel::report
