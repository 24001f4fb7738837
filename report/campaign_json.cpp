// The campaign as one JSON document, for scripts and for the page.
#include <string>

#include "report/campaign.hpp"
#include "report/json.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

namespace {

void key(std::string& out, std::string_view k) {
    append_json_string(out, k);
    out += ": ";
}

// Writes one integer member. The separator goes before the member, not after it, so calls can be
// chained without knowing which is the last; comma is false just for a member that opens its
// object, as "sites" does in the totals.
void number(std::string& out, std::string_view k, std::int64_t v, bool comma = true) {
    if (comma) out += ", ";
    key(out, k);
    out += std::to_string(v);
}

// The text starts with its own ", ", so a member must already stand before it in the object. n[i]
// and kProcedures[i] are paired by index: n has to be in Recovery order, or counts would land
// under another procedure's key.
void procedures(std::string& out, const std::array<std::int64_t, analysis::kRecoveryCount>& n) {
    out += ", \"procedures\": {";
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
        if (i) out += ", ";
        key(out, kProcedures[i].key);
        out += std::to_string(n[i]);
    }
    out += "}";
}

void site_json(std::string& out, const CampaignSite& s) {
    out += "{";
    key(out, "site");
    append_json_string(out, s.site);
    number(out, "run", s.run);
    out += ", \"started_utc\": ";
    append_json_string(out, s.started_utc);
    out += ", \"host\": ";
    append_json_string(out, s.host);
    out += ", \"site_dir\": ";
    append_json_string(out, s.site_dir);
    number(out, "exit_status", s.exit_status);
    number(out, "aps", s.aps);
    number(out, "exposed", s.exposed);
    number(out, "unverified", s.unverified);
    procedures(out, s.per_procedure);
    out += ", \"previous_run\": ";
    // A site's first run gives null here, which a reader can tell apart from a run id of 0.
    out += s.previous_run ? std::to_string(*s.previous_run) : "null";
    number(out, "newly_exposed", s.newly_exposed);
    number(out, "no_longer_exposed", s.no_longer_exposed);
    number(out, "newly_unverified", s.newly_unverified);
    out += s.stale ? ", \"stale\": true" : ", \"stale\": false";
    number(out, "age_seconds", s.age_seconds);
    out += ", \"urgent\": [";
    for (std::size_t i = 0; i < s.urgent.size(); ++i) {
        const CampaignAp& a = s.urgent[i];
        if (i) out += ", ";
        out += "{\"name\": ";
        append_json_string(out, a.name);
        out += ", \"ip\": ";
        append_json_string(out, a.ip);
        out += ", \"procedure\": ";
        append_json_string(out, kProcedures[a.procedure].key);
        out += ", \"target_free_mb\": ";
        // Unknown free space is null, not 0, which would read as a full partition.
        out += a.target_free_mb ? json_number(*a.target_free_mb) : "null";
        out += "}";
    }
    out += "]}";
}

}  // namespace

// Adds up the sites in one pass; an empty list gives zeros. sites_with_news counts sites, not APs:
// a site with 3 newly exposed and 2 newly unverified APs adds 1 to it, 3 to newly_exposed and 2 to
// newly_unverified. A site whose only change is APs no longer exposed adds nothing to it.
CampaignTotals campaign_totals(const std::vector<CampaignSite>& sites) {
    CampaignTotals t;
    for (const CampaignSite& s : sites) {
        ++t.sites;
        t.stale_sites += s.stale ? 1 : 0;
        t.sites_with_news += s.has_news() ? 1 : 0;
        t.aps += s.aps;
        t.exposed += s.exposed;
        t.unverified += s.unverified;
        for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) t.per_procedure[i] += s.per_procedure[i];
        t.newly_exposed += s.newly_exposed;
        t.no_longer_exposed += s.no_longer_exposed;
        t.newly_unverified += s.newly_unverified;
    }
    return t;
}

// The totals are written from c.totals, not summed again from c.sites, so the caller has to fill
// them first, with campaign_totals() over the same list.
std::string campaign_json(const Campaign& c) {
    std::string out;
    // Rough sizes per site and per day, to spare reallocations; longer text still fits, as the
    // string grows.
    out.reserve(512 + c.sites.size() * 640 + c.progress.size() * 48);
    out += "{\"as_of_utc\": ";
    append_json_string(out, c.as_of_utc);
    number(out, "stale_after_seconds", c.stale_after_seconds);
    out += ", \"site_like\": ";
    if (c.site_like) append_json_string(out, *c.site_like);
    else out += "null";
    const CampaignTotals& t = c.totals;
    out += ",\n \"totals\": {";
    number(out, "sites", t.sites, false);
    number(out, "stale_sites", t.stale_sites);
    number(out, "sites_with_news", t.sites_with_news);
    number(out, "aps", t.aps);
    number(out, "exposed", t.exposed);
    number(out, "unverified", t.unverified);
    procedures(out, t.per_procedure);
    number(out, "newly_exposed", t.newly_exposed);
    number(out, "no_longer_exposed", t.no_longer_exposed);
    number(out, "newly_unverified", t.newly_unverified);
    out += "},\n \"progress\": [";
    for (std::size_t i = 0; i < c.progress.size(); ++i) {
        out += i ? ", " : "";
        out += "{\"day\": ";
        append_json_string(out, c.progress[i].day);
        number(out, "exposed", c.progress[i].exposed);
        number(out, "sites", c.progress[i].sites);
        out += "}";
    }
    out += "],\n \"sites\": [";
    for (std::size_t i = 0; i < c.sites.size(); ++i) {
        out += i ? ",\n  " : "\n  ";
        site_json(out, c.sites[i]);
    }
    // With no sites the bracket closes at once, as "[]"; otherwise it goes on a line of its own
    // below the sites, which stand one per line.
    out += c.sites.empty() ? "]\n}\n" : "\n ]\n}\n";
    return out;
}

}  // namespace quarnel::report
