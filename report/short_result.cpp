/*
 * Builds the text block that sums up one site's run, reading the fleet and the outcome and
 * changing neither. short_result() appends the lines top to bottom; the total of recovery entries
 * decides whether the per-procedure counts and the list of first entries appear at all. That list
 * comes from first_to_act_on(), which walks the procedures in kUrgency order and ranks each one's
 * entries by free_for_order(). Infinity stands for a missing free-space figure: it sorts last, and
 * it suppresses the figure when the entry is printed.
 */
#include "report/short_result.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "report/explanation.hpp"
#include "report/forms.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

namespace {

using analysis::AnalysedFleet;
using analysis::ApRef;

// Gives "1 AP" but "0 APs" and "2 APs": exactly one takes the singular.
void add_count(std::string& out, std::size_t n, std::string_view one, std::string_view many) {
    out += std::to_string(n);
    out += ' ';
    out += n == 1 ? one : many;
}

// The free space a new image would have: the least first, an entry that
// shows none (an enable-mode entry, a log without the figure) after every
// one that does.
double free_for_order(const AnalysedFleet& fleet, ApRef r) {
    if (r.kind == ApRef::log) {
        const auto& free = fleet.aps[r.index].verdict.target_free_mb;
        if (free) return *free;
    }
    return std::numeric_limits<double>::infinity();
}

struct Entry {
    std::size_t procedure;
    std::size_t order;  // its place in its procedure's list, which breaks ties
    ApRef ref;
    double free;
};

// The first entries to act on: only the procedures that hold them are
// looked at, and of the last of those only the few that come first, so a
// large site costs one pass over a part of its lists.
std::vector<Entry> first_to_act_on(const AnalysedFleet& fleet) {
    std::vector<Entry> chosen;
    // Stops once kFirstToActOn entries are chosen. With lists of 3, 4 and 9 in urgency order, the
    // first gives 3, the second min(4, 5 - 3) = 2, and the third is not read.
    for (std::size_t u = 0; u < analysis::kRecoveryCount && chosen.size() < kFirstToActOn; ++u) {
        const std::size_t p = kUrgency[u];
        const auto& list = fleet.recovery[p];
        std::vector<Entry> here;
        here.reserve(list.size());
        for (std::size_t k = 0; k < list.size(); ++k) here.push_back({p, k, list[k], free_for_order(fleet, list[k])});
        const std::size_t take = std::min(here.size(), kFirstToActOn - chosen.size());
        // Sorts no further than the first `take` entries, which are what is copied out below.
        // std::partial_sort is not stable, so equal figures, two infinities included, are settled
        // by `order`, which keeps the list's own order.
        std::partial_sort(here.begin(), here.begin() + static_cast<std::ptrdiff_t>(take), here.end(),
                          [](const Entry& a, const Entry& b) {
                              return a.free != b.free ? a.free < b.free : a.order < b.order;
                          });
        chosen.insert(chosen.end(), here.begin(), here.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return chosen;
}

}  // namespace

std::string short_result(const AnalysedFleet& fleet, const RunOutcome& outcome) {
    std::string out;
    const std::size_t logs = fleet.aps.size(), entries = fleet.enable_failed.size();
    out += "site ";
    out += terminal_text(fleet.run.absolute_dir.empty() ? fleet.run.log_dir : fleet.run.absolute_dir);
    out += ": ";
    add_count(out, logs + entries, "AP", "APs");
    out += " seen (";
    add_count(out, logs, "log", "logs");
    if (entries != 0) {
        out += ", ";
        add_count(out, entries, "enable-mode entry", "enable-mode entries");
    }
    out += ")\n";

    std::size_t to_recover = 0;
    for (const auto& list : fleet.recovery) to_recover += list.size();
    if (to_recover == 0) {
        out += "  nothing to recover\n";
    } else {
        out += "  ";
        add_count(out, to_recover, "recovery entry", "recovery entries");
        out += ", most urgent first:\n";
        // The counts are right-aligned to the widest one: with a largest list of 120 the width is
        // 3, and a count of 7 gets two spaces before it. No count has more digits than the
        // largest, so the subtraction below cannot wrap.
        std::size_t largest = 0;
        for (const auto& list : fleet.recovery) largest = std::max(largest, list.size());
        const std::size_t width = std::to_string(largest).size();
        for (const analysis::Recovery p : kUrgency) {
            const std::size_t n = fleet.recovery[p].size();
            if (n == 0) continue;
            std::string count = std::to_string(n);
            out += "    ";
            out.append(width - count.size(), ' ');
            out += count;
            out += "  ";
            out += kProcedures[p].section_title;
            out += '\n';
        }
    }

    std::size_t unverified = 0;
    // Counts APs, not facts: a log with three unverified facts adds 1. Enable-mode entries are not
    // counted.
    for (const analysis::AnalysedAp& ap : fleet.aps) unverified += ap.verdict.unverified.empty() ? 0 : 1;
    out += "  ";
    add_count(out, unverified, "AP", "APs");
    out += unverified == 0 ? " unverified\n" : " unverified (each named on standard error)\n";

    if (to_recover != 0) {
        out += "  act first:\n";
        for (const Entry& e : first_to_act_on(fleet)) {
            out += "    ";
            out += terminal_text(fleet.name(e.ref));
            const std::string_view ip = fleet.ip(e.ref);
            if (!ip.empty()) {
                out += " [";
                out += terminal_text(ip);
                out += ']';
            }
            out += "  ";
            out += kProcedures[e.procedure].section_title;
            // A finite figure can only come from a log, so this test also ensures that e.ref.index
            // refers to fleet.aps and not to fleet.enable_failed.
            if (e.free != std::numeric_limits<double>::infinity()) {
                const auto& v = fleet.aps[e.ref.index].verdict;
                out += v.target == analysis::Partition::part1 ? ", part1 free " : ", part2 free ";
                append_fixed(out, e.free, 1);
                out += " MB";
            }
            out += '\n';
        }
        // Printed when entries were left out, as in "(5 of 12; ..."; with five or fewer the list
        // above is complete.
        if (to_recover > kFirstToActOn) {
            out += "    (";
            out += std::to_string(kFirstToActOn);
            out += " of ";
            out += std::to_string(to_recover);
            out += "; every entry is in the summary file)\n";
        }
    }

    out += "  summary file: ";
    out += outcome.summary_file.empty() ? std::string("none written") : terminal_text(outcome.summary_file);
    out += '\n';
    out += "  exit status ";
    out += std::to_string(outcome.status);
    if (!outcome.status_meaning.empty()) {
        out += ": ";
        out += outcome.status_meaning;
    }
    out += '\n';
    return out;
}

}  // namespace quarnel::report
