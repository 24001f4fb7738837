// The campaign above the engines: what does not need the rows themselves
// (how old each site's latest run is, the totals, the day-by-day progress)
// is worked out here, once, so every engine gives the same campaign.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "store/store.hpp"
#include "store/utc_text.hpp"

namespace quarnel::store {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

// "2027-01-04" as days since the epoch; nullopt for anything else.
std::optional<std::int64_t> day_number(std::string_view s) {
    unsigned y, m, d;
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
        !digits(s, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
        return std::nullopt;
    return days_from_civil(y, m, d);
}

std::string day_text(std::int64_t days) {
    std::string out;
    append_utc_text(out, days * 86400 * std::int64_t{1000000000}, 0);
    return out.substr(0, 10);
}

}  // namespace

report::Campaign campaign(Store& store, const std::optional<std::string>& site_like, std::int64_t stale_after_seconds,
                          std::int64_t now_ns) {
    CampaignRows rows = store.campaign(site_like);
    report::Campaign c;
    append_utc_text(c.as_of_utc, now_ns, 6);
    c.stale_after_seconds = stale_after_seconds;
    c.site_like = site_like;
    c.sites = std::move(rows.sites);
    // By name, bytewise: the same order from every engine, whatever the
    // server's collation.
    std::sort(c.sites.begin(), c.sites.end(),
              [](const report::CampaignSite& a, const report::CampaignSite& b) { return a.site < b.site; });
    const std::int64_t now_s = now_ns / 1000000000;
    for (report::CampaignSite& s : c.sites) {
        // A start the clock has not reached yet (a host whose clock runs
        // ahead) is no age at all; a text that is no instant is as old as
        // can be, so that it is looked at.
        const auto started = utc_text_ns(s.started_utc);
        s.age_seconds = started ? std::max<std::int64_t>(0, now_s - *started / 1000000000) : now_s;
        s.stale = s.age_seconds > stale_after_seconds;
    }
    c.totals = report::campaign_totals(c.sites);

    // Each site's count changes on the days it had a run; the campaign's
    // figure is the running sum of those changes, carried over the days
    // without any.
    std::stable_sort(rows.days.begin(), rows.days.end(),
                     [](const SiteDay& a, const SiteDay& b) { return a.day < b.day; });
    std::unordered_map<std::string, std::int64_t> current;
    current.reserve(c.sites.size());
    std::int64_t exposed = 0, day = 0;
    bool first = true;
    for (std::size_t i = 0; i < rows.days.size();) {
        const std::string& text = rows.days[i].day;
        const auto n = day_number(text);
        std::size_t j = i;
        while (j < rows.days.size() && rows.days[j].day == text) {
            auto [it, fresh] = current.try_emplace(rows.days[j].site, 0);
            exposed += rows.days[j].exposed - it->second;
            it->second = rows.days[j].exposed;
            ++j;
        }
        i = j;
        if (!n) continue;  // not a day: counted, never shown
        if (!first)
            for (std::int64_t d = day + 1; d < *n; ++d)
                c.progress.push_back({day_text(d), c.progress.back().exposed, c.progress.back().sites});
        c.progress.push_back({text.substr(0, 10), exposed, static_cast<std::int64_t>(current.size())});
        day = *n;
        first = false;
    }
    return c;
}

}  // namespace quarnel::store
