// The status table of a run as CSV (the command's --csv), for the
// spreadsheets operators hand on: one row per AP, in the order of the
// summary file's status table and of the JSON document's "aps" (the logs,
// then the enable-mode entries).
#pragma once

#include <string>

#include "analysis/fleet.hpp"

namespace quarnel::report {

// The header row and every AP's row.  The first eleven columns are the
// summary file's status table, under its headings, with a fact the log did
// not give left empty (the table writes "None") and the free space exact
// (the shortest text that reads back as the same number, where the table
// rounds to two places); then the AP's IP address, its verdict (EXPOSED,
// UNVERIFIED or OK), the recovery text of its record, its failure codes and
// the facts its log lacked (each list space-separated), and its log.  The
// rows are made on the crew's threads when there is one; the bytes are the
// same for any number.
class Crew;
std::string status_csv(const analysis::AnalysedFleet& fleet, Crew* crew = nullptr);

}  // namespace quarnel::report
