// What changed between two recorded runs of a site, as `quarnel changes`
// lists it and the report page shows it: one comparison for both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/jobs.hpp"
#include "store/store.hpp"

namespace quarnel::command {

// A query that cannot be answered from what the database holds.
struct Refused {
    std::string what;
};

struct Change {
    std::string name;
    const store::ApRow* before = nullptr;
    const store::ApRow* after = nullptr;
};

struct Changes {
    std::vector<Change> newly_exposed, no_longer_exposed, moved, newly_unverified, appeared, disappeared;
};

inline constexpr std::size_t kChangeGroups = 6;
inline constexpr std::string_view kGroupKeys[kChangeGroups] = {"newly_exposed", "no_longer_exposed", "moved",
                                                               "newly_unverified", "appeared", "disappeared"};
inline constexpr std::string_view kGroupTitles[kChangeGroups] = {
    "newly exposed", "no longer exposed", "moved to another procedure", "newly unverified", "appeared", "disappeared"};

std::vector<Change>* groups(Changes& c, std::size_t i);

// The changes from the APs of run `before` to those of run `after`.  The
// result points into both lists.
Changes compare(const std::vector<store::ApRow>& before, const std::vector<store::ApRow>& after);

// The two runs `changes` compares: those named, or the last two of the site
// (Refused when there are not two).
std::pair<store::RunRow, store::RunRow> pick_runs(store::Store& db, const QueryRequest& q);

}  // namespace quarnel::command
