// The system's own words for the analysis' verdicts: failure codes and
// their descriptions, the booting-from-part2 note, the multi-failure model
// text and the six recovery procedures.  Every output that shows a verdict
// takes its words from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analysis/fleet.hpp"

namespace quarnel::report {

std::string_view code_name(analysis::Code code);

// A fact by the name of the extractor that reads it ("current_boot_partition").
std::string_view fact_key(analysis::Fact fact);
// What a log lacks when it does not give the fact ("no boot partition line").
std::string_view missing_words(analysis::Fact fact);
// The fact in plain words, for people ("Part2 free space (MB)").
std::string_view fact_label(analysis::Fact fact);

// Why the analysis found a failure, true of every combination of facts that
// yields it.  A reason may hold "{target}", the partition a new image would
// go to; append_failure_reason fills it in.
std::string_view failure_reason(analysis::Code code);
void append_failure_reason(std::string& out, analysis::Code code, analysis::Partition target);

// "Very low memory in part2 [19.9 MB]", "Backup image is buggy", ...
std::string description(const analysis::AnalysedAp& ap, const analysis::FailureCode& failure);
void append_description(std::string& out, const analysis::AnalysedAp& ap, const analysis::FailureCode& failure);

// The note of an AP that boots from part2 while only part2 is low.
std::string special_note(double part1_free_mb);
void append_special_note(std::string& out, double part1_free_mb);

// The model text of an AP's recovery entry, appended to out: with two or
// more failures the model followed by " [MULTI: " and every description.
// The report's lines and records are built in place, with no text of their
// own for each part.
void append_recovery_model(std::string& out, const analysis::AnalysedAp& ap);

// "name (model) [ip", the head of a recovery section's item and of a quick
// recovery line, its model written by model(out).
template <class Model>
void append_entry_head(std::string& out, std::string_view name, Model&& model, std::string_view ip) {
    using namespace std::string_view_literals;  // no length counted at run time
    out += name;
    out += " ("sv;
    model(out);
    out += ") ["sv;
    out += ip;
}

// "  - name (model) [ip]\n", a recovery section's item.
template <class Model>
void append_entry_item(std::string& out, std::string_view name, Model&& model, std::string_view ip) {
    using namespace std::string_view_literals;
    out += "  - "sv;
    append_entry_head(out, name, model, ip);
    out += "]\n"sv;
}

// "Active: part1 | part1 free: 97.5 MB | part2 free: N/A", a record's note
// when its partition information holds none.
void append_free_space_note(std::string& out, const analysis::PartitionInfo& info);

struct Procedure {
    std::string_view section_title;
    std::string_view record_text;
    std::string_view quick_ending;  // procedures 5 and 6 end with a note instead
    std::string_view action;        // what the operator does
    std::string_view key;           // its name for programs: the run store's, the metrics' label
};
extern const Procedure kProcedures[analysis::kRecoveryCount];

// The procedures, most urgent first: where the outputs that say what to do
// first put them.  A critically low target partition, or several failures
// at once, comes first; an AP that could not be examined at all, whose
// procedure is to collect again, comes last.
extern const analysis::Recovery kUrgency[analysis::kRecoveryCount];
// A procedure's place in kUrgency, 0 the most urgent.
std::size_t urgency_rank(analysis::Recovery r);

// What follows a quick recovery line's entry head, its line feed included:
// procedure i's ending; for the partition-safe procedure the note that
// note(out) appends when `noted`, else the low-flash words; for the
// enable-mode one its message.
template <class Note>
void append_quick_tail(std::string& out, std::size_t i, bool noted, Note&& note) {
    using namespace std::string_view_literals;
    if (i == analysis::kPartitionSafeButCleanUpRecommended) {
        if (noted) {
            out += "] -> "sv;
            note(out);
        } else {
            out += "] -> PARTITION SAFE BUT LOW FLASH"sv;
        }
    } else if (i == analysis::kEnableModeFailed) {
        out += "] -> "sv;
        out += analysis::ENABLE_FAIL_MSG;
    } else {
        out += kProcedures[i].quick_ending;
    }
    out += '\n';
}

}  // namespace quarnel::report
