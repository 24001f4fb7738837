// The campaign's statements in the SQLite engine.
#pragma once

#include <optional>
#include <string>

#include "store/db.hpp"
#include "store/store.hpp"

namespace quarnel::store {

// The campaign's rows (sites by run id, days by day), read in one
// transaction, so that a run recorded meanwhile is in all of it or in none.
CampaignRows sqlite_campaign(Db& db, const std::optional<std::string>& site_like);

// A LIKE pattern with "\" as its escape, as the same pattern for GLOB,
// which matches case-sensitively as the other engine's LIKE does: "%" is
// "*", "_" is "?", and a character GLOB would take for its own is put in
// brackets.
std::string like_as_glob(std::string_view like);

}  // namespace quarnel::store
