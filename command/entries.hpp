// The APs that failed to enter enable mode, as the command takes them:
// "NAME[,MODEL[,IP]]" arguments and JSON or CSV files.  Missing or empty
// values take the same defaults as the module's intake.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/records.hpp"

namespace quarnel::command {

// A malformed entry or file; the message names the problem.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

analysis::EnableFailedAp entry_from_fields(std::string_view name, std::string_view model, std::string_view ip);

// "NAME[,MODEL[,IP]]": split at the first two commas.
analysis::EnableFailedAp parse_entry_argument(std::string_view arg);

// A JSON list of objects with the keys "name", "model" and "ip" (strings or
// null), or a CSV file whose header names the columns; by the extension
// .json/.csv, else JSON when the first non-blank character is "[".
std::vector<analysis::EnableFailedAp> read_entry_file(const std::string& path);

}  // namespace quarnel::command
