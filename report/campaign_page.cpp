/*
 * Builds the campaign's HTML page as one string from an already filled Campaign. render() writes
 * the fixed parts itself: the head, the cards, the progress chart as inline SVG, and a sites table
 * without rows. page_data() puts the rows in a JSON block, from which the embedded script fills
 * that table. site_page_names() derives a file name per site, and render() takes a list in the
 * same order as c.sites to link rows to pages. Store text goes through escape() on its way into
 * markup, and through append_json_string() and script_safe() on its way into the data block.
 */
#include "report/campaign_page.hpp"

// Generated from campaign_style.css and campaign_script.js with their
// policy sources, as the site page's assets are.  The script builds the
// sites table from the embedded JSON block with DOM calls and textContent
// only: no store text is ever parsed as markup.
#include "report/campaign_assets.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "extract/text.hpp"
#include "report/html.hpp"
#include "report/json.hpp"
#include "report/texts.hpp"

namespace quarnel::report::campaign {

namespace {

using html::escape;
using html::append_page_head;

// A site name can be anything a store was given, kilobytes long: the page
// keeps each site's row small by cutting long names (marked by an
// ellipsis); the site's own page has it whole.  The bound is on the bytes
// the name takes in the page, escapes included, so that a name of control
// characters or broken UTF-8 costs no more than a plain one.
constexpr std::size_t kSiteNameBytes = 160;
constexpr std::size_t kOtherNameBytes = 64;  // a host's or an AP's

// Walks the text character by character, adding up what each costs once escaped, and stops taking
// characters when the sum passes `most`. The result is still unescaped, so the caller must escape
// it. With most = 7, "A&B" costs 1, then 7, then 8: the B does not fit and "A&" is returned with
// the ellipsis, whose own bytes are not counted.
std::string cut(std::string_view s, std::size_t most) {
    std::size_t cost = 0, end = 0;
    bool whole = true;
    text::for_each_escaped_char(s, [&](char32_t cp, std::string_view bytes, bool escaped) {
        // The callback has no way to end the walk, so after the cut it ignores the rest. Without
        // this, a cheap character later on could move the end past one that was dropped.
        if (!whole) return;
        // A "\u00XX"-like escape in the JSON, or in the script's text.
        const bool six = escaped || cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == '<' || cp == '>' || cp == '&' ||
                         cp == 0x2028 || cp == 0x2029;
        cost += six ? 6 : cp == '"' || cp == '\\' ? 2 : bytes.size();
        if (cost > most) {
            whole = false;
            return;
        }
        // Moves on by whole characters and only for those that fit, so the cut never splits a
        // multi-byte character.
        end += bytes.size();
    });
    if (whole) return std::string(s);
    return std::string(s.substr(0, end)) + "\xe2\x80\xa6";
}

std::string num(double v, int decimals = 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Inserts commas from the right, so the positions still to come do not shift. For 1234567 they go
// in at 4 and then at 1, giving "1,234,567". `first` steps over a minus sign: -123456 becomes
// "-123,456", not "-,123,456".
std::string group_thousands(std::int64_t n) {
    std::string s = std::to_string(n);
    const std::ptrdiff_t first = s[0] == '-' ? 1 : 0;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(s.size()) - 3; i > first; i -= 3)
        s.insert(static_cast<std::size_t>(i), ",");
    return s;
}

// "2026-12-22T21:46:04.123Z" shown as "2026-12-22 21:46:04 UTC".
std::string shown_utc(std::string_view iso) {
    // Too short to hold a date and a time to the second, so it is shown as it came; this also
    // keeps the write to s[10] in range.
    if (iso.size() < 19) return std::string(iso);
    std::string s(iso.substr(0, 19));
    s[10] = ' ';
    return s + " UTC";
}

// Days since 1970-01-01 of a "YYYY-MM-DD" prefix; none for anything else
// (a forged store's timestamps).
std::optional<std::int64_t> day_number(std::string_view iso) {
    // The length is tested first: the reads at 4 and 7 and the digit ranges below, which end at
    // index 9, rely on it.
    if (iso.size() < 10 || iso[4] != '-' || iso[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (iso[i] < '0' || iso[i] > '9') return std::nullopt;
            v = v * 10 + (iso[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (!y || !m || !d) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                           std::chrono::day{static_cast<unsigned>(*d)}};
    // Digits in the right places can still name no day, such as 2027-02-30. ok() rejects those
    // before the conversion to a day count.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days{date}.time_since_epoch().count();
}

// The inverse of day_number(): day 0 gives "1970-01-01" and day 1 "1970-01-02".
std::string date_of_day(std::int64_t z) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{z}}};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buf;
}

// The 64-bit FNV-1a hash, taken byte by byte with the multiplication wrapping. Unlike std::hash it
// gives the same value in every build, which keeps a site's page name the same from one run to the
// next. The bytes are read as unsigned char, since a negative char would be sign-extended and
// change the result.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// ----- the chart -------------------------------------------------------

// The campaign's exposed APs, one point per day, on a time axis whose
// ticks fall a whole number of days (or weeks) apart.
std::string progress_chart(const std::vector<CampaignDay>& days) {
    // Needs at least one day, as front() and back() are used below; render() writes a note in the
    // chart's place when there is none. `at` runs parallel to `days`, holding each one's day
    // number.
    std::vector<std::int64_t> at;
    at.reserve(days.size());
    // A day that cannot be read takes the place of the one before it, or 0 when it comes first, so
    // the indexes of `at` and `days` still match.
    for (const CampaignDay& d : days) at.push_back(day_number(d.day).value_or(at.empty() ? 0 : at.back()));
    const std::int64_t first = at.front(), last = std::max(at.back(), at.front());
    const double span_days = static_cast<double>(std::max<std::int64_t>(last - first, 1));
    // Starts at 1, not 0, so that a campaign with nothing exposed still gets an axis of some
    // height.
    std::int64_t most = 1;
    for (const CampaignDay& d : days) most = std::max(most, d.exposed);
    const html::CountAxis axis = html::count_axis(static_cast<double>(most));
    const double left = 56, top = 12, height = 140, width = 900, right = 130;
    const double span = width - left - right;
    auto x_of = [&](std::int64_t day) {
        // A single day has no span to scale by and goes in the middle, at 56 + 714 / 2 = 413.
        // Otherwise the first day falls on the left edge and the last on the right one.
        return last == first ? left + span / 2 : left + span * static_cast<double>(day - first) / span_days;
    };
    // SVG's y grows downwards, so the value is subtracted from the base line: 0 is drawn at 152
    // and axis.top at 12.
    auto y_of = [&](double v) { return top + height - height * v / axis.top; };
    std::string s = "<svg viewBox=\"0 0 " + num(width, 0) + " " + num(top + height + 40, 0) +
                    "\" role=\"img\" aria-labelledby=\"progress-title\"><title id=\"progress-title\">Exposed APs "
                    "across the campaign, day by day</title>";
    for (int k = 0; k <= axis.ticks; ++k) {
        const double v = axis.step * k;
        s += "<line class=\"grid\" x1=\"" + num(left) + "\" x2=\"" + num(left + span) + "\" y1=\"" + num(y_of(v)) +
             "\" y2=\"" + num(y_of(v)) + "\"/><text x=\"" + num(left - 4) + "\" y=\"" + num(y_of(v) + 4) +
             "\" text-anchor=\"end\">" + group_thousands(static_cast<std::int64_t>(v)) + "</text>";
    }
    s += "<line class=\"axis\" x1=\"" + num(left) + "\" x2=\"" + num(left + span) + "\" y1=\"" + num(top + height) +
         "\" y2=\"" + num(top + height) + "\"/>";
    // Date ticks a whole number of days apart, at most six of them; four-
    // digit years bound the span, so even a forged store's dates give few.
    std::int64_t step = 1;
    // Takes the first step whose whole-number quotient is below 6; the tick at the first day makes
    // one more than the quotient. A span of 30 days gives 30, 15 and then 4, so the step is 7 and
    // ticks fall on days 0, 7, 14, 21 and 28.
    for (std::int64_t candidate : {1, 2, 7, 14, 28, 56, 91, 182, 364, 728, 1456, 3640, 36400}) {
        step = candidate;
        if ((last - first) / candidate < 6) break;
    }
    for (std::int64_t d = first; d <= last; d += step)
        s += "<line class=\"axis\" x1=\"" + num(x_of(d)) + "\" x2=\"" + num(x_of(d)) + "\" y1=\"" +
             num(top + height) + "\" y2=\"" + num(top + height + 4) + "\"/><text x=\"" + num(x_of(d)) + "\" y=\"" +
             num(top + height + 16) + "\" text-anchor=\"middle\">" + date_of_day(d) + "</text>";
    s += "<text x=\"" + num(left + span / 2) + "\" y=\"" + num(top + height + 34) +
         "\" text-anchor=\"middle\">day (UTC); each point: the sites' latest runs at that day's end</text>";
    s += "<g class=\"series exposed\"><polyline fill=\"none\" stroke=\"#b42318\" stroke-width=\"2\" points=\"";
    // At most about a thousand points whatever the campaign's length (a
    // forged store's dates can span millennia): a day in every `every`,
    // and the last.
    const std::size_t every = days.size() / 1000 + 1;
    // With 2500 days `every` is 3, which leaves 834 points. The last day is kept whatever its
    // index, because the label below is placed at its value.
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (i % every != 0 && i + 1 != days.size()) continue;
        if (i) s += ' ';
        s += num(x_of(at[i])) + "," + num(y_of(static_cast<double>(days[i].exposed)));
    }
    s += "\"/>";
    // A dot per day while they stay apart, each with its figures.
    if (days.size() <= 120)
        for (std::size_t i = 0; i < days.size(); ++i)
            s += "<circle cx=\"" + num(x_of(at[i])) + "\" cy=\"" + num(y_of(static_cast<double>(days[i].exposed))) +
                 "\" r=\"2.5\" fill=\"#b42318\"><title>" + escape(days[i].day) + ": " +
                 group_thousands(days[i].exposed) + " exposed APs in " + group_thousands(days[i].sites) +
                 " sites</title></circle>";
    // The line's label beside its last point.
    s += "<text class=\"line-label\" x=\"" + num(x_of(last) + 8) + "\" y=\"" +
         num(y_of(static_cast<double>(days.back().exposed)) + 4) + "\" fill=\"#b42318\" font-weight=\"700\">exposed " +
         group_thousands(days.back().exposed) + "</text></g>";
    return s + "</svg>";
}

// ----- the embedded data -----------------------------------------------

// A stale limit in the largest unit that states it exactly: "7d", "36h".
std::string duration_text(std::int64_t seconds) {
    // Tries the units from the largest down and takes the first that divides evenly: 604800 is
    // "7d", while 129600 is no whole number of days and becomes "36h". Zero and negative values
    // match none of them and are given in seconds.
    if (seconds > 0 && seconds % 86400 == 0) return std::to_string(seconds / 86400) + "d";
    if (seconds > 0 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
    if (seconds > 0 && seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
    return std::to_string(seconds) + "s";
}

// One compact array per site: the page's size is in its rows.
//   [name, host, page or null, run, started, aps, exposed, unverified,
//    [per procedure], newly exposed, no longer exposed, newly unverified,
//    first run (0/1), stale (0/1), [[ap name, procedure], ...]]
std::string page_data(const Campaign& c, const std::vector<std::string>& pages) {
    // The script reads the rows by position, so a field added, dropped or moved here must be
    // changed there too. The procedures come first, in Recovery order, and the rows refer to them
    // by index; "rank" carries the urgency order separately.
    std::string out = "{\"procedures\": [";
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
        if (i) out += ", ";
        out += "{\"label\": ";
        append_json_string(out, html::procedure_label(i));
        out += ", \"title\": ";
        append_json_string(out, kProcedures[i].section_title);
        out += ", \"rank\": " + std::to_string(urgency_rank(static_cast<analysis::Recovery>(i))) + "}";
    }
    out += "],\n\"sites\": [";
    out.reserve(out.size() + c.sites.size() * 360);
    for (std::size_t i = 0; i < c.sites.size(); ++i) {
        const CampaignSite& s = c.sites[i];
        out += i ? ",\n[" : "\n[";
        append_json_string(out, cut(s.site, kSiteNameBytes));
        out += ',';
        append_json_string(out, cut(s.host, kOtherNameBytes));
        out += ',';
        // pages[i] belongs to c.sites[i]. A list that is shorter, or empty when no site pages are
        // made, gives null for the remaining rows.
        if (i < pages.size()) append_json_string(out, pages[i]);
        else out += "null";
        out += ',' + std::to_string(s.run) + ',';
        append_json_string(out, cut(s.started_utc, 40));
        out += ',' + std::to_string(s.aps) + ',' + std::to_string(s.exposed) + ',' + std::to_string(s.unverified) + ",[";
        for (std::size_t k = 0; k < analysis::kRecoveryCount; ++k) {
            if (k) out += ',';
            out += std::to_string(s.per_procedure[k]);
        }
        // The first-run flag is the reverse of previous_run: 1 when there is no earlier run. Both
        // flags are written as digits, to keep the rows short.
        out += "]," + std::to_string(s.newly_exposed) + ',' + std::to_string(s.no_longer_exposed) + ',' +
               std::to_string(s.newly_unverified) + (s.previous_run ? ",0" : ",1") + (s.stale ? ",1,[" : ",0,[");
        std::size_t shown = 0;
        for (const CampaignAp& ap : s.urgent) {
            if (shown == kCampaignUrgentAps) break;
            // The index has to point into the procedures list written above, so an entry outside
            // it is left out. `shown` counts only the entries written, so one skipped here does
            // not use up a place.
            if (ap.procedure < 0 || ap.procedure >= static_cast<int>(analysis::kRecoveryCount)) continue;
            out += shown++ ? ",[" : "[";
            append_json_string(out, cut(ap.name, kOtherNameBytes));
            out += ',' + std::to_string(ap.procedure) + ']';
        }
        out += "]]";
    }
    out += "]}";
    return out;
}

// Title and note go into the markup as they are, so callers pass only fixed text and formatted
// numbers, never store text. data-count holds the plain number beside the grouped one that is
// displayed.
std::string card(const std::string& cls, const std::string& id, std::string_view title, std::int64_t n,
                 const std::string& note) {
    return "<article class=\"card " + cls + "\" id=\"" + id + "\"><h3>" + std::string(title) +
           "</h3><p class=\"count\" data-count=\"" + std::to_string(n) + "\">" + group_thousands(n) + "</p>" +
           (note.empty() ? "" : "<p class=\"action\">" + note + "</p>") + "</article>";
}

}  // namespace

// The result has one name per site, in the order of c.sites. A name is a readable stem, then the
// hash of the whole site name in 16 hex digits: "HQ/2" and "HQ_2" share the stem "HQ_2", and the
// hash tells them apart. It also separates names that differ only after the stem's 40 bytes, or
// only in letter case, which some file systems ignore.
std::vector<std::string> site_page_names(const Campaign& c) {
    constexpr std::size_t kStemBytes = 40;
    std::vector<std::string> names;
    names.reserve(c.sites.size());
    std::unordered_set<std::string> taken;
    taken.reserve(c.sites.size() * 2 + 1);
    for (const CampaignSite& s : c.sites) {
        const std::string_view site = s.site;
        std::string stem;
        for (unsigned char ch : site) {
            // The limit counts bytes: a character outside ASCII becomes one underscore for each of
            // its UTF-8 bytes.
            if (stem.size() == kStemBytes) break;
            const bool plain = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-';
            stem += plain ? static_cast<char>(ch) : '_';
        }
        if (stem.empty()) stem = "site";
        // Never an option to the shell commands that copy the folder.
        if (stem[0] == '-') stem[0] = '_';
        char hash[24];
        std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(fnv1a(site)));
        std::string name = stem + hash;
        // Two names with the same hash (or the same name twice) still get
        // files of their own.
        std::string unique = name;
        // insert() both tests a name and claims it. A second site with the same name gets "-2"
        // after the hash, a third "-3"; which site gets which depends on their order.
        for (int k = 2; !taken.insert(unique + ".html").second; ++k) unique = name + "-" + std::to_string(k);
        names.push_back(unique + ".html");
    }
    return names;
}

// `pages` is indexed like c.sites and may be shorter. The figures on the cards come from c.totals,
// except the number of sites and of sites with exposed APs, which are counted here from c.sites.
std::string render(const Campaign& c, const std::vector<std::string>& pages, std::string_view tool_version) {
    const CampaignTotals& t = c.totals;
    std::int64_t exposed_sites = 0;
    for (const CampaignSite& s : c.sites) exposed_sites += s.exposed > 0;
    const auto sites = static_cast<std::int64_t>(c.sites.size());
    const std::string stale_after = duration_text(c.stale_after_seconds);
    const std::string version = escape(tool_version);

    std::string out;
    out.reserve(32 * 1024 + c.sites.size() * 360);
    append_page_head(out, kCampaignScriptSource, kCampaignStyleSource, kCampaignStyle, tool_version,
                     "Flash check campaign: " + group_thousands(sites) + " site" + (sites == 1 ? "" : "s"));
    out += "<header><h1>Flash check campaign</h1><p class=\"meta\"><span id=\"n-sites-meta\">" +
           group_thousands(sites) + " site" + (sites == 1 ? "" : "s") + "</span>";
    // Cut first and escaped afterwards: the other way round, the cut could fall inside an entity.
    if (c.site_like) out += "<span id=\"narrowed\">sites like " + escape(cut(*c.site_like, 200)) + "</span>";
    out += "<span id=\"generated\">made " + escape(shown_utc(c.as_of_utc)) + "</span><span>stale after " +
           stale_after + "</span><span id=\"version\">quarnel " + version +
           "</span></p></header>\n<main>\n";

    out += "<section class=\"block\" aria-labelledby=\"h-totals\"><h2 id=\"h-totals\">The campaign now</h2>";
    out += "<p class=\"totals\">Each site counts with its latest recorded run.</p><div class=\"cards\">";
    out += card("sum", "c-sites", "Sites", sites,
                group_thousands(exposed_sites) + " with exposed APs; " + group_thousands(t.stale_sites) + " stale");
    out += card("sum", "c-aps", "APs", t.aps, "");
    out += card("sum bad", "c-exposed", "Exposed APs", t.exposed, "need a recovery procedure");
    out += card("sum warn", "c-unverified", "Unverified APs", t.unverified, "their logs do not show enough");
    out += card("sum bad", "c-newly", "Newly exposed", t.newly_exposed, "since each site's previous run");
    out += card("sum warn", "c-newly-unverified", "Newly unverified", t.newly_unverified, "since each site's previous run");
    out += card("sum good", "c-gone", "No longer exposed", t.no_longer_exposed, "since each site's previous run");
    out += card("sum" + std::string(t.stale_sites ? " warn" : ""), "c-stale", "Stale sites", t.stale_sites,
                "latest run older than " + stale_after);
    out += "</div><h3 class=\"sub\">Recovery entries per procedure, most urgent first</h3><div class=\"cards procs\">";
    // The cards follow the order of urgency, but r remains the Recovery index, so it picks the
    // count, the title and the p-class alike.
    for (analysis::Recovery r : kUrgency)
        out += "<article class=\"card p" + std::to_string(r) + (t.per_procedure[r] == 0 ? " zero" : "") + "\" data-procedure=\"" +
               std::to_string(r) + "\"><h3><span class=\"tag\">" + std::string(html::procedure_label(r)) + "</span>" +
               escape(kProcedures[r].section_title) + "</h3><p class=\"count\" data-count=\"" + std::to_string(t.per_procedure[r]) +
               "\">" + group_thousands(t.per_procedure[r]) + "</p></article>";
    out += "</div></section>\n";

    out += "<figure id=\"chart-progress\"><figcaption>Exposed APs across the campaign, day by day</figcaption>";
    if (c.progress.empty()) out += "<p class=\"note\">No recorded run has a readable date.</p>";
    else out += progress_chart(c.progress);
    out += "</figure>\n";

    out += "<section class=\"block\" aria-labelledby=\"h-sites\"><h2 id=\"h-sites\">Every site</h2><div class=\"controls\">";
    out += "<label for=\"filter\">Filter by text (site, host, AP name)<input id=\"filter\" type=\"search\" "
           "autocomplete=\"off\" spellcheck=\"false\"></label>";
    out += "<label for=\"show\">Sites<select id=\"show\"><option value=\"all\">All sites</option><option "
           "value=\"exposed\">With exposed APs</option><option value=\"newly\">With newly exposed or unverified APs</option><option "
           "value=\"unverified\">With unverified APs</option><option value=\"stale\">Stale</option><option "
           "value=\"clean\">Clean (nothing exposed or unverified)</option></select></label>";
    out += "<p id=\"count\" role=\"status\" aria-live=\"polite\"></p></div>";
    out += "<div class=\"tablewrap\"><table id=\"sites\"><caption class=\"muted\">The worst sites come first: the most "
           "urgent procedure any of their APs needs, then the most newly exposed APs, then the most exposed APs. "
           "Choose a column heading to sort by it; choose a site's name for its own page.</caption><thead><tr>";
    static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
        {"worst", "Worst"},        {"name", "Site"},           {"run", "Latest run"},
        {"aps", "APs"},            {"exposed", "Exposed"},     {"procs", "By procedure"},
        {"unverified", "Unverified"}, {"change", "Since previous run"}, {"urgent", "Most urgent APs"}};
    for (const auto& [key, title] : kColumns) {
        // These two columns hold lists, not a single value, so their headings get no sort button.
        // Of the others, "worst" is marked as sorted from the start, matching the order the
        // caption describes.
        const bool sortable = key != "procs" && key != "urgent";
        out += "<th scope=\"col\" data-key=\"" + std::string(key) + "\"";
        if (sortable)
            out += std::string(" aria-sort=\"") + (key == "worst" ? "ascending" : "none") +
                   "\"><button type=\"button\">" + std::string(title) + "</button></th>";
        else
            out += "><span>" + std::string(title) + "</span></th>";
    }
    out += "</tr></thead><tbody id=\"site-rows\"></tbody></table></div><button type=\"button\" id=\"more\" "
           "class=\"more\" hidden>Show more</button></section>\n";
    out += "<footer>Written by quarnel " + version +
           ". This page is one file: it loads nothing and sends nothing. A site's own page, when it is beside this "
           "one, holds its every AP.</footer>\n</main>\n";
    // The data block stands before the script, so it is already in the document when the script
    // runs. Browsers do not decode entities inside a script element, so escape() would spoil the
    // JSON; script_safe() is applied to the finished text instead.
    out += "<script type=\"application/json\" id=\"page-data\">";
    out += html::script_safe(page_data(c, pages));
    out += "</script>\n<script>";
    // Goes in exactly as generated, with nothing added inside the tags: the policy source given to
    // append_page_head() belongs to this very text.
    out += kCampaignScript;
    out += "</script>\n</body>\n</html>\n";
    return out;
}

// These two return the same constants that render() embeds.
std::string_view campaign_script() { return kCampaignScript; }
std::string_view campaign_style() { return kCampaignStyle; }

}  // namespace quarnel::report::campaign
