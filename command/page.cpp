// quarnel report --db FILE [LOG_DIR] [--run RUN] --html FILE, and the pieces
// of the page that the live run (--html) shares with it.
#include "command/page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/walk.hpp"
#include "command/changes.hpp"
#include "command/jobs.hpp"
#include "command/stop.hpp"
#include "report/explanation.hpp"
#include "report/texts.hpp"
#include "store/store.hpp"

namespace quarnel::command {

namespace html = report::html;

void say_page_not_written(const std::string& path, int err, const char* after) {
    std::fprintf(stderr, "quarnel: --html %s: cannot be written (%s)%s\n", report::terminal_text(path).c_str(),
                 std::strerror(err), after);
}

// Fills the trend and the change groups of a page whose other fields the caller sets. The store is
// asked for the run itself first, because only its row tells which site's runs to list.
void add_campaign(html::Page& page, store::Store& db, std::int64_t run_id) {
    page.from_store = true;
    page.run_id = run_id;
    auto me = db.run(run_id);
    if (!me) {
        page.store_note = "The run is not in the run store.";
        return;
    }
    std::vector<store::RunRow> site_runs = db.runs(me->site);
    std::optional<store::RunRow> previous;
    for (const store::RunRow& r : site_runs) {
        // The runs are taken in ascending id, so the first later one ends the loop. With runs 3, 5
        // and 8 and `run_id` 5, the trend gets 3 and 5, and `previous` ends as 3.
        if (r.id > run_id) break;
        html::TrendPoint t;
        t.run = r.id;
        t.started_utc = r.started_utc;
        for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) t.per_procedure[i] = r.per_procedure[i];
        page.trend.push_back(std::move(t));
        if (r.id < run_id) previous = r;
    }
    // The site's first run has nothing to be compared with: the trend stays, the change groups are
    // left as they are.
    if (!previous) return;
    page.changes_from = previous->id;
    // `compare` returns pointers into these two vectors, so both must stay alive and unchanged
    // until the lines are copied out below.
    const std::vector<store::ApRow> before = db.aps_of_run(previous->id), after = db.aps_of_run(run_id);
    Changes c = compare(before, after);
    for (std::size_t g = 0; g < kChangeGroups; ++g) {
        for (const Change& ch : *groups(c, g)) {
            html::ChangeLine line;
            line.name = ch.name;
            // The two flags tell an AP that is absent from one that is there without a procedure;
            // in both cases the optional procedure is empty.
            line.before_present = ch.before != nullptr;
            line.after_present = ch.after != nullptr;
            if (ch.before) line.before = ch.before->procedure;
            if (ch.after) line.after = ch.after->procedure;
            page.changes[g].push_back(std::move(line));
        }
    }
}

namespace {

// A stored comma list as the page's indexes: codes or fact keys.
template <class Name>
void each_listed(std::string_view joined, std::size_t count, Name&& name_of, auto&& add) {
    // With the names A, B and C, the text "A,C" calls `add(0)` and then `add(2)`. An item that
    // matches no name is passed over without a word, and an empty text calls nothing.
    std::size_t start = 0;
    while (start < joined.size()) {
        std::size_t comma = joined.find(',', start);
        if (comma == std::string_view::npos) comma = joined.size();
        const std::string_view item = joined.substr(start, comma - start);
        for (std::size_t i = 0; i < count; ++i)
            if (name_of(i) == item) add(i);
        start = comma + 1;
    }
}

html::Page page_of_stored_run(store::Store& db, const store::RunRow& r) {
    html::Page page;
    page.site = r.site_dir;
    page.started_utc = r.started_utc;
    page.banner_local = r.banner_local;
    page.tool_version = r.tool_version;
    page.summary_file = r.summary_file;
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) page.entries[i] = static_cast<std::size_t>(r.per_procedure[i]);
    std::vector<store::ApRow> aps = db.aps_of_run(r.id);
    // Paired with `aps` by position, so neither list may be sorted or filtered before the loop is
    // done.
    std::vector<std::optional<std::string>> evidence = store::evidence_of_run(db, r.id);
    page.aps.reserve(aps.size());
    for (std::size_t k = 0; k < aps.size(); ++k) {
        store::ApRow& a = aps[k];
        html::PageAp p;
        p.name = std::move(a.name);
        p.model = a.model.value_or("UNKNOWN");
        p.ip = std::move(a.ip);
        p.file = std::move(a.file);
        p.procedure = a.procedure;
        each_listed(
            a.failures, 8, [](std::size_t i) { return report::code_name(static_cast<analysis::Code>(i)); },
            [&](std::size_t i) { p.failures.push_back(static_cast<std::uint8_t>(i)); });
        // Fact i becomes bit i of the mask: facts 0 and 3 give 1 | 8 = 9.
        each_listed(
            a.unverified, analysis::kFactCount, [](std::size_t i) { return report::fact_key(static_cast<analysis::Fact>(i)); },
            [&](std::size_t i) { p.unverified = static_cast<std::uint16_t>(p.unverified | (1u << i)); });
        p.boot = std::move(a.boot_partition);
        p.part1_free_mb = a.part1_free_mb;
        p.part2_free_mb = a.part2_free_mb;
        // An AP beyond the end of the evidence list keeps an empty evidence field.
        if (k < evidence.size()) p.evidence = std::move(evidence[k]);
        page.aps.push_back(std::move(p));
    }
    return page;
}

}  // namespace

std::string stored_run_page(store::Store& db, const store::RunRow& run) {
    html::Page page = page_of_stored_run(db, run);
    add_campaign(page, db, run.id);
    return html::render(page);
}

int report_page(store::Store& db, const QueryRequest& q) {
    PageFile file;
    // The file is opened before the store is read, so a path that cannot be written ends the
    // command with 2 before any query.
    if (!file.open(q.html_path)) {
        say_page_not_written(q.html_path, errno, "");
        return 2;
    }
    std::optional<store::RunRow> chosen;
    // Run 0 stands for no run named; then the last run listed is taken, of the given site or of
    // all sites.
    if (q.run) {
        chosen = db.run(q.run);
        if (!chosen) throw Refused{"no run " + std::to_string(q.run) + " is recorded"};
    } else {
        const std::string& site = q.site;
        std::vector<store::RunRow> all = db.runs(site.empty() ? std::nullopt : std::optional<std::string>(site));
        if (all.empty())
            throw Refused{site.empty() ? "no run is recorded" : "no run of " + report::terminal_text(site) + " is recorded"};
        chosen = all.back();
    }
    int err = 0;
    // The page is rendered in full before `commit` is entered, so a StoreError on the way leaves
    // the target untouched.
    if (!file.commit(stored_run_page(db, *chosen), err)) {
        say_page_not_written(q.html_path, err, "");
        return kPageNotWritten;
    }
    return 0;
}

}  // namespace quarnel::command
