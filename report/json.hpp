// The records as one JSON document, for scripts: the command's --json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analysis/fleet.hpp"
#include "report/vulnerable_rows.hpp"

namespace quarnel::report {

// Appends s as a JSON string; undecodable bytes become "\udcXX" escapes, as
// the interpreter's json module writes the same string.  Every control
// character, DEL and the C1 ones included, is a "\u00XX" escape: the text
// holds none that a terminal or a log viewer would act on, and reads back
// as the same string.
void append_json_string(std::string& out, std::string_view s);

// Whether `text` is one JSON array of strings and nothing else, in UTF-8
// with no raw control character: what append_json_string() makes of a list.
// Text read back from a store (a file anyone may have written, a server
// others record into) is pasted into a document only when it is that;
// anything else would change the document around it.
bool is_json_string_list(std::string_view text);

// A double as the interpreter's json module writes it (repr, or Infinity/NaN).
std::string json_number(double v);

// One document for the whole run:
//   {"summary_file": str,
//    "records": [the six-key record of every recovery entry, in order],
//    "aps": [every AP of the status table, in its order, with
//            "ap_name", "ap_model", "ap_ip", "file" (null for an enable-mode
//            entry), "recovery" (a record text or null), "failures" (codes),
//            "unverified" (extractor names), "facts" ({extractor: {"value",
//            "line"}}, logs only)]}
// The document comes in pieces, to be written one after another: the APs'
// entries are made on the crew's threads when there is one.
class Crew;
std::vector<std::string> run_json_pieces(const analysis::AnalysedFleet& fleet, const std::vector<VulnerableRow>& rows,
                                         std::string_view summary_file, Crew* crew = nullptr);

}  // namespace quarnel::report
