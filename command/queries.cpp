// quarnel changes, runs and history: questions asked of the recorded runs,
// answered from the database alone.  The logs may be long gone.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/walk.hpp"
#include "command/changes.hpp"
#include "command/columns.hpp"
#include "command/campaign_query.hpp"
#include "command/jobs.hpp"
#include "command/page.hpp"
#include "command/recording.hpp"
#include "report/explanation.hpp"
#include "report/json.hpp"
#include "report/texts.hpp"
#include "store/store.hpp"

namespace quarnel::command {

namespace {

using store::ApRow;
using store::RunRow;

// A value, when present, must be a valid index into `kProcedures`; it is not checked here. An AP
// without a procedure reads "none" in text, where the JSON has null.
std::string_view procedure_title(const std::optional<int>& p) {
    return p ? report::kProcedures[*p].section_title : std::string_view("none");
}

std::string json_str(std::string_view s) {
    std::string out;
    report::append_json_string(out, s);
    return out;
}

// "A,B" as a JSON list.
std::string json_list(std::string_view joined) {
    std::string out = "[";
    std::size_t start = 0;
    // "A,B" takes the items at 0 and 2, and `start` then becomes 4, past the end. An empty text
    // skips the loop and gives "[]", and a trailing comma adds no empty item.
    while (start < joined.size()) {
        std::size_t comma = joined.find(',', start);
        if (comma == std::string_view::npos) comma = joined.size();
        // More than the opening bracket in `out` means an item came before this one.
        if (out.size() > 1) out += ", ";
        report::append_json_string(out, joined.substr(start, comma - start));
        start = comma + 1;
    }
    return out + "]";
}

// A missing value becomes null, which keeps it apart from an empty text, written as "".
std::string json_opt_text(const std::optional<std::string>& s) { return s ? json_str(*s) : "null"; }
std::string json_opt_real(const std::optional<double>& v) { return v ? report::json_number(*v) : "null"; }

std::string json_procedure(const std::optional<int>& p) {
    return p ? json_str(report::kProcedures[*p].section_title) : "null";
}

// For names and other stored text on its way to the terminal; the JSON output goes through
// `json_str` instead.
std::string shown(std::string_view s) { return report::terminal_text(s); }

// One run as a JSON object, shared by `runs` and `changes`. Options already stored as a JSON list
// of strings go in as they are, so a reader gets a list; other text is quoted as one string. An
// empty banner time or summary file becomes null.
std::string run_json(const RunRow& r) {
    std::string out = "{\"run\": " + std::to_string(r.id) + ", \"started_utc\": " + json_str(r.started_utc) +
                      ", \"banner_local\": " + (r.banner_local.empty() ? "null" : json_str(r.banner_local)) +
                      ", \"site\": " + json_str(r.site) + ", \"host\": " + json_str(r.host) +
                      ", \"site_dir\": " + json_str(r.site_dir) + ", \"tool_version\": " + json_str(r.tool_version) +
                      ", \"options\": " + (report::is_json_string_list(r.options) ? r.options : json_str(r.options)) +
                      ", \"summary_file\": " + (r.summary_file.empty() ? "null" : json_str(r.summary_file)) +
                      ", \"exit_status\": " + std::to_string(r.exit_status) + ", \"aps\": " + std::to_string(r.aps) +
                      ", \"exposed\": " + std::to_string(r.exposed) +
                      ", \"unverified\": " + std::to_string(r.unverified) + ", \"procedures\": {";
    // `kProcedureKeys` and `per_procedure` are read with the same index, so their orders must
    // agree.
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
        if (i) out += ", ";
        out += json_str(store::kProcedureKeys[i]) + ": " + std::to_string(r.per_procedure[i]);
    }
    return out + "}}";
}

// ----- changes -----------------------------------------------------------

std::string site_of(const QueryRequest& q) { return q.site; }

// Turns a run number given by the user into its row, or refuses the whole query, which `query`
// reports with status 2.
RunRow named_run(store::Store& db, std::int64_t id) {
    auto r = db.run(id);
    if (!r) throw Refused{"no run " + std::to_string(id) + " is recorded"};
    return *r;
}

// A null pointer is an AP that is not in the run and gives null as a whole. An AP that is there
// but not exposed gives an object whose procedure is null.
std::string state_json(const ApRow* a) {
    if (!a) return "null";
    return "{\"procedure\": " + json_procedure(a->procedure) + ", \"failures\": " + json_list(a->failures) +
           ", \"unverified\": " + json_list(a->unverified) + ", \"ip\": " + json_str(a->ip) +
           ", \"file\": " + json_opt_text(a->file) + "}";
}

// The text form of the same state: the title, then failures in square brackets, then unverified
// facts in round ones. With failures "A,B" and nothing unverified it reads "TITLE [A,B]".
std::string state_text(const ApRow* a) {
    if (!a) return "absent";
    std::string s(procedure_title(a->procedure));
    if (!a->failures.empty()) s += " [" + a->failures + "]";
    if (!a->unverified.empty()) s += " (unverified: " + a->unverified + ")";
    return s;
}

// The output is built as one string and written at the end, so an exception from the store leaves
// standard output without a half-made answer.
int changes(store::Store& db, const QueryRequest& q) {
    auto [from, to] = pick_runs(db, q);
    // The changes point into these vectors, so both must outlive `c`.
    std::vector<ApRow> before = db.aps_of_run(from.id), after = db.aps_of_run(to.id);
    Changes c = compare(before, after);
    std::string out;
    if (q.json) {
        out = "{\"site\": " + json_str(to.site) + ",\n \"from\": " + run_json(from) + ",\n \"to\": " +
              run_json(to) + ",\n \"counts\": {";
        // The counts cover each group, empty ones included, so a reader finds the same keys for
        // every pair of runs.
        for (std::size_t g = 0; g < std::size(kGroupKeys); ++g) {
            if (g) out += ", ";
            out += json_str(kGroupKeys[g]) + ": " + std::to_string(groups(c, g)->size());
        }
        out += "}";
        for (std::size_t g = 0; g < std::size(kGroupKeys); ++g) {
            out += ",\n " + json_str(kGroupKeys[g]) + ": [";
            bool first = true;
            for (const Change& ch : *groups(c, g)) {
                out += first ? "\n  " : ",\n  ";
                first = false;
                out += "{\"name\": " + json_str(ch.name) + ", \"before\": " + state_json(ch.before) +
                       ", \"after\": " + state_json(ch.after) + "}";
            }
            // `first` is still true when the group had no entries: the list then closes at once as
            // "[]", otherwise on a line of its own.
            out += first ? "]" : "\n ]";
        }
        out += "\n}\n";
    } else {
        out = "site " + shown(to.site) + ": run " + std::to_string(from.id) + " (" + from.started_utc +
              ") -> run " + std::to_string(to.id) + " (" + to.started_utc + ")\n";
        for (std::size_t g = 0; g < std::size(kGroupKeys); ++g) {
            const auto& list = *groups(c, g);
            out += std::string(kGroupTitles[g]) + ": " + std::to_string(list.size()) + "\n";
            // `state_text` carries failures and facts as the store holds them, so its result goes
            // through `shown` as the name does.
            for (const Change& ch : list)
                out += "  " + shown(ch.name) + ": " + shown(state_text(ch.before)) + " -> " +
                       shown(state_text(ch.after)) + "\n";
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Status 1 tells a script that something got worse: an AP newly exposed or newly unverified.
    // APs that moved, went away or are no longer exposed leave it at 0.
    return c.newly_exposed.empty() && c.newly_unverified.empty() ? 0 : 1;
}

// ----- runs ----------------------------------------------------------------

int list_runs(store::Store& db, const QueryRequest& q) {
    std::string site = site_of(q);
    std::vector<RunRow> all = db.runs(site.empty() ? std::nullopt : std::optional<std::string>(site));
    // An empty store is a valid answer, an empty list, when no site was asked for. A named site
    // without runs is refused, as the name may be mistyped.
    if (all.empty() && !site.empty()) throw Refused{"no run of " + shown(site) + " is recorded"};
    std::string out;
    if (q.json) {
        out = "[";
        // The separator goes before each run but the first, so no comma trails the last one.
        for (std::size_t i = 0; i < all.size(); ++i) out += (i ? ",\n " : "\n ") + run_json(all[i]);
        out += all.empty() ? "]\n" : "\n]\n";
    } else {
        char line[512];
        // The column widths here and in the row format below must be changed together, or the
        // headings no longer stand over their numbers.
        std::snprintf(line, sizeof line, "%5s  %-27s %4s %6s %7s %10s  %s %s %s %s %s %s  %s\n", "run", "started (UTC)",
                      "exit", "APs", "exposed", "unverified", "swap", "devshell", "archive", "integrity", "cleanup",
                      "enable", "site");
        out += line;
        for (const RunRow& r : all) {
            // The six counts are printed in index order under the headings swap to enable, so the
            // headings must follow the order of `per_procedure`.
            const auto* n = r.per_procedure;
            std::snprintf(line, sizeof line, "%5lld  %-27s %4d %6lld %7lld %10lld  %4lld %8lld %7lld %9lld %7lld %6lld  ",
                          static_cast<long long>(r.id), r.started_utc.c_str(), r.exit_status,
                          static_cast<long long>(r.aps), static_cast<long long>(r.exposed),
                          static_cast<long long>(r.unverified), static_cast<long long>(n[0]),
                          static_cast<long long>(n[1]), static_cast<long long>(n[2]), static_cast<long long>(n[3]),
                          static_cast<long long>(n[4]), static_cast<long long>(n[5]));
            // The site comes last and is added outside the fixed buffer, so a long name is neither
            // cut at 512 bytes nor able to shift a column.
            out += line + shown(r.site) + "\n";
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// ----- history -------------------------------------------------------------

std::string_view verdict(const std::optional<ApRow>& a) {
    // The order of the tests decides: an AP with both a procedure and unverified facts is
    // "exposed", and "ok" needs neither.
    if (!a) return "absent";
    if (a->procedure) return "exposed";
    return a->unverified.empty() ? "ok" : "unverified";
}

std::string facts_json(const ApRow& a) {
    using analysis::Fact;
    // The keys come from `fact_key`, the same names the page matches stored unverified facts
    // against.
    auto key = [](Fact f) { return json_str(report::fact_key(f)) + ": "; };
    // Three states: the outer test asks whether a value is recorded, the inner one what it is. The
    // value written is that of `integrity_failed`, so true means the check failed.
    std::string integrity = a.integrity_failed ? (*a.integrity_failed ? "true" : "false") : "null";
    return "{" + key(Fact::model) + json_opt_text(a.model) + ", " + key(Fact::primary_image) +
           json_opt_text(a.primary_image) + ", " + key(Fact::backup_image) + json_opt_text(a.backup_image) + ", " +
           key(Fact::boot_partition) + json_opt_text(a.boot_partition) + ", " + key(Fact::integrity) + integrity +
           ", " + key(Fact::part1_free) + json_opt_real(a.part1_free_mb) + ", " + key(Fact::part2_free) +
           json_opt_real(a.part2_free_mb) + "}";
}

// One decimal for the table, so 12.34 reads "12.3"; a value that was not recorded reads "?".
std::string mb_text(const std::optional<double>& v) {
    if (!v) return "?";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", *v);
    return buf;
}

int ap_history(store::Store& db, const QueryRequest& q) {
    // A row may lack its AP; such a run is still listed, with the verdict "absent".
    std::vector<store::HistoryRow> rows = store::history(db, q.ap_name);
    if (rows.empty()) throw Refused{"no AP named " + shown(q.ap_name) + " is recorded"};
    std::string out;
    if (q.json) {
        out = "{\"name\": " + json_str(q.ap_name) + ",\n \"runs\": [";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& h = rows[i];
            out += i ? ",\n  " : "\n  ";
            out += "{\"run\": " + std::to_string(h.run.id) + ", \"started_utc\": " + json_str(h.run.started_utc) +
                   ", \"site\": " + json_str(h.run.site) + ", \"verdict\": " + json_str(verdict(h.ap));
            // For a run without the AP, the object ends after the verdict, with none of the keys
            // below.
            if (h.ap) {
                const ApRow& a = *h.ap;
                // The facts depend on the file: without one the whole "facts" value is null,
                // rather than an object full of nulls.
                out += ", \"procedure\": " + json_procedure(a.procedure) + ", \"failures\": " + json_list(a.failures) +
                       ", \"unverified\": " + json_list(a.unverified) + ", \"ip\": " + json_str(a.ip) +
                       ", \"file\": " + json_opt_text(a.file) + ", \"facts\": " + (a.file ? facts_json(a) : "null");
            }
            out += "}";
        }
        out += "\n ]\n}\n";
    } else {
        // A table like `runs`: one line a run, each column as wide as its
        // widest cell, so a change from run to run stands out by eye.
        std::vector<std::vector<std::string>> table = {
            {"run", "started (UTC)", "verdict", "procedure", "boot", "part1 MB", "part2 MB", "images", "unverified",
             "site"}};
        for (const auto& h : rows) {
            // Each row must end with ten cells, as the heading has: these three, six on the AP,
            // and the site.
            std::vector<std::string> cells = {std::to_string(h.run.id), h.run.started_utc, std::string(verdict(h.ap))};
            if (h.ap) {
                const ApRow& a = *h.ap;
                std::string procedure(procedure_title(a.procedure));
                if (!a.failures.empty()) procedure += " [" + a.failures + "]";
                cells.push_back(std::move(procedure));
                // With a file, "?" marks a single fact that is not known; without one, the four
                // cells that depend on it are "-".
                if (a.file) {
                    cells.push_back(shown(a.boot_partition.value_or("?")));
                    cells.push_back(mb_text(a.part1_free_mb));
                    cells.push_back(mb_text(a.part2_free_mb));
                    cells.push_back(shown(a.primary_image.value_or("?")) + " / " + shown(a.backup_image.value_or("?")));
                } else {
                    cells.insert(cells.end(), {"-", "-", "-", "-"});
                }
                cells.push_back(a.unverified.empty() ? "-" : a.unverified);
            } else {
                // Six dashes stand for procedure, boot, the two partitions, images and unverified.
                cells.insert(cells.end(), {"-", "-", "-", "-", "-", "-"});
            }
            cells.push_back(shown(h.run.site));
            table.push_back(std::move(cells));
        }
        // One flag for each column in heading order, set for the run number and the two MB
        // columns, which hold numbers. A new column needs its flag here too.
        out = shown(q.ap_name) + "\n" + aligned(table, {true, false, false, false, false, true, true, false, false, false});
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// An AP is known by its name; a run that lists one name twice counts its
// last row, as the summary file's partition information does.
std::unordered_map<std::string_view, const ApRow*> by_name(const std::vector<ApRow>& aps) {
    // Keys and values both point into `aps`, which must outlive the map and not be resized. If
    // rows 0 and 4 share a name, the map ends with row 4.
    std::unordered_map<std::string_view, const ApRow*> m;
    m.reserve(aps.size());
    for (const ApRow& a : aps) m.insert_or_assign(std::string_view(a.name), &a);
    return m;
}

}  // namespace

// The two runs to compare: those named, or the last two of the site.
std::pair<RunRow, RunRow> pick_runs(store::Store& db, const QueryRequest& q) {
    std::optional<RunRow> from, to;
    // Id 0 means the run was not named.
    if (q.from) from = named_run(db, q.from);
    if (q.to) to = named_run(db, q.to);
    // Two named runs are returned in the order given, without looking at their sites.
    if (from && to) return {*from, *to};
    std::string site = site_of(q);
    // A site given in the request comes first, then that of the run named as `to`, then that of
    // `from`.
    if (site.empty() && to) site = to->site;
    if (site.empty() && from) site = from->site;
    std::vector<RunRow> all = db.runs(site.empty() ? std::nullopt : std::optional<std::string>(site));
    if (all.empty()) throw Refused{site.empty() ? "no run is recorded" : "no run of " + shown(site) + " is recorded"};
    // With neither site nor run to go by, the last recorded run settles the site. `site` is a copy
    // because `erase_if` moves the rows it is read from.
    if (site.empty()) {
        site = all.back().site;
        std::erase_if(all, [&](const RunRow& r) { return r.site != site; });
    }
    if (!to) {
        if (from) {
            // No break, so the last match stays: with runs 2, 5 and 9 and `from` 2, `to` becomes
            // 9, the latest run and not the next one.
            for (const RunRow& r : all)
                if (r.id > from->id) to = r;
        } else {
            to = all.back();
        }
    }
    if (!from) {
        // The last match is the nearest run before `to`: with runs 2, 5 and 9 and `to` 9, `from`
        // becomes 5.
        for (const RunRow& r : all)
            if (to && r.id < to->id) from = r;
    }
    // Also reached when `from` is the site's latest run or `to` its first, as no partner is found
    // on that side.
    if (!from || !to) throw Refused{"only one run of " + shown(site) + " is recorded: nothing to compare"};
    return {*from, *to};
}

// Lets callers loop over the groups by number. The order here must match `kGroupKeys`,
// `kGroupTitles` and the page's `changes`, or a list appears under another group's heading. The
// pointer leads into `c`, and `i` must be below 6.
std::vector<Change>* groups(Changes& c, std::size_t i) {
    std::vector<Change>* all[] = {&c.newly_exposed,    &c.no_longer_exposed, &c.moved,
                                  &c.newly_unverified, &c.appeared,          &c.disappeared};
    return all[i];
}

// Newly exposed and newly unverified count an AP that appeared, as the news
// an operator must act on; no longer exposed needs the AP still there: a
// log that is gone fixed nothing.
Changes compare(const std::vector<ApRow>& before, const std::vector<ApRow>& after) {
    // The result holds pointers to rows of both arguments, so the caller must keep the two vectors
    // for as long as it uses it.
    Changes c;
    auto old = by_name(before);
    auto now = by_name(after);
    for (const ApRow& a : after) {
        // Of rows that share a name only the one in the map goes on, so an AP is not reported
        // twice.
        if (now.at(a.name) != &a) continue;
        auto it = old.find(a.name);
        const ApRow* b = it == old.end() ? nullptr : it->second;
        // The same change may go into several groups: a new AP that is exposed and has unverified
        // facts lands in appeared, newly exposed and newly unverified.
        Change ch{a.name, b, &a};
        if (!b) c.appeared.push_back(ch);
        // Tests whether a procedure is present, not its value, so procedure 0 counts as exposed
        // too.
        const bool was_exposed = b && b->procedure;
        if (a.procedure && !was_exposed) c.newly_exposed.push_back(ch);
        if (b && b->procedure && !a.procedure) c.no_longer_exposed.push_back(ch);
        // Moved means exposed in both runs with a different procedure; the presence tests must
        // come before the two values are read.
        if (b && b->procedure && a.procedure && *b->procedure != *a.procedure) c.moved.push_back(ch);
        // Only the step from no unverified facts to some is news; going from one such fact to two
        // is not.
        if (!a.unverified.empty() && (!b || b->unverified.empty())) c.newly_unverified.push_back(ch);
    }
    for (const ApRow& b : before) {
        // The same rule for the earlier run: one entry for a name listed twice.
        if (old.at(b.name) != &b) continue;
        if (!now.contains(b.name)) c.disappeared.push_back({b.name, &b, nullptr});
    }
    return c;
}


int query(const QueryRequest& request) {
    // A copy, so that the site can be filled in from the log directory without touching the
    // caller's request.
    QueryRequest q = request;
    // LOG_DIR names its site as a recording of it does.
    if (q.site.empty() && !q.log_dir.empty()) q.site = folder_name(q.log_dir);
    try {
        // Opened for reading, as these queries only ask. Errors from here on are caught below and
        // end in status 2.
        auto db = store::open_store(q.db_path, store::Access::read, q.db_wait_ms);
        int status = 0;
        switch (q.kind) {
            case QueryRequest::changes: status = changes(*db, q); break;
            case QueryRequest::runs: status = list_runs(*db, q); break;
            case QueryRequest::history: status = ap_history(*db, q); break;
            case QueryRequest::report: status = report_page(*db, q); break;
            case QueryRequest::campaign: status = campaign(*db, q); break;
        }
        // Output is buffered, so a full disk or a closed pipe may show only at this flush. Status
        // 3 then replaces the query's own, which would otherwise vouch for an answer that did not
        // arrive.
        if (std::fflush(stdout) != 0) {
            std::perror("quarnel: standard output");
            return 3;
        }
        return status;
    } catch (const store::StoreError& e) {
        // `shown_location` stands in for the raw path, which may hold a server's password.
        std::fprintf(stderr, "quarnel: --db %s: %s\n", report::terminal_text(store::shown_location(q.db_path)).c_str(), e.what());
    } catch (const Refused& r) {
        std::fprintf(stderr, "quarnel: --db %s: %s\n", report::terminal_text(store::shown_location(q.db_path)).c_str(), r.what.c_str());
    }
    // Both handlers come here, so a store error and a refused question give the same status.
    return 2;
}

}  // namespace quarnel::command
