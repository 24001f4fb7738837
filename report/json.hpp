// The records as one JSON document, for scripts: the command's --json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/records.hpp"

namespace quarnel::report {

// Appends s as a JSON string; undecodable bytes become "\udcXX" escapes, as
// the interpreter's json module writes the same string.
void append_json_string(std::string& out, std::string_view s);

// An array of one object per record, each with the six record keys in
// order and "summary_file".
std::string records_json(const std::vector<VulnerableRow>& rows, std::string_view summary_file);

}  // namespace quarnel::report
