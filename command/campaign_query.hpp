// quarnel campaign: every site's latest recorded run in one table, with
// what changed since the run before it, which sites went stale, and the
// campaign's progress day by day.
#pragma once

#include "command/jobs.hpp"
#include "report/campaign.hpp"
#include "store/store.hpp"

namespace quarnel::command {

// The table (or with --json the document) on standard output, and the
// --csv and --metrics files, all from one reading of the store.  Exit
// status 1 when a site has APs newly exposed or newly unverified, else 0;
// kOutputNotWritten when a file could not be written.  Throws StoreError,
// which `query` reports (status 2); a file that cannot be made is status 2
// before the store is asked.
int campaign(store::Store& db, const QueryRequest& q);

// The sites table of the campaign as CSV (report/csv's rules).
std::string campaign_csv(const report::Campaign& c);

}  // namespace quarnel::command
