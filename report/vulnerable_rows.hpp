// The records of the susceptible APs, one per recovery list entry, as the
// caller of the analysis gets them back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/fleet.hpp"
#include "report/parallel.hpp"

namespace quarnel::report {

struct VulnerableRow {
    analysis::ApRef ap;  // an enable-mode entry's record carries the caller's own values
    std::string ap_name, ap_model, ap_ip;
    std::string_view recovery;
    std::string active_boot_part, partition_note;
    // partition_note is the note the partition information holds (the
    // booting-from-part2 note or the enable-mode message), not the
    // free-space text.
    bool noted = false;
};

// The records of every recovery list entry, in procedure order, made on the
// crew's threads when there is one (see parallel.hpp).  With `items` and
// `quick`, each entry's recovery section item (checked, as the file gets
// it) and quick recovery line are made of its record's texts beside it, in
// the same order: one pass over the entries, each line made on the thread
// that has just made its record.  Without `keep`, only those lines are made,
// each record's texts in a scratch record that is not kept (a run that
// shows no record needs the lines and the records' number alone).
std::vector<VulnerableRow> vulnerable_rows(const analysis::AnalysedFleet& fleet, Crew* crew = nullptr,
                                           Lines* items = nullptr, Lines* quick = nullptr, bool keep = true);

}  // namespace quarnel::report
