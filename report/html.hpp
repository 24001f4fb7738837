// The report page: one self-contained HTML file per run, for the people who
// decide which APs to recover first and follow the campaign.  It holds the
// procedures' cards, an SVG bar chart of the procedures, an SVG histogram of
// the target partitions' free space, the status table of every AP (built in
// the page from one embedded JSON block, sortable and filterable) with a
// detail view of each AP's evidence, and, from a run store, the site's trend
// and the changes since its previous run.
//
// Every text in it that a log or a file system gave (names, models, IP
// addresses, paths, line texts) is hostile: it is escaped for where it goes,
// and the page's Content-Security-Policy lets only its own inline script and
// style run, named by their SHA-256 hashes.  The page loads nothing: no
// network, no other file.
//
// The page is drawn from a model, not from the fleet directly: a live run
// fills it from its analysed fleet, `quarnel report` from a recorded run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/fleet.hpp"

namespace quarnel::report::html {

// One row of the status table.
struct PageAp {
    std::string name, model, ip;
    std::optional<std::string> file;  // none: an enable-mode entry
    std::optional<int> procedure;     // index into kProcedures
    std::vector<std::uint8_t> failures;  // analysis::Code values, in list order
    std::uint16_t unverified = 0;        // bit i: fact i is missing
    std::optional<std::string> boot;
    std::optional<double> part1_free_mb, part2_free_mb;
    // The JSON array evidence_json gives; none when it was not kept (a run
    // recorded before the store kept evidence).  Embedded in the page as it
    // is, once checked to be of that shape.
    std::optional<std::string> evidence;

    // Where a new image would go, as the verdict takes it: the partition
    // the AP does not boot from (part1's space for an AP booting part2).
    std::optional<double> target_free_mb() const;
};

struct TrendPoint {
    std::int64_t run = 0;
    std::string started_utc;
    std::array<std::int64_t, analysis::kRecoveryCount> per_procedure{};
};

struct ChangeLine {
    std::string name;
    bool before_present = false, after_present = false;
    std::optional<int> before, after;  // procedures
};

struct Page {
    std::string site;         // the log directory, absolute
    std::string started_utc;  // ISO 8601, "Z"
    std::string banner_local; // the summary banner's time; "" for none
    std::string tool_version;
    std::string summary_file;
    std::optional<std::int64_t> run_id;  // when recorded
    std::array<std::size_t, analysis::kRecoveryCount> entries{};  // each procedure's recovery entries
    std::vector<PageAp> aps;  // in status table order

    // From a run store.
    bool from_store = false;
    std::string store_note;  // why the trend or the changes are missing, "" when both are there
    std::vector<TrendPoint> trend;  // the site's runs, oldest first
    std::optional<std::int64_t> changes_from;  // the run compared with; none: no earlier run
    std::array<std::vector<ChangeLine>, 6> changes;  // in the groups of `quarnel changes`
};

// The page model of a live run; the APs' evidence from their kept line
// texts (none kept: the detail view says the run did not keep them).
Page page_of_fleet(const analysis::AnalysedFleet& fleet, std::string_view tool_version, std::string_view banner_local,
                   std::string_view summary_file);

// The whole document.
std::string render(const Page& page);

// Text for element content and for quoted attribute values: & < > " '
// as references; control characters and bytes that are no UTF-8 as U+FFFD.
std::string escape(std::string_view s);

// A page's head, from the doctype to the opening of its body: its content
// security policy (only the page's own inline script and style, by their
// hashes `script_source` and `style_source`), the tool's version, `title`
// (element text, escaped already) and the style itself.  The site page and
// the campaign page open alike.
void append_page_head(std::string& out, std::string_view script_source, std::string_view style_source,
                      std::string_view style, std::string_view tool_version, std::string_view title);

// A JSON text made safe inside a <script> element: "<", ">" and "&" and the
// line separators U+2028 and U+2029 as \u escapes, so that no string in it
// can end the element or open a comment.  Valid for any JSON text: those
// characters can only stand inside its strings.
std::string script_safe(std::string_view json);

// An axis of counts from 0 to at least `most`, in at most five steps of 1,
// 2 or 5 times a power of ten, so that every tick is a round number.  In
// doubles: a forged run store's counts can be near the top of int64_t.
struct CountAxis {
    double step = 1, top = 1;
    int ticks = 1;
};
CountAxis count_axis(double most);

// A procedure's short label ("SWAP") and its colour, the same on every page:
// the label is what tells procedures apart, the colour only helps.
std::string_view procedure_label(std::size_t procedure);
std::string_view procedure_colour(std::size_t procedure);

// The page's inline script and style, as their CSP hashes are taken.
std::string_view page_script();
std::string_view page_style();

}  // namespace quarnel::report::html
