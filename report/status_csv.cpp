#include "report/status_csv.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include "report/csv.hpp"
#include "report/forms.hpp"
#include "report/parallel.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

namespace {

constexpr std::string_view kHeaders[] = {
    "AP Name",        "Model",   "Primary Image", "Primary Buggy", "Backup Image", "Backup Buggy",
    "Boot Partition", "Image Integrity Failed",   "Part1 Free MB", "Part2 Free MB", "Low Memory",
    "IP",             "Verdict", "Recovery",      "Failures",      "Unverified",   "Log File",
};
constexpr std::size_t kColumns = std::size(kHeaders);

std::string_view flag(std::optional<bool> v) { return v ? flag_text(*v) : ""; }

// The texts a row makes of its own, one after another in `scratch`, as
// (start, length): views of them are taken once all are made, so that no
// growth of `scratch` moves a view.
using Span = std::pair<std::size_t, std::size_t>;

template <class Make>
Span made(std::string& scratch, Make&& make) {
    const std::size_t at = scratch.size();
    make(scratch);
    return {at, scratch.size() - at};
}

void append_ap(std::string& out, const analysis::AnalysedAp& ap, std::string& scratch) {
    const analysis::Facts& f = ap.facts;
    const analysis::Verdict& v = ap.verdict;
    scratch.clear();
    auto mb = [&](const extract::Reading<double>& r) {
        return made(scratch, [&](std::string& s) {
            if (r) s += repr_double(r->first);
        });
    };
    const Span part1 = mb(f.part1_free), part2 = mb(f.part2_free);
    const Span failures = made(scratch, [&](std::string& s) {
        for (std::size_t i = 0; i < v.failures.size(); ++i) {
            if (i) s += ' ';
            s += code_name(v.failures[i].code);
        }
    });
    const Span unverified = made(scratch, [&](std::string& s) {
        bool first = true;
        v.unverified.for_each([&](analysis::Fact fact) {
            if (!first) s += ' ';
            first = false;
            s += fact_key(fact);
        });
    });
    auto view = [&](Span p) { return std::string_view(scratch).substr(p.first, p.second); };
    auto image = [](const extract::ImageCheck& c) { return c.image ? std::string_view(*c.image) : ""; };
    const csv::Cell cells[kColumns] = {
        csv::text(ap.name()),
        csv::text(ap.model()),
        csv::text(image(f.primary)),
        csv::text(flag(f.primary.buggy)),
        csv::text(image(f.backup)),
        csv::text(flag(f.backup.buggy)),
        csv::text(f.boot ? std::string_view(f.boot->first) : ""),
        csv::text(flag(f.integrity_failed)),
        csv::number(view(part1)),
        csv::number(view(part2)),
        csv::text(flag(f.part2_free ? std::optional<bool>(f.part2_free->second) : std::nullopt)),
        csv::text(ap.ip()),
        csv::text(v.recovery ? "EXPOSED" : !v.unverified.empty() ? "UNVERIFIED" : "OK"),
        csv::text(v.recovery ? kProcedures[*v.recovery].record_text : ""),
        csv::text(view(failures)),
        csv::text(view(unverified)),
        csv::text(ap.file.fp),
    };
    csv::append_row(out, cells);
}

// An enable-mode entry's row, as the status table shows it: no log, so no
// facts but the boot partition the table calls unknown.
void append_entry(std::string& out, const analysis::EnableFailedAp& e) {
    const csv::Cell cells[kColumns] = {
        csv::text(e.name),
        csv::text(e.model ? std::string_view(*e.model) : ""),
        {}, {}, {}, {},
        csv::text("Unknown"),
        {}, {}, {}, {},
        csv::text(e.ip),
        csv::text("EXPOSED"),
        csv::text(kProcedures[analysis::kEnableModeFailed].record_text),
        {}, {}, {},
    };
    csv::append_row(out, cells);
}

}  // namespace

std::string status_csv(const analysis::AnalysedFleet& fleet, Crew* crew) {
    csv::Cell header[kColumns];
    for (std::size_t i = 0; i < kColumns; ++i) header[i] = csv::text(kHeaders[i]);
    // A row depends on its AP alone: a large site's are made in parts side
    // by side (a 20,000-AP table took a quarter of a run's time on one
    // thread), then joined in their order.  Without a crew, one part.
    const std::size_t logs = fleet.aps.size();
    std::vector<std::string> parts(parts_for(logs, crew));
    in_parts(logs, crew, [&](std::size_t k, std::size_t begin, std::size_t end) {
        std::string& part = parts[k];
        part.reserve((end - begin) * 256);
        std::string scratch;
        for (std::size_t i = begin; i < end; ++i) append_ap(part, fleet.aps[i], scratch);
    });
    std::size_t bytes = 512 + 256 * fleet.enable_failed.size();
    for (const std::string& part : parts) bytes += part.size();
    std::string out;
    out.reserve(bytes);
    csv::append_row(out, header);
    for (const std::string& part : parts) out += part;
    for (const analysis::EnableFailedAp& e : fleet.enable_failed) append_entry(out, e);
    return out;
}

}  // namespace quarnel::report
