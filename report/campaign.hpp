// The campaign: every site's latest recorded run side by side, so that a
// team working through many sites over weeks sees each morning which sites
// are done, which got worse, and which were not collected at all.
//
// Plain values, filled from the run store by `quarnel campaign` and read by
// each of its outputs (the table, the JSON document, the CSV file, the
// metrics, the page); none of them asks the store again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/fleet.hpp"

namespace quarnel::report {

// The most urgent APs a site's row carries: a handful to act on first, the
// rest is in that site's own report.
inline constexpr std::size_t kCampaignUrgentAps = 5;

// One AP to act on first: the most urgent procedure first, then the least
// free space on the partition a new image would go to (none known: last).
struct CampaignAp {
    std::string name;
    std::string ip;
    int procedure = 0;                      // index into the store's procedure keys (fleet.hpp's Recovery)
    std::optional<double> target_free_mb;   // free space of the partition a new image would go to
};

// One site, as its latest recorded run (largest run id) left it.
struct CampaignSite {
    std::string site;         // the site's name, as recorded (any bytes)
    std::int64_t run = 0;     // the latest run's id
    std::string started_utc;  // "2026-12-22T14:13:00.123456Z"
    std::string host;         // the collecting host ("" for runs recorded before hosts were)
    std::string site_dir;     // the log directory on that host
    int exit_status = 0;
    std::int64_t aps = 0, exposed = 0, unverified = 0;
    std::array<std::int64_t, analysis::kRecoveryCount> per_procedure{};  // entries, fleet.hpp's Recovery order

    // Since the site's run before it (by id).  Without one, every AP is
    // new: its exposed and unverified APs count as newly so, as an AP that
    // appeared does between two runs.
    std::optional<std::int64_t> previous_run;
    std::int64_t newly_exposed = 0;      // in a procedure now, in none before (or absent before)
    std::int64_t no_longer_exposed = 0;  // in a procedure before, still there and in none now
    std::int64_t newly_unverified = 0;   // unverified now, not before (or absent before)

    bool stale = false;            // the latest run is older than the campaign's stale limit
    std::int64_t age_seconds = 0;  // from the latest run's start to the campaign's as_of (never below 0)

    std::vector<CampaignAp> urgent;  // at most kCampaignUrgentAps, most urgent first

    bool has_news() const { return newly_exposed != 0 || newly_unverified != 0; }
};

// Sums over the sites shown.
struct CampaignTotals {
    std::int64_t sites = 0, stale_sites = 0, sites_with_news = 0;
    std::int64_t aps = 0, exposed = 0, unverified = 0;
    std::array<std::int64_t, analysis::kRecoveryCount> per_procedure{};
    std::int64_t newly_exposed = 0, no_longer_exposed = 0, newly_unverified = 0;
};

// The campaign's exposed APs at one day's end (UTC): the sum over the sites
// of the exposed count of each site's latest run started by then.  Every
// day from the first run's to the last run's is present, a day without a
// run carrying the day before's figure.
struct CampaignDay {
    std::string day;  // "2027-01-04"
    std::int64_t exposed = 0;
    std::int64_t sites = 0;  // sites recorded at least once by then
};

struct Campaign {
    std::string as_of_utc;            // when the campaign was asked (staleness is measured from here)
    std::int64_t stale_after_seconds = 7 * 86400;
    std::optional<std::string> site_like;  // the --site-like pattern, when one narrowed the sites
    std::vector<CampaignSite> sites;  // by site name (bytewise)
    CampaignTotals totals;
    std::vector<CampaignDay> progress;  // oldest day first

    // Whether any site has APs newly exposed or newly unverified: the
    // command's exit status 1, as for `changes`.
    bool has_news() const { return totals.sites_with_news != 0; }
};

// The totals of `sites`.
CampaignTotals campaign_totals(const std::vector<CampaignSite>& sites);

// The campaign as one JSON document (ends with a line feed); the shape is
// the README's.
std::string campaign_json(const Campaign& c);

}  // namespace quarnel::report
