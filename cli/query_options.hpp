// The options of the queries over recorded runs: quarnel changes, runs and
// history.
#pragma once

#include <cstdint>
#include <string_view>

#include "command/jobs.hpp"

namespace quarnel::cli {

bool is_query(std::string_view word);

// Parses argv[2...] of `quarnel <query>`; a usage error ends the process
// with status 2, -h prints `help` and ends it with 0.
command::QueryRequest parse_query(int argc, char** argv, const char* help);

// --db-wait's value, in milliseconds; a usage error ends the process.
int parse_db_wait(std::string_view value);

// campaign's --stale: "90s", "30m", "36h", "7d" in seconds; a usage error
// ends the process.
std::int64_t parse_stale(std::string_view value);

}  // namespace quarnel::cli
