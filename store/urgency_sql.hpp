// The procedures' order of urgency as SQL, for the engines' campaign
// queries: one text for both, so the two engines rank a site's APs alike.
#pragma once

#include <string>

#include "analysis/fleet.hpp"
#include "report/texts.hpp"

namespace quarnel::store {

// A CASE over the stored procedure id (the position in kProcedureKeys plus
// one) giving its place in report::kUrgency, 0 the most urgent; an AP with
// no procedure ranks last.  Both dialects read it the same.
inline std::string urgency_case(const char* column) {
    std::string out = "CASE ";
    out += column;
    for (std::size_t k = 0; k < analysis::kRecoveryCount; ++k)
        out += " WHEN " + std::to_string(report::kUrgency[k] + 1) + " THEN " + std::to_string(k);
    return out + " ELSE " + std::to_string(analysis::kRecoveryCount) + " END";
}

// Where a new image would go: the partition the AP does not boot from
// (part1 when it boots from part2, else part2), whose free space ranks the
// APs of one procedure, least first.  Over the ap table as `a`.
inline constexpr const char* kTargetFreeSql =
    "CASE WHEN a.boot_partition = 'part2' THEN a.part1_free_mb ELSE a.part2_free_mb END";

}  // namespace quarnel::store
