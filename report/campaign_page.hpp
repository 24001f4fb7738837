// The campaign page: one self-contained HTML file over every site of a run
// store, for the team that asks each morning which sites are done, which are
// getting worse and which were not collected.  It holds the campaign's
// totals as cards, an SVG chart of the exposed APs across the campaign day by
// day, and the sites table (built in the page from one embedded JSON block,
// sortable and filterable, the worst sites first) with each site's counts and
// its few most urgent APs.
//
// It stays small whatever the sites' size: a site costs one short row of
// data (its name cut to a bound, its counts, a handful of AP names), never
// its APs; their detail is on the site's own page, which --html-dir writes
// beside this one and links from the table.
//
// The same rules as the site page: every text a store gave (site, host and
// AP names) is escaped for where it lands, and the Content-Security-Policy
// lets only the page's own inline script and style run, by their hashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/campaign.hpp"

namespace quarnel::report::campaign {

// A safe, unique file name for each site's page, in the sites' order: the
// name's letters and digits (anything else as '_', cut short), then a hash
// of its bytes, so that the same site keeps its file from one page to the
// next and no name (slashes, dots, quotes, control characters, bytes that
// are no UTF-8) can reach outside the folder or clash with another.
std::vector<std::string> site_page_names(const Campaign& c);

// The whole document.  `pages`: each site's page file beside this one, in
// the sites' order; empty when the sites have none.
std::string render(const Campaign& c, const std::vector<std::string>& pages, std::string_view tool_version);

// The page's inline script and style, as their CSP hashes are taken.
std::string_view campaign_script();
std::string_view campaign_style();

}  // namespace quarnel::report::campaign
