// The campaign's statements in the PostgreSQL engine.
#pragma once

#include <optional>
#include <string>

#include "store/server_conn.hpp"
#include "store/store.hpp"

namespace quarnel::store {

// The campaign's rows (sites by run id, days by day), read in one
// repeatable-read transaction: one snapshot of the store, whatever other
// hosts record meanwhile.
CampaignRows server_campaign(PgConn& conn, const std::optional<std::string>& site_like);

}  // namespace quarnel::store
