// The system's own words for the analysis' verdicts: failure codes and
// their descriptions, the booting-from-part2 note, the multi-failure model
// text and the six recovery procedures.  Every output that shows a verdict
// takes its words from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analysis/records.hpp"

namespace quarnel::report {

std::string_view code_name(analysis::Code code);

// A fact by the name of the extractor that reads it ("current_boot_partition").
std::string_view fact_key(analysis::Fact fact);
// What a log lacks when it does not give the fact ("no boot partition line").
std::string_view missing_words(analysis::Fact fact);

// "Very low memory in part2 [19.9 MB]", "Backup image is buggy", ...
std::string description(const analysis::AnalysedAp& ap, const analysis::FailureCode& failure);
void append_description(std::string& out, const analysis::AnalysedAp& ap, const analysis::FailureCode& failure);

// The note of an AP that boots from part2 while only part2 is low.
std::string special_note(double part1_free_mb);
void append_special_note(std::string& out, double part1_free_mb);

// The AP's note as its partition information holds it: absent, the
// booting-from-part2 note, or the enable-mode message.
std::optional<std::string> partition_note(const analysis::PartitionInfo& info);

// The model text of an AP's recovery entry: with two or more failures the
// model followed by " [MULTI: " and every description.
std::string recovery_model(const analysis::AnalysedAp& ap);
// The same, appended to out: the report's lines and records are built in
// place, with no text of their own for each part.
void append_recovery_model(std::string& out, const analysis::AnalysedAp& ap);

// "Active: part1 | part1 free: 97.5 MB | part2 free: N/A", a record's note
// when its partition information holds none.
void append_free_space_note(std::string& out, const analysis::PartitionInfo& info);

struct Procedure {
    std::string_view section_title;
    std::string_view record_text;
    std::string_view quick_ending;  // procedures 5 and 6 end with a note instead
    std::string_view action;        // what the operator does
};
extern const Procedure kProcedures[analysis::kRecoveryCount];

}  // namespace quarnel::report
