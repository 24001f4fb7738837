/*
 * Answers the campaign query in one pass: the output files are opened first, the store is read
 * once into a report::Campaign, and the table or JSON, the CSV and the metrics are all drawn from
 * that value, so they agree with each other. The page comes last, takes the same value and may go
 * back to the store. The helpers above campaign() only turn the value into text or samples and
 * touch neither files nor the store. The exit status is built up along the way, a later failure
 * replacing what stood before.
 */
#include "command/campaign_query.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "command/campaign_page_files.hpp"
#include "command/columns.hpp"
#include "command/exit_status.hpp"
#include "command/output_file.hpp"
#include "report/csv.hpp"
#include "report/explanation.hpp"
#include "report/metrics.hpp"
#include "report/texts.hpp"
#include "store/utc_text.hpp"

#ifndef QUARNEL_VERSION
// Used only when the build defines no version; campaign() passes it on to the page.
#define QUARNEL_VERSION "0.0.0"
#endif

namespace quarnel::command {

namespace {

// The error number comes in as a value because building the message may itself change errno.
// `after` is appended as it stands, so it brings its own "; ".
void say(const char* option, const std::string& path, int err, const char* after) {
    std::fprintf(stderr, "quarnel: %s %s: cannot be written (%s)%s\n", option, report::terminal_text(path).c_str(),
                 std::strerror(err), after);
}

std::string shown(std::string_view s) { return report::terminal_text(s); }

// The short headings of the six procedures, in their store order, as the
// `runs` table has them.
constexpr std::string_view kShortHeadings[analysis::kRecoveryCount] = {"swap",      "devshell", "archive",
                                                                       "integrity", "cleanup",  "enable"};

// Heading, one row per site and a totals row all need the same number of cells in the same order,
// since aligned() lays them out by position. A new column therefore needs a change in head, r,
// total and right.
std::string table(const report::Campaign& c) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(c.sites.size() + 2);
    std::vector<std::string> head = {"site", "run", "started (UTC)", "host", "exit", "APs", "exposed"};
    for (auto h : kShortHeadings) head.emplace_back(h);
    head.insert(head.end(), {"unverified", "+exposed", "-exposed", "+unverified", "stale"});
    rows.push_back(std::move(head));
    auto n = [](std::int64_t v) { return std::to_string(v); };
    for (const report::CampaignSite& s : c.sites) {
        std::vector<std::string> r = {shown(s.site), n(s.run), s.started_utc, shown(s.host), n(s.exit_status),
                                      n(s.aps), n(s.exposed)};
        for (std::int64_t v : s.per_procedure) r.push_back(n(v));
        r.insert(r.end(), {n(s.unverified), n(s.newly_exposed), n(s.no_longer_exposed), n(s.newly_unverified),
                           s.stale ? "STALE" : "-"});
        rows.push_back(std::move(r));
    }
    const report::CampaignTotals& t = c.totals;
    // The run, start, host and exit cells stay empty, as they have no total; they still have to be
    // there to keep the counts under their headings. Three sites give "(all 3)" in the first cell.
    std::vector<std::string> total = {"(all " + n(t.sites) + ")", "", "", "", "", n(t.aps), n(t.exposed)};
    for (std::int64_t v : t.per_procedure) total.push_back(n(v));
    total.insert(total.end(), {n(t.unverified), n(t.newly_exposed), n(t.no_longer_exposed), n(t.newly_unverified),
                               n(t.stale_sites)});
    rows.push_back(std::move(total));
    // One flag per column: seven fixed ones, the procedures and five more, so 7 + 6 + 5 = 18 with
    // six procedures. The last is set back to left because the site rows hold a word or a dash
    // there, not a number.
    std::vector<bool> right = {false, true, false, false, true, true, true};
    right.insert(right.end(), analysis::kRecoveryCount + 5, true);
    right.back() = false;
    std::string out = aligned(rows, right);
    out += std::to_string(t.sites) + " sites, " + n(t.stale_sites) + " stale (latest run older than " +
           n(c.stale_after_seconds) + " s), " + n(t.sites_with_news) + " with APs newly exposed or unverified\n";
    return out;
}

// The exposed sample takes the counts per procedure, not the site's single total. A start time
// that cannot be parsed becomes 0 and does not stop the export.
report::SiteMetrics site_metrics(const report::CampaignSite& s) {
    report::SiteMetrics m;
    m.site = s.site;
    m.aps = s.aps;
    m.exposed = s.per_procedure;
    m.unverified = s.unverified;
    m.started_unix_ns = store::utc_text_ns(s.started_utc).value_or(0);
    m.exit_status = s.exit_status;
    return m;  // a recorded run does not know how long it took: no duration sample
}

// The wall clock, not a steady one: the age of a run is measured against a start time recorded as
// UTC.
std::int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string campaign_csv(const report::Campaign& c) {
    using report::csv::number;
    using report::csv::text;
    std::string out;
    out.reserve(256 + c.sites.size() * 200);
    std::vector<report::csv::Cell> cells;
    std::vector<std::string> head = {"Site", "Run", "Started (UTC)", "Host", "Site Directory", "Exit Status", "APs",
                                     "Exposed"};
    // The procedure titles come from kProcedures while the values below come from per_procedure,
    // so the two must keep the same order and length.
    for (const auto& p : report::kProcedures) head.emplace_back(p.section_title);
    head.insert(head.end(), {"Unverified", "Previous Run", "Newly Exposed", "No Longer Exposed", "Newly Unverified",
                             "Stale", "Age Seconds", "Most Urgent APs"});
    for (const std::string& h : head) cells.push_back(text(h));
    report::csv::append_row(out, cells);
    for (const report::CampaignSite& s : c.sites) {
        // Only the numeric cells are gathered here, in column order with the text columns left
        // out. They are picked up again below by a running index, so both places must change
        // together.
        std::vector<std::string> nums = {std::to_string(s.run), std::to_string(s.exit_status), std::to_string(s.aps),
                                         std::to_string(s.exposed)};
        for (std::int64_t v : s.per_procedure) nums.push_back(std::to_string(v));
        // Without a previous run the string is empty, which tells it apart from a run numbered 0.
        nums.insert(nums.end(), {std::to_string(s.unverified),
                                 s.previous_run ? std::to_string(*s.previous_run) : std::string(),
                                 std::to_string(s.newly_exposed), std::to_string(s.no_longer_exposed),
                                 std::to_string(s.newly_unverified), std::to_string(s.age_seconds)});
        // The urgent APs in one cell, each "name [ip]", one a line: a cell
        // may hold line feeds, and names no line feed of their own would
        // be read apart anyway.
        std::string urgent;
        for (const report::CampaignAp& a : s.urgent) {
            if (!urgent.empty()) urgent += '\n';
            urgent += a.name + " [" + a.ip + "]";
        }
        cells.clear();
        std::size_t k = 0;
        // A braced list is evaluated from left to right, so each k++ takes the next number in
        // order: run, exit status, APs, exposed. The same in a plain function call's arguments
        // would have no fixed order.
        cells.insert(cells.end(), {text(s.site), number(nums[k++]), text(s.started_utc), text(s.host),
                                   text(s.site_dir), number(nums[k++]), number(nums[k++]), number(nums[k++])});
        for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) cells.push_back(number(nums[k++]));
        // The five are unverified, previous run, newly exposed, no longer exposed and newly
        // unverified; the age is left for the line after, because the stale flag stands before it.
        for (int i = 0; i < 5; ++i) cells.push_back(number(nums[k++]));
        cells.insert(cells.end(), {text(s.stale ? "True" : "False"), number(nums[k++]), text(urgent)});
        report::csv::append_row(out, cells);
    }
    return out;
}

int campaign(store::Store& db, const QueryRequest& q) {
    // The files are made before the store is read: one that cannot be is
    // a usage error with nothing asked and nothing written.
    OutputFile csv, metrics;
    if (!q.csv_path.empty() && !csv.open(q.csv_path)) {
        say("--csv", q.csv_path, errno, "; nothing was written");
        return 2;
    }
    if (!q.metrics_path.empty() && !metrics.open(q.metrics_path)) {
        say("--metrics", q.metrics_path, errno, "; nothing was written");
        return 2;
    }
    // The page's file, or its directory, is checked here too (status 2).
    CampaignPages page;
    if (!q.html_path.empty() && !page.open_file(q.html_path)) return 2;
    if (!q.html_dir.empty() && !page.open_dir(q.html_dir)) return 2;
    const report::Campaign c = store::campaign(db, q.site_like, q.stale_seconds, now_ns());
    std::string out = q.json ? report::campaign_json(c) : table(c);
    std::fwrite(out.data(), 1, out.size(), stdout);
    // News gives 1, and a file that fails below replaces it with kOutputNotWritten. The report is
    // already on standard output by then, so a failed file does not take it away, and the
    // remaining files are still tried.
    int status = c.has_news() ? 1 : 0;
    int err = 0;
    if (csv.is_open() && !csv.commit(campaign_csv(c), err)) {
        say("--csv", q.csv_path, err, "");
        status = kOutputNotWritten;
    }
    if (metrics.is_open()) {
        std::vector<report::SiteMetrics> m;
        m.reserve(c.sites.size());
        for (const report::CampaignSite& s : c.sites) m.push_back(site_metrics(s));
        if (!metrics.commit(report::render_metrics(m), err)) {
            say("--metrics", q.metrics_path, err, "");
            status = kOutputNotWritten;
        }
    }
    // The page last: with --html-dir it reads each site's latest run again.
    if (page.is_open()) {
        const int written = page.write(db, c, QUARNEL_VERSION);
        // Only a non-zero result is taken over: a page written well must not wipe out the news or
        // an earlier file's failure.
        if (written) status = written;
    }
    return status;
}

}  // namespace quarnel::command
