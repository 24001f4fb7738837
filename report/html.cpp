/*
 * Turns a Page, the plain data of one run, into a single HTML document that carries its own style,
 * script, charts and data. page_of_fleet fills a Page from a freshly analysed fleet; render writes
 * the head, the totals and cards, the SVG charts, the campaign part for stored runs and the empty
 * table, then the JSON from which the script fills that table. Text from logs passes through
 * escape on its way into markup, and through JSON quoting and then script_safe on its way into the
 * data block. The index of a procedure ties everything together: it selects labels, colours,
 * counts and CSS classes, and it is the number the page's data carry.
 */
#include "report/html.hpp"

// Generated from html_style.css and html_script.js, with their policy
// sources, so that an edit of either needs nothing else.  The script builds
// the status table from the embedded JSON block with DOM calls and
// textContent only: no log text is ever parsed as markup.
#include "report/html_assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "extract/text.hpp"
#include "report/explanation.hpp"
#include "report/json.hpp"
#include "report/texts.hpp"

namespace quarnel::report::html {

namespace {


// Each procedure's short label: the page never tells procedures apart by
// colour alone.
constexpr std::string_view kLabels[analysis::kRecoveryCount] = {"SWAP",      "DEVSHELL", "ARCHIVE",
                                                                 "INTEGRITY", "CLEANUP",  "ENABLE"};
// Indexed by the value of analysis::Recovery, as kLabels, kKeys, kProcedures and Page::entries
// are. The tables must keep one order: an entry left out at the end compiles and yields an empty
// string.
constexpr std::string_view kColours[analysis::kRecoveryCount] = {"#7b3fb5", "#c0392b", "#b86e00",
                                                                  "#8e2457", "#1d7a6b", "#4a5568"};
// The procedure names written into the page's data as "key", in the same order as the labels.
constexpr std::string_view kKeys[analysis::kRecoveryCount] = {
    "image_partition_swap",   "devshell",          "simple_archive_download",
    "image_integrity_failed", "low_flash_cleanup", "enable_mode_failed",
};
// A row of the page's data gives a failure as the numeric value of its Code, while this list is
// written without those numbers. Position is all that links an entry here to a number, so the
// order matters.
constexpr analysis::Code kCodes[] = {
    analysis::Code::IMAGE_INTEGRITY, analysis::Code::LOW_MEMORY_CRITICAL, analysis::Code::LOW_MEMORY_80,
    analysis::Code::PART1_OK_PART2_LOW, analysis::Code::PARTITION_SWAP, analysis::Code::LOW_FLASH,
    analysis::Code::BUGGY_BACKUP_LOW_MEM, analysis::Code::BUGGY_BACKUP,
};

// One decimal is the default because most callers write SVG coordinates; axis labels and picture
// sizes ask for none, so num(533, 0) is "533". snprintf cuts text that would overrun buf, and
// takes its decimal point from the C locale, where SVG needs a full stop.
std::string num(double v, int decimals = 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Handy for short single values; page_data appends the strings of its rows directly instead, which
// spares a temporary for each.
std::string json_str(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

std::string json_opt(const std::optional<std::string>& s) { return s ? json_str(*s) : "null"; }
// JSON has no NaN or infinity, so a reading that is not finite becomes null, just as an absent one
// does.
std::string json_opt(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? json_number(*v) : std::string("null");
}

// "2026-12-22T21:46:04.123Z" shown as "2026-12-22 21:46:04 UTC".
std::string shown_utc(std::string_view iso) {
    // Nineteen characters reach to the end of the seconds. Shorter text is no such timestamp and
    // is returned unchanged, which also keeps s[10] below within the string.
    if (iso.size() < 19) return std::string(iso);
    std::string s(iso.substr(0, 19));
    s[10] = ' ';
    return s + " UTC";
}

// Commas go in from the right, so an insertion never shifts a position still to be used: 1234567
// becomes 1234,567 at i = 4, then 1,234,567 at i = 1. The index is signed because it starts below
// zero for one or two digits; i > 0 keeps a comma from leading "123".
std::string group_thousands(std::size_t n) {
    std::string s = std::to_string(n);
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
    return s;
}

// ----- charts ----------------------------------------------------------

}  // namespace

// Picks the smallest step of the form 1, 2 or 5 times a power of ten that covers `most` in at most
// five ticks. For 21, steps 1 and 2 reach just 5 and 10, step 5 reaches 25, so the step is 5, with
// ceil(21 / 5) = 5 ticks and a top of 25. Steps are whole numbers, so tick labels need no
// decimals.
CountAxis count_axis(double most) {
    constexpr int kMaxTicks = 5;
    CountAxis a;
    // The negated test also catches NaN, for which the comparison in the loop would never hold and
    // the loop would never end. Values up to 1 keep the defaults of CountAxis.
    if (!(most > 1)) return a;
    for (double power = 1;; power *= 10) {
        for (double m : {1.0, 2.0, 5.0}) {
            if (m * power * kMaxTicks >= most) {
                a.step = m * power;
                a.ticks = static_cast<int>(std::ceil(most / a.step));
                // The top is a whole number of steps, not five steps at all times: for 7 the step
                // is 2 and the ticks are 4, so the axis ends at 8.
                a.top = a.step * a.ticks;
                return a;
            }
        }
    }
}

namespace {

// Horizontal bars, one per procedure, each with its label and count.
std::string procedure_chart(const Page& p) {
    // Starting at 1 rather than 0 keeps the division by `most` defined when no procedure has an
    // entry.
    std::size_t most = 1;
    for (std::size_t n : p.entries) most = std::max(most, n);
    // Labels take the first 270 units and the last 50 are kept for the count beside the bar, which
    // leaves 320 for the longest bar.
    const int row = 30, left = 270, width = 640, bar_room = width - left - 50;
    std::string s = "<svg viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(row * static_cast<int>(analysis::kRecoveryCount) + 10) +
                    "\" role=\"img\" aria-labelledby=\"bars-title\"><title id=\"bars-title\">Recovery entries per "
                    "procedure</title>";
    // In urgency order, as the cards.
    for (std::size_t j = 0; j < analysis::kRecoveryCount; ++j) {
        // j is the row on the chart and i the procedure: positions come from j, while labels,
        // colours, counts and data-procedure come from i.
        const std::size_t i = kUrgency[j];
        const int y = 6 + row * static_cast<int>(j);
        // A procedure with entries gets at least 2 units, so that it stays visible: 1 entry
        // against 1000 would otherwise be 0.32 wide. No entries means no bar at all.
        const double w = p.entries[i] == 0 ? 0 : std::max(2.0, bar_room * static_cast<double>(p.entries[i]) / static_cast<double>(most));
        s += "<g class=\"bar\" data-procedure=\"" + std::to_string(i) + "\"><title>" +
             escape(kProcedures[i].section_title) + ": " + std::to_string(p.entries[i]) + "</title>";
        // The title is cut before it is escaped, so that the cut cannot fall inside an entity. It
        // counts bytes, so a title with multi-byte characters near the 34th could be split within
        // one; the whole title is in the group's tooltip.
        s += "<text x=\"0\" y=\"" + std::to_string(y + 15) + "\"><tspan font-weight=\"700\">" + std::string(kLabels[i]) +
             "</tspan> " + escape(kProcedures[i].section_title.substr(0, 34)) +
             (kProcedures[i].section_title.size() > 34 ? "\xe2\x80\xa6" : "") + "</text>";
        s += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y + 3) + "\" width=\"" + num(w) +
             "\" height=\"18\" rx=\"2\" fill=\"" + std::string(kColours[i]) + "\"/>";
        s += "<text x=\"" + num(left + w + 6) + "\" y=\"" + std::to_string(y + 16) + "\" font-weight=\"700\">" +
             std::to_string(p.entries[i]) + "</text></g>";
    }
    return s + "</svg>";
}

// Every AP's target-partition free space in 10 MB bins up to 200 MB (and
// one for all above), with the 20 MB and 80 MB thresholds drawn.
std::string space_chart(const Page& p) {
    constexpr int kBins = 21;  // 0-10, ..., 190-200, 200+
    std::array<std::size_t, kBins> bins{};
    std::size_t unknown = 0, known = 0;
    for (const PageAp& ap : p.aps) {
        // An AP without a log file, such as those page_of_fleet adds from enable_failed, has no
        // reading to expect, so it counts neither as known nor as unknown.
        if (!ap.file) continue;
        auto v = ap.target_free_mb();
        // NaN and infinity join the missing readings here, since converting them to int below
        // would be undefined.
        if (!v || !std::isfinite(*v)) {
            ++unknown;
            continue;
        }
        ++known;
        // The limit is applied before the conversion, as a huge reading would not fit an int. 195
        // MB gives bin 19, while 200 MB and 5000 MB both give bin 20, the open one; a negative
        // reading falls in bin 0.
        int b = *v < 0 ? 0 : static_cast<int>(std::min(*v / 10.0, double{kBins - 1}));
        ++bins[static_cast<std::size_t>(b)];
    }
    std::size_t most = 1;
    for (std::size_t n : bins) most = std::max(most, n);
    const CountAxis axis = count_axis(static_cast<double>(most));
    const double left = 40, top = 22, height = 150, bw = 23;
    const double width = left + bw * kBins + 10;
    // One bin of 10 MB is bw units wide, so 20 MB lies at 40 + 46 = 86 and 80 MB at 40 + 184 =
    // 224: both thresholds fall exactly on the edge between two bins.
    auto x_of = [&](double mb) { return left + mb / 10.0 * bw; };
    std::string s = "<svg viewBox=\"0 0 " + num(width, 0) + " " + num(top + height + 40, 0) +
                    "\" role=\"img\" aria-labelledby=\"space-title\"><title id=\"space-title\">APs by free space on "
                    "the target partition, in 10 MB steps</title>";
    // Runs through axis.ticks inclusive, since the zero line is drawn as well. SVG's y grows
    // downwards, so heights are taken off the bottom edge.
    for (int k = 0; k <= axis.ticks; ++k) {
        const double y = top + height - height * k / axis.ticks;
        const double v = axis.step * k;
        s += "<line class=\"grid\" x1=\"" + num(left) + "\" x2=\"" + num(width - 10) + "\" y1=\"" + num(y) + "\" y2=\"" +
             num(y) + "\"/><text x=\"" + num(left - 4) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" +
             num(v, 0) + "</text>";
    }
    for (int b = 0; b < kBins; ++b) {
        const std::size_t n = bins[static_cast<std::size_t>(b)];
        const double hgt = height * static_cast<double>(n) / axis.top;
        // Bins 0 and 1 lie below 20 MB and bins 2 to 7 below 80 MB. These limits are literals, as
        // are the words on the threshold lines below, so they do not follow kCriticalMb and
        // kRoomMb if those change.
        const char* fill = b < 2 ? "#c0392b" : b < 8 ? "#d98c1a" : "#2e7d32";
        std::string range = b == kBins - 1 ? "200 MB or more" : std::to_string(b * 10) + "\xe2\x80\x93" + std::to_string(b * 10 + 10) + " MB";
        // Each bar is inset by one unit on either side, which leaves a gap of two between
        // neighbours. Empty bins still get a rectangle, of height 0.
        s += "<rect x=\"" + num(left + b * bw + 1) + "\" y=\"" + num(top + height - hgt) + "\" width=\"" + num(bw - 2) +
             "\" height=\"" + num(hgt) + "\" fill=\"" + fill + "\"><title>" + range + ": " + std::to_string(n) +
             " AP" + (n == 1 ? "" : "s") + "</title></rect>";
    }
    s += "<line class=\"axis\" x1=\"" + num(left) + "\" x2=\"" + num(width - 10) + "\" y1=\"" + num(top + height) +
         "\" y2=\"" + num(top + height) + "\"/>";
    // The labels stand at bin edges, so "200+" marks the start of the last bin, not its middle.
    for (int mb = 0; mb <= 200; mb += 40)
        s += "<text x=\"" + num(x_of(mb)) + "\" y=\"" + num(top + height + 14) + "\" text-anchor=\"middle\">" +
             std::to_string(mb) + (mb == 200 ? "+" : "") + "</text>";
    s += "<text x=\"" + num(left + bw * kBins / 2.0) + "\" y=\"" + num(top + height + 32) +
         "\" text-anchor=\"middle\">free space on the target partition (MB)</text>";
    // The lines are placed by the analysis's own limits through x_of, on the same scale as the
    // bars.
    const struct {
        double mb;
        const char* label;
        const char* colour;
    } lines[] = {{analysis::kCriticalMb, "20 MB: critical", "#c0392b"}, {analysis::kRoomMb, "80 MB: low", "#b86e00"}};
    for (const auto& l : lines) {
        const double x = x_of(l.mb);
        s += "<line class=\"thr\" x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(top - 8) + "\" y2=\"" +
             num(top + height) + "\" stroke=\"" + l.colour + "\"/><text x=\"" + num(x + 3) + "\" y=\"" + num(top - 10) +
             "\" fill=\"" + l.colour + "\" font-weight=\"700\">" + l.label + "</text>";
    }
    // `known` is the sum of all the bins, so the note tells how many APs the bars stand for; the
    // missing readings are mentioned only when there are some.
    s += "</svg><p class=\"note\">" + group_thousands(known) + " AP" + (known == 1 ? "" : "s") + " with a reading";
    if (unknown) s += "; " + group_thousands(unknown) + " whose log gave no free space for the target partition";
    return s + ".</p>";
}

// The site's exposed APs per procedure over its recorded runs.
std::string trend_chart(const Page& p) {
    const std::size_t n = p.trend.size();
    // Starts at 1 so that the axis has a height to divide by even when every count is zero.
    std::int64_t most = 1;
    for (const TrendPoint& t : p.trend)
        for (std::int64_t v : t.per_procedure) most = std::max(most, v);
    const CountAxis axis = count_axis(static_cast<double>(most));
    const double left = 48, top = 12, height = 170, width = 560, right = 120;
    const double span = width - left - right;
    // With a single run there is no interval to divide by, so its points stand in the middle.
    // Otherwise runs are spaced evenly by position, not by date: with span = 560 - 48 - 120 = 392,
    // three runs lie at 48, 244 and 440.
    auto x_of = [&](std::size_t i) { return n <= 1 ? left + span / 2 : left + span * static_cast<double>(i) / static_cast<double>(n - 1); };
    auto y_of = [&](double v) { return top + height - height * v / axis.top; };
    std::string s = "<svg viewBox=\"0 0 " + num(width, 0) + " " + num(top + height + 34, 0) +
                    "\" role=\"img\" aria-labelledby=\"trend-title\"><title id=\"trend-title\">Recovery entries per "
                    "procedure over the site's runs</title>";
    for (int k = 0; k <= axis.ticks; ++k) {
        const double v = axis.step * k;
        s += "<line class=\"grid\" x1=\"" + num(left) + "\" x2=\"" + num(left + span) + "\" y1=\"" + num(y_of(v)) +
             "\" y2=\"" + num(y_of(v)) + "\"/><text x=\"" + num(left - 4) + "\" y=\"" + num(y_of(v) + 4) +
             "\" text-anchor=\"end\">" + num(v, 0) + "</text>";
    }
    // Each line's label stands beside its last point; labels that would
    // overlap are pushed apart, keeping their order from top to bottom.
    constexpr double kLabelGap = 13;
    // label_y is indexed by procedure; by_height lists the procedures from the top label to the
    // bottom one. Sorting the second leaves the first in procedure order, as the drawing loop
    // needs it.
    std::array<double, analysis::kRecoveryCount> label_y{};
    std::array<std::size_t, analysis::kRecoveryCount> by_height{};
    for (std::size_t pi = 0; pi < analysis::kRecoveryCount; ++pi) {
        by_height[pi] = pi;
        // The 4 units lower the text's baseline so that the label looks centred on its point.
        // Without runs every label starts from the zero line.
        label_y[pi] = y_of(n ? static_cast<double>(p.trend[n - 1].per_procedure[pi]) : 0.0) + 4;
    }
    // A stable sort keeps procedures with equal last values in procedure order, so the same data
    // always give the same picture.
    std::stable_sort(by_height.begin(), by_height.end(), [&](std::size_t a, std::size_t b) { return label_y[a] < label_y[b]; });
    // Goes downwards and moves a label only if it is closer than the gap to the one above: 100,
    // 100, 105 become 100, 113, 126.
    for (std::size_t k = 1; k < by_height.size(); ++k)
        label_y[by_height[k]] = std::max(label_y[by_height[k]], label_y[by_height[k - 1]] + kLabelGap);
    // The pass above can push labels past the zero line. In that case the last one is set back to
    // the limit and the others are lifted as far as needed. Six labels all at 186 first spread
    // down to 251, then end at 121, 134, 147, 160, 173 and 186.
    const double lowest = top + height + 4;
    if (label_y[by_height.back()] > lowest) {
        label_y[by_height.back()] = lowest;
        // The decrement stands in the test, so the body starts at the last label but one and ends
        // at 0 without the unsigned index wrapping round.
        for (std::size_t k = by_height.size() - 1; k-- > 0;)
            label_y[by_height[k]] = std::min(label_y[by_height[k]], label_y[by_height[k + 1]] - kLabelGap);
    }
    // Thins out the run numbers under the axis: 40 runs give step 5 and 8 labels. The division
    // rounds down, so 15 runs still show all 15. The lower limit of 1 matters below 8 runs, where
    // a step of 0 would never advance.
    const std::size_t step = std::max<std::size_t>(1, n / 8);
    for (std::size_t i = 0; i < n; i += step)
        s += "<text x=\"" + num(x_of(i)) + "\" y=\"" + num(top + height + 14) + "\" text-anchor=\"middle\">run " +
             std::to_string(p.trend[i].run) + "</text>";
    for (std::size_t pi = 0; pi < analysis::kRecoveryCount; ++pi) {
        std::string points;
        for (std::size_t i = 0; i < n; ++i)
        {
            if (i) points += ' ';
            points += num(x_of(i)) + "," + num(y_of(static_cast<double>(p.trend[i].per_procedure[pi])));
        }
        // Line, points and label of a procedure share one group, so that they can be addressed
        // together by its data-procedure.
        s += "<g data-procedure=\"" + std::to_string(pi) + "\">";
        // A line needs two points; a single run is shown by its circles alone.
        if (n > 1)
            s += "<polyline fill=\"none\" stroke=\"" + std::string(kColours[pi]) + "\" stroke-width=\"2\" points=\"" +
                 points + "\"/>";
        for (std::size_t i = 0; i < n; ++i)
            s += "<circle cx=\"" + num(x_of(i)) + "\" cy=\"" + num(y_of(static_cast<double>(p.trend[i].per_procedure[pi]))) +
                 "\" r=\"3\" fill=\"" +
                 std::string(kColours[pi]) + "\"><title>run " + std::to_string(p.trend[i].run) + " (" +
                 escape(shown_utc(p.trend[i].started_utc)) + "), " + std::string(kLabels[pi]) + ": " +
                 std::to_string(p.trend[i].per_procedure[pi]) + "</title></circle>";
        const std::int64_t last = n ? p.trend[n - 1].per_procedure[pi] : 0;
        s += "<text class=\"line-label p" + std::to_string(pi) + "\" x=\"" + num(x_of(n ? n - 1 : 0) + 8) + "\" y=\"" + num(label_y[pi]) +
             "\" fill=\"" + std::string(kColours[pi]) + "\" font-weight=\"700\">" + std::string(kLabels[pi]) + " " +
             std::to_string(last) + "</text></g>";
    }
    s += "<text x=\"" + num(left + span / 2) + "\" y=\"" + num(top + height + 30) +
         "\" text-anchor=\"middle\">recorded runs of this site, oldest first</text>";
    return s + "</svg>";
}

// Tells an AP that is missing from a run (ABSENT) from one that is there without a procedure
// (NONE), so `present` is tested first. A set value must be a valid procedure index, as it is used
// on kLabels unchecked.
std::string procedure_tag(const std::optional<int>& p, bool present) {
    if (!present) return "<span class=\"tag none\">ABSENT</span>";
    if (!p) return "<span class=\"tag none\">NONE</span>";
    return "<span class=\"tag p" + std::to_string(*p) + "\">" + std::string(kLabels[*p]) + "</span>";
}

// Writes the six groups of changes, with titles and ids paired to p.changes by position. The
// heading gives the full count while the list stops at kListed: 53 changes show 50 names and "and
// 3 more".
std::string changes_block(const Page& p) {
    constexpr std::size_t kListed = 50;
    static constexpr std::string_view kTitles[6] = {"Newly exposed",    "No longer exposed", "Moved to another procedure",
                                                    "Newly unverified", "Appeared",          "Disappeared"};
    static constexpr std::string_view kIds[6] = {"newly_exposed",    "no_longer_exposed", "moved",
                                                 "newly_unverified", "appeared",          "disappeared"};
    std::string s = "<div class=\"changes\">";
    for (std::size_t g = 0; g < 6; ++g) {
        const auto& list = p.changes[g];
        s += "<div data-group=\"" + std::string(kIds[g]) + "\"><h3>" + std::string(kTitles[g]) + ": <span class=\"n\">" +
             group_thousands(list.size()) + "</span></h3>";
        if (!list.empty()) {
            s += "<ul>";
            for (std::size_t i = 0; i < list.size() && i < kListed; ++i) {
                const ChangeLine& c = list[i];
                // Shows the name, then the state before, an arrow and the state after.
                s += "<li><span class=\"name\">" + escape(c.name) + "</span> " + procedure_tag(c.before, c.before_present) +
                     "\xe2\x86\x92 " + procedure_tag(c.after, c.after_present) + "</li>";
            }
            if (list.size() > kListed) s += "<li class=\"muted\">and " + group_thousands(list.size() - kListed) + " more</li>";
            s += "</ul>";
        }
        s += "</div>";
    }
    return s + "</div>";
}

// ----- the embedded data -----------------------------------------------

// Whether `s` is evidence as evidence_json writes it: an array of up to
// ten entries, each null, [line] or [line, "text"].  The page embeds it as
// it is, so evidence read back from a database is checked first: a damaged
// or forged cell could otherwise break the page's data apart.
class EvidenceShape {
public:
    // Keeps a view, so the text must outlive the object. The read position is never reset, so an
    // object serves for one call of valid().
    explicit EvidenceShape(std::string_view s) : s_(s) {}
    // A small recursive-descent check: the helpers move i_ forward over what they accept, and the
    // first mismatch ends the whole check, so they need not undo a partial read.
    bool valid() {
        if (!eat('[')) return false;
        std::size_t entries = 0;
        // An entry is read before a comma is looked for, so at least one is required: "[]" fails,
        // and so does "[null,]", whose comma promises another entry.
        do {
            if (++entries > analysis::kFactCount) return false;
            // In a do-while loop, continue goes to the test at the bottom, so a null entry still
            // needs a comma before the next one.
            if (literal("null")) continue;
            if (!eat('[') || !integer()) return false;
            // The text is optional, but once a comma has been read a string must follow.
            if (eat(',') && !string()) return false;
            if (!eat(']')) return false;
        } while (eat(','));
        // done() refuses anything after the closing bracket, which would otherwise spill into the
        // AP's row.
        return eat(']') && done();
    }

private:
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }
    // Skips blanks first, and leaves them skipped even when the character is not there; that is
    // harmless, since blanks between tokens carry no meaning.
    bool eat(char c) {
        space();
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool done() {
        space();
        return i_ == s_.size();
    }
    // space() never moves i_ beyond the size, so substr cannot throw here; at the end it yields an
    // empty view and the comparison fails.
    bool literal(std::string_view word) {
        space();
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    // Needs from 1 to 15 digits. Fifteen stay below 2^53, up to which a JavaScript number holds
    // every integer exactly.
    bool integer() {
        space();
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start && i_ - start <= 15;
    }
    // Reads a JSON string and leaves i_ just after its closing quote. Text that ends before that
    // quote fails.
    bool string() {
        space();
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        for (++i_; i_ < s_.size(); ++i_) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // JSON allows control characters in a string only in escaped form.
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (++i_ >= s_.size()) return false;
            const char e = s_[i_];
            // Steps over the four hex digits and stops on the last; the loop's own increment then
            // moves past it, as it does for one-letter escapes.
            if (e == 'u') {
                for (int k = 0; k < 4; ++k)
                    if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    std::string_view s_;
    std::size_t i_ = 0;
};

// An AP's evidence in the page's data: the object, null when not kept,
// false when what was kept cannot be read.
void append_evidence(std::string& out, const std::optional<std::string>& evidence) {
    if (!evidence) out += "null";
    else if (EvidenceShape(*evidence).valid()) out += *evidence;
    else out += "false";
}

// Builds the JSON from which the page's script works: the tables of procedures, facts and codes,
// then one row per AP. The result is plain JSON and must still pass through script_safe before it
// stands inside a script element.
std::string page_data(const Page& p) {
    std::string out = "{\"procedures\": [";
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
        if (i) out += ", ";
        out += "{\"key\": " + json_str(kKeys[i]) + ", \"label\": " + json_str(kLabels[i]) + ", \"title\": " +
               json_str(kProcedures[i].section_title) + ", \"action\": " + json_str(kProcedures[i].action) +
               ", \"rank\": " + std::to_string(urgency_rank(static_cast<analysis::Recovery>(i))) + "}";
    }
    out += "],\n\"facts\": [";
    // Written in the order of the Fact values, because a row's unverified number is a bit mask:
    // bit i there belongs to entry i here.
    for (std::size_t i = 0; i < analysis::kFactCount; ++i) {
        auto f = static_cast<analysis::Fact>(i);
        out += i ? ", [" : "[";
        out += json_str(fact_key(f)) + ", " + json_str(missing_words(f)) + ", " + json_str(fact_label(f)) + "]";
    }
    out += "],\n\"codes\": [";
    for (std::size_t i = 0; i < std::size(kCodes); ++i) {
        if (i) out += ", ";
        out += "[" + json_str(code_name(kCodes[i])) + ", " + json_str(failure_reason(kCodes[i])) + "]";
    }
    out += "],\n\"evidence_note\": ";
    out += json_str(p.from_store ? "This run was recorded before the run store kept evidence (schema version 1): its "
                                   "evidence lines are not known."
                                 : "This run did not keep its evidence lines.");
    out += ",\n\"aps\": [";
    // Declared outside the loop so that its buffer is reused from row to row.
    std::string row;
    for (std::size_t i = 0; i < p.aps.size(); ++i) {
        const PageAp& a = p.aps[i];
        // One compact array per AP: the page's size is in its rows.
        row = i ? ",\n[" : "\n[";
        // A row has no keys, so the order of its values is its format: name, model, IP, file,
        // procedure, failures, unverified mask, boot, free space of part1 and of part2, evidence.
        // A value put in between would shift all those after it.
        append_json_string(row, a.name);
        row += ',';
        append_json_string(row, a.model);
        row += ',';
        append_json_string(row, a.ip);
        // No procedure is written as -1, which cannot be mistaken for index 0.
        row += ',' + json_opt(a.file) + ',' + (a.procedure ? std::to_string(*a.procedure) : "-1") + ",[";
        for (std::size_t k = 0; k < a.failures.size(); ++k) {
            if (k) row += ',';
            row += std::to_string(a.failures[k]);
        }
        row += "]," + std::to_string(a.unverified) + ',' + json_opt(a.boot) + ',' + json_opt(a.part1_free_mb) + ',' +
               json_opt(a.part2_free_mb) + ',';
        // The evidence is appended straight to out, as it can be much longer than the rest of the
        // row.
        out += row;
        append_evidence(out, a.evidence);
        out += ']';
    }
    out += "]}";
    return out;
}

// A procedure with no AP steps back: its card is small and muted, after
// those that have APs.
std::string card(const Page& p, std::size_t i) {
    // The same count drives the "zero" class, the data-count attribute with its bare digits
    // (12345) and the visible text with commas (12,345). Where the card stands is decided by
    // render.
    const std::size_t n = p.entries[i];
    return "<article class=\"card p" + std::to_string(i) + (n == 0 ? " zero" : "") + "\" data-procedure=\"" +
           std::to_string(i) +
           "\"><h3><span class=\"tag\">" + std::string(kLabels[i]) + "</span>" + escape(kProcedures[i].section_title) +
           "</h3><p class=\"count" + (n == 0 ? " zero" : "") + "\" data-count=\"" + std::to_string(n) + "\">" +
           group_thousands(n) + "</p><p class=\"action\">" + escape(kProcedures[i].action) +
           "</p><button type=\"button\" aria-label=\"Show the APs of " + escape(kProcedures[i].section_title) +
           "\">Show these APs</button></article>";
}

}  // namespace

// The target is the partition the AP did not boot from: booted from part2 it is part1, otherwise
// part2, also when the boot partition is unknown. Booted from part1 with 30 MB free there and 95
// MB on part2, the result is 95.
std::optional<double> PageAp::target_free_mb() const {
    return boot && *boot == "part2" ? part1_free_mb : part2_free_mb;
}

// Leaves the body element open for the caller to fill and close. The tool version is escaped here,
// but title, style and both policy sources are written as they come: the title must already be
// escaped, and the sources must admit the inline script and style the page carries, or the browser
// ignores them.
void append_page_head(std::string& out, std::string_view script_source, std::string_view style_source,
                      std::string_view style, std::string_view tool_version, std::string_view title) {
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Only the page's own inline script and style may run; nothing is
    // fetched, and no form, frame or base URL can be added.
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src ";
    out += script_source;
    out += "; style-src ";
    out += style_source;
    out += "; img-src data:; base-uri 'none'; form-action 'none'\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += "<meta name=\"generator\" content=\"quarnel ";
    out += escape(tool_version);
    out += "\">\n<link rel=\"icon\" href=\"data:,\">\n<title>";
    out += title;
    out += "</title>\n<style>";
    out += style;
    out += "</style>\n</head>\n<body>\n";
}

// Both kinds of quote are replaced too, so the result fits a quoted attribute as well as element
// text. Apply it once per value: a second pass would turn the ampersands of the first into visible
// entities.
std::string escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    text::for_each_escaped_char(s, [&](char32_t cp, std::string_view bytes, bool escaped) {
        switch (cp) {
            case '&': out += "&amp;"; return;
            case '<': out += "&lt;"; return;
            case '>': out += "&gt;"; return;
            case '"': out += "&quot;"; return;
            case '\'': out += "&#39;"; return;
            default: break;
        }
        // Control characters other than tab and newline, and those the decoder flags as escaped,
        // are shown as U+FFFD, the replacement character, rather than passed on or dropped
        // silently.
        if (escaped || (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp < 0xA0))
            out += "\xef\xbf\xbd";
        else
            out += bytes;
    });
    return out;
}

std::string script_safe(std::string_view json) {
    std::string out;
    out.reserve(json.size() + json.size() / 16);
    // A byte the script's text must not carry as it is: tested by a table,
    // not by find_first_of, which looks each byte up in the set with a call
    // of its own (megabytes of evidence make millions of them).
    static constexpr auto kSpecial = [] {
        std::array<bool, 256> t{};
        for (int c : {0x3c, 0x3e, 0x26, 0xe2}) t[static_cast<std::size_t>(c)] = true;  // < > & and a U+2028/9 lead
        return t;
    }();
    // Returns the position of the next byte to look at, or npos when the rest can be copied in one
    // piece.
    auto next_special = [&](std::size_t i) {
        while (i < json.size() && !kSpecial[static_cast<unsigned char>(json[i])]) ++i;
        return i == json.size() ? std::string_view::npos : i;
    };
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = next_special(from);
        out.append(json, from, at == std::string_view::npos ? std::string_view::npos : at - from);
        if (at == std::string_view::npos) return out;
        const char c = json[at];
        // By default just this one byte is used up; the branch for the line separators moves on by
        // three.
        from = at + 1;
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else if (at + 2 < json.size() && json[at + 1] == '\x80' && (json[at + 2] == '\xa8' || json[at + 2] == '\xa9')) {
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so the third byte tells them
            // apart.
            out += json[at + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            from = at + 3;
        } else {
            // An E2 that starts some other character, such as a dash, is copied alone; its
            // remaining bytes follow with the next stretch.
            out += c;
        }
    }
}

// The index is not checked and must be below kRecoveryCount. The view refers to constant text, so
// it stays valid for the whole program.
std::string_view procedure_label(std::size_t procedure) { return kLabels[procedure]; }
std::string_view procedure_colour(std::size_t procedure) { return kColours[procedure]; }

std::string_view page_script() { return kScript; }
std::string_view page_style() { return kStyle; }

// Fills what a single analysed run can tell. The run id, the trend and the changes are left as
// Page sets them, since they need other recorded runs.
Page page_of_fleet(const analysis::AnalysedFleet& fleet, std::string_view tool_version, std::string_view banner_local,
                   std::string_view summary_file) {
    Page p;
    p.site = fleet.run.absolute_dir;
    const std::time_t t = std::chrono::system_clock::to_time_t(fleet.run.started);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    // Gives text such as "2026-12-22T21:46:04Z", whose first 19 characters are the part shown_utc
    // displays.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    p.started_utc = buf;
    p.banner_local = banner_local;
    p.tool_version = tool_version;
    p.summary_file = summary_file;
    // Counted from the recovery lists and not from the rows, so the entries and the exposed APs
    // that render counts are two separate figures.
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) p.entries[i] = fleet.recovery[i].size();
    p.aps.reserve(fleet.aps.size() + fleet.enable_failed.size());
    for (const analysis::AnalysedAp& ap : fleet.aps) {
        PageAp a;
        a.name = ap.name();
        a.model = ap.model();
        a.ip = ap.ip();
        a.file = ap.file.fp;
        if (ap.verdict.recovery) a.procedure = static_cast<int>(*ap.verdict.recovery);
        for (const analysis::FailureCode& f : ap.verdict.failures) a.failures.push_back(static_cast<std::uint8_t>(f.code));
        // Sets one bit per unverified fact: facts 0 and 3 give 1 + 8 = 9. The 16-bit mask has room
        // for fact values up to 15.
        ap.verdict.unverified.for_each(
            [&](analysis::Fact f) { a.unverified = static_cast<std::uint16_t>(a.unverified | (1u << static_cast<unsigned>(f))); });
        if (ap.facts.boot) a.boot = ap.facts.boot->first;
        if (ap.facts.part1_free) a.part1_free_mb = ap.facts.part1_free->first;
        if (ap.facts.part2_free) a.part2_free_mb = ap.facts.part2_free->first;
        // Without kept lines the evidence stays unset, which append_evidence writes as null.
        if (!ap.line_text.empty()) a.evidence = evidence_json(ap);
        p.aps.push_back(std::move(a));
    }
    // These APs follow the analysed ones with just a name, a model, an address and their fixed
    // procedure. Having no file, they stay out of the free-space chart.
    for (const analysis::EnableFailedAp& e : fleet.enable_failed) {
        PageAp a;
        a.name = e.name;
        a.model = e.model.value_or("UNKNOWN");
        a.ip = e.ip;
        a.procedure = static_cast<int>(analysis::kEnableModeFailed);
        p.aps.push_back(std::move(a));
    }
    return p;
}

std::string render(const Page& p) {
    std::size_t exposed = 0, unverified = 0;
    for (const PageAp& a : p.aps) {
        exposed += a.procedure.has_value();
        // An AP with a procedure counts as exposed even if some of its facts are unverified, so no
        // AP is in both totals.
        unverified += !a.procedure && a.unverified != 0;
    }
    std::size_t entries = 0;
    for (std::size_t n : p.entries) entries += n;

    std::string out;
    // A first estimate to save regrowth: 1000 APs reserve 65536 + 160000 = 225536 bytes. Longer
    // evidence simply makes the string grow.
    out.reserve(64 * 1024 + p.aps.size() * 160);
    // The site is escaped here because append_page_head writes the title as it gets it.
    append_page_head(out, kScriptSource, kStyleSource, kStyle, p.tool_version, "Flash check: " + escape(p.site));
    out += "<header><h1 id=\"site\">" + escape(p.site) + "</h1><p class=\"meta\">";
    if (p.run_id) out += "<span id=\"run\">run " + std::to_string(*p.run_id) + "</span>";
    out += "<span id=\"started\">started " + escape(shown_utc(p.started_utc)) + "</span>";
    if (!p.banner_local.empty()) out += "<span>summary banner " + escape(p.banner_local) + "</span>";
    out += "<span id=\"version\">quarnel " + escape(p.tool_version) + "</span></p></header>\n<main>\n";

    out += "<section class=\"block\" aria-labelledby=\"h-procedures\"><h2 id=\"h-procedures\">Recovery procedures</h2>";
    out += "<p class=\"totals\"><strong id=\"n-aps\">" + group_thousands(p.aps.size()) + "</strong> APs in the status table; <strong id=\"n-exposed\">" +
           group_thousands(exposed) + "</strong> need recovery (<span id=\"n-entries\">" + group_thousands(entries) +
           "</span> recovery entries); <strong id=\"n-unverified\">" + group_thousands(unverified) +
           "</strong> unverified";
    if (!p.summary_file.empty()) out += "; summary file <span class=\"mono\">" + escape(p.summary_file) + "</span>";
    out += ".</p><div class=\"cards\">";
    // The procedures to act on first: those with APs in urgency order, then
    // the empty ones.
    for (bool empty : {false, true})
        for (analysis::Recovery r : kUrgency)
            if ((p.entries[r] == 0) == empty) out += card(p, r);
    out += "</div></section>\n";

    out += "<div class=\"charts\"><figure id=\"chart-procedures\"><figcaption>Recovery entries per procedure</figcaption>" +
           procedure_chart(p) + "</figure>";
    out += "<figure id=\"chart-space\"><figcaption>Free space on the target partition</figcaption>" + space_chart(p) +
           "</figure></div>\n";

    if (p.from_store) {
        out += "<section class=\"block\" id=\"campaign\" aria-labelledby=\"h-campaign\"><h2 id=\"h-campaign\">The campaign</h2>";
        if (!p.store_note.empty()) out += "<p class=\"muted\" id=\"store-note\">" + escape(p.store_note) + "</p>";
        // Both branches open the same div, which is closed after the changes figure; without a
        // trend the changes stand in it alone.
        if (!p.trend.empty())
            out += "<div class=\"charts\"><figure id=\"chart-trend\"><figcaption>Recovery entries per procedure, run by run (" +
                   std::to_string(p.trend.size()) + " run" + (p.trend.size() == 1 ? "" : "s") + ")</figcaption>" +
                   trend_chart(p) + "</figure>";
        else
            out += "<div class=\"charts\">";
        out += "<figure id=\"changes\"><figcaption>";
        // With no earlier run to compare with, the page says so instead of showing six groups of
        // zero.
        if (p.changes_from)
            out += "Changes since run " + std::to_string(*p.changes_from) + "</figcaption>" + changes_block(p);
        else
            out += "Changes since the previous run</figcaption><p class=\"note\">No earlier run of this site is recorded.</p>";
        out += "</figure></div></section>\n";
    }

    out += "<section class=\"block\" aria-labelledby=\"h-aps\"><h2 id=\"h-aps\">Every AP</h2><div class=\"controls\">";
    out += "<label for=\"filter\">Filter by text (name, model, IP, log, failure code)<input id=\"filter\" type=\"search\" "
           "autocomplete=\"off\" spellcheck=\"false\"></label>";
    out += "<label for=\"procedure\">Procedure<select id=\"procedure\"><option value=\"all\">All APs</option>";
    // The option's value is the procedure's index, the same number as in data-procedure and in a
    // row of the data.
    for (analysis::Recovery i : kUrgency)
        out += "<option value=\"" + std::to_string(i) + "\">" + std::string(kLabels[i]) + ": " +
               escape(kProcedures[i].section_title) + "</option>";
    out += "<option value=\"none\">No procedure</option><option value=\"unverified\">Unverified</option></select></label>";
    out += "<p id=\"count\" role=\"status\" aria-live=\"polite\"></p></div>";
    out += "<div class=\"tablewrap\"><table id=\"aps\"><caption class=\"muted\">The APs to act on first come first: "
           "by procedure, most urgent first, then by free space on the target partition, least first; then the "
           "unverified APs, then the rest. Choose a column heading to sort by it; choose an AP's name for its "
           "evidence.</caption><colgroup>";
    // A col element applies to the column at its position, so this list must keep the order and
    // number of kColumns below.
    for (std::string_view c : {"name", "model", "ip", "boot", "target", "proc", "fail", "status"})
        out += "<col class=\"c-" + std::string(c) + "\">";
    out += "</colgroup><thead><tr>";
    static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
        {"name", "AP name"}, {"model", "Model"},         {"ip", "IP address"}, {"boot", "Boot"},
        {"target", "Target free (MB)"}, {"proc", "Procedure"}, {"fail", "Failures"}, {"status", "Verdict"}};
    for (const auto& [key, title] : kColumns)
        out += "<th scope=\"col\" data-key=\"" + std::string(key) + "\" aria-sort=\"none\"><button type=\"button\">" +
               std::string(title) + "</button></th>";
    // The table body is left empty and the button and the detail section hidden; the rows come
    // from the data block when the script runs.
    out += "</tr></thead><tbody id=\"ap-rows\"></tbody></table></div><button type=\"button\" id=\"more\" class=\"more\" "
           "hidden>Show more</button></section>\n";
    out += "<section class=\"block\" id=\"detail\" tabindex=\"-1\" hidden aria-labelledby=\"detail-title\"><button "
           "type=\"button\" class=\"close\" id=\"detail-close\">Close</button><h2 id=\"detail-title\"></h2><div "
           "id=\"detail-body\"></div></section>\n";
    out += "<footer>Written by quarnel " + escape(p.tool_version) +
           ". This page is one file: it loads nothing and sends nothing.</footer>\n</main>\n";
    // Appended piece by piece: the data are megabytes, and a sum of strings
    // would copy them twice more.
    out += "<script type=\"application/json\" id=\"page-data\">";
    // script_safe takes the finished JSON as a whole, so no field can be forgotten.
    out += script_safe(page_data(p));
    out += "</script>\n";
    // The script comes last because an inline script runs as soon as it is parsed: by then the
    // table, the controls and the data block above exist.
    out += "<script>";
    out += kScript;
    out += "</script>\n</body>\n</html>\n";
    return out;
}

}  // namespace quarnel::report::html
