#include "report/summary.hpp"

#include <algorithm>
#include <ctime>

#include "analysis/walk.hpp"
#include "sys/errors.hpp"
#include "extract/reader.hpp"
#include "report/append_file.hpp"
#include "report/forms.hpp"
#include "report/parallel.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

using analysis::AnalysedFleet;
using analysis::ApRef;

namespace {

constexpr std::size_t kColWidth = 22;

// The eleven columns of the status table.
constexpr std::string_view kStatusHeaders[] = {
    "AP Name",      "Model",          "Primary Image",          "Primary Buggy",
    "Backup Image", "Backup Buggy",   "Boot Partition",         "Image Integrity Failed",
    "Part1 Free MB", "Part2 Free MB", "Low Memory",
};
constexpr std::size_t kStatusColumns = std::size(kStatusHeaders);
// A row of cells that fit, its line feed and a little more.
constexpr std::size_t kRowBytes = kColWidth * kStatusColumns + 8;

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}

// The model text of a recovery entry: an evaluated AP's with its failures
// when it has several, an enable-mode entry's as the caller gave it.
void append_entry_model(std::string& out, const AnalysedFleet& fleet, ApRef ref) {
    if (ref.kind == ApRef::log) return append_recovery_model(out, fleet.aps[ref.index]);
    const std::optional<std::string>& model = fleet.enable_failed[ref.index].model;
    if (model) out += *model;
}

// A recovery section's item: of an entry of the fleet, or of an evaluated
// log before it is in a fleet (records.cpp makes the same of a record).
void append_item(std::string& out, const AnalysedFleet& fleet, ApRef ref) {
    append_entry_item(out, fleet.name(ref), [&](std::string& o) { append_entry_model(o, fleet, ref); }, fleet.ip(ref));
}

void append_item(std::string& out, const analysis::AnalysedAp& ap) {
    append_entry_item(out, ap.name(), [&](std::string& o) { append_recovery_model(o, ap); }, ap.ip());
}

// The quick recovery line of a log that is its own partition information,
// its line feed included: what records.cpp makes of its record then.  (A
// log's procedure is never the enable-mode one.)
void append_quick_line(std::string& out, const analysis::AnalysedAp& ap) {
    append_entry_head(out, ap.name(), [&](std::string& o) { append_recovery_model(o, ap); }, ap.ip());
    append_quick_tail(out, *ap.verdict.recovery, ap.verdict.part1_ok_part2_low,
                      [&](std::string& o) { append_special_note(o, ap.facts.part1_free->first); });
}

// The same of an enable-mode entry.
void append_quick_line(std::string& out, const analysis::EnableFailedAp& e) {
    append_entry_head(out, e.name, [&](std::string& o) { if (e.model) o += *e.model; }, e.ip);
    append_quick_tail(out, analysis::kEnableModeFailed, false, [](std::string&) {});
}

// True when the row is ASCII (see Lines::Part::add).
bool append_status_row(std::string& line, const analysis::AnalysedAp& ap) {
    const analysis::Facts& f = ap.facts;
    // The free-space cells are written in rooms of their own and the row's
    // cells appended at once: no text is made for any one cell.
    char room1[kFixedRoom], room2[kFixedRoom];
    auto mb = [](const extract::Reading<double>& r, char (&room)[kFixedRoom]) {
        return r ? fixed_text(r->first, 2, room) : std::string_view();
    };
    auto image = [](const extract::ImageCheck& c) { return c.image ? std::string_view(*c.image) : ""; };
    const std::string_view cells[kStatusColumns] = {
        ap.name(),
        ap.model(),
        image(f.primary),
        flag_text(f.primary.buggy),
        image(f.backup),
        flag_text(f.backup.buggy),
        f.boot ? std::string_view(f.boot->first) : "",
        flag_text(f.integrity_failed),
        mb(f.part1_free, room1),
        mb(f.part2_free, room2),
        flag_text(f.part2_free ? std::optional<bool>(f.part2_free->second) : std::nullopt),
    };
    return append_cells(line, cells, kColWidth);
}

void append_status_row(std::string& line, const analysis::EnableFailedAp& ap, std::size_t index) {
    // The model is the first text of the entry that gets written; one
    // without text stops the report here, after the rows before it.
    if (!ap.model) throw TextlessValue(index);
    const std::string_view cells[kStatusColumns] = {ap.name, *ap.model, "", "", "", "", "Unknown", "", "", "", ""};
    append_cells(line, cells, kColWidth);
}

// Lines [from, to) as the file gets them: each one checked, so that a line
// that cannot be written leaves everything before it in the file.
void write_lines(AppendFile& f, const Lines& lines, std::size_t from, std::size_t to) {
    lines.each(from, to, [&](std::string_view text, bool bad) {
        if (bad) f.write(text);  // fails, as this line alone
        else f.write_checked(text);
    });
}

// The status rows of the logs from `from` on, made on this thread alone:
// into one block of a few hundred rows, written and made again, so that a
// large site's rows are never all in memory at once (they would be fresh
// memory, a few hundred bytes an AP, only to be copied into the file).  A
// row that is no valid UTF-8 goes alone, after the rows before it, and
// fails there, as it does when the rows are made in parts.
void write_status_rows(AppendFile& f, const AnalysedFleet& fleet, std::size_t from) {
    // Above AppendFile's size for a piece it queues: each block goes to
    // the file as it is.
    constexpr std::size_t kRowsAtOnce = 512;
    std::string block;
    block.reserve(kRowsAtOnce * kRowBytes);
    const std::size_t n = fleet.aps.size();
    for (std::size_t i = from; i < n;) {
        block.clear();
        for (const std::size_t end = std::min(n, i + kRowsAtOnce); i < end; ++i) {
            const std::size_t at = block.size();
            const bool ascii = append_status_row(block, fleet.aps[i]);
            block += '\n';
            if (!ascii && extract::invalid_utf8_at(std::string_view(block).substr(at)) != std::string_view::npos) {
                f.write_checked(std::string_view(block).substr(0, at));
                f.write(std::string_view(block).substr(at));  // fails, as this row alone
            }
        }
        f.write_checked(block);
    }
}

}  // namespace

std::vector<RecoveryEntry> recovery_entries(const AnalysedFleet& fleet) {
    std::vector<RecoveryEntry> out;
    std::size_t n = 0;
    for (const auto& list : fleet.recovery) n += list.size();
    out.reserve(n);
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i)
        for (ApRef ref : fleet.recovery[i]) out.push_back({i, ref});
    return out;
}

namespace {

// Title, item lines and the closing empty line, in that order: an item that
// cannot be written leaves everything before it in the file.
void write_recovery(AppendFile& f, std::string_view title, const Lines& items, std::size_t from, std::size_t to) {
    if (from == to) return;
    std::string line(title);
    line += '\n';
    f.write(line);
    write_lines(f, items, from, to);
    f.write("\n");
}

}  // namespace

std::string summary_path(std::string_view log_dir, const std::optional<std::string>& given,
                         const std::optional<std::string>& dir) {
    std::size_t slash = log_dir.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? log_dir : log_dir.substr(slash + 1);
    if (given) folder = *given;
    std::string name(analysis::kSummaryPrefix);
    name += folder;
    name += analysis::kLogSuffix;
    return analysis::join_path(dir ? std::string_view(*dir) : log_dir, name);
}

namespace {

// Appends a line to `lines` in parts of a bounded number of lines, each
// with room for them made once: one text of a large site's rows would be
// copied again and again as it grew.  Nothing is added after a line that
// is no valid UTF-8: the file gets nothing after it.
template <class Line>
void add_line(Lines& lines, std::size_t line_bytes, Line&& line, bool checked = true) {
    constexpr std::size_t kLinesPerPart = 1024;
    if (lines.parts.empty() || lines.parts.back().ends.size() == kLinesPerPart) {
        if (!lines.parts.empty() && lines.parts.back().bad) return;
        const std::size_t first = lines.parts.empty() ? 0 : lines.parts.back().first + kLinesPerPart;
        lines.parts.emplace_back().first = first;
        lines.parts.back().text.reserve(kLinesPerPart * line_bytes);
        lines.parts.back().ends.reserve(kLinesPerPart);
    }
    Lines::Part& p = lines.parts.back();
    if (p.bad) return;
    p.add(line, checked);
}

}  // namespace

void StatusLines::on_caller_evaluated(const analysis::AnalysedAp& ap) { evaluated_.push_back(&ap); }

bool StatusLines::make_some() {
    constexpr std::size_t kAtOnce = 16;
    if (made_ == evaluated_.size()) return false;
    const std::size_t end = std::min(evaluated_.size(), made_ + kAtOnce);
    for (; made_ < end; ++made_) {
        const analysis::AnalysedAp& ap = *evaluated_[made_];
        add_line(rows_, kRowBytes, [&](std::string& out) {
            const bool ascii = append_status_row(out, ap);
            out += '\n';
            return ascii;
        });
        if (ap.verdict.recovery) {
            add_line(items_[*ap.verdict.recovery], 96, [&](std::string& out) { append_item(out, ap); });
            // Unchecked, as vulnerable_rows() makes them: block 2 checks its
            // text whole.
            if (quick_lines_)
                add_line(quick_[*ap.verdict.recovery], 112, [&](std::string& out) { append_quick_line(out, ap); },
                         false);
        }
    }
    return true;
}

namespace {

// The pieces of the quick recovery summary: no line feed after the last
// line, and the one sentence when there is nothing to recover.
void end_pieces(const AnalysedFleet& fleet, QuickSummary& out) {
    if (!fleet.has_vulnerable_aps()) {
        out.pieces.clear();
        out.own = "No recovery actions required.";
        return;
    }
    if (!out.own.empty()) return out.own.pop_back();
    while (out.pieces.back().empty()) out.pieces.pop_back();
    out.pieces.back().remove_suffix(1);
}

}  // namespace

QuickSummary StatusLines::quick_summary(const AnalysedFleet& fleet) const {
    QuickSummary out;
    for (const Lines& lines : quick_)
        for (const Lines::Part& p : lines.parts) out.pieces.push_back(p.text);
    // The enable-mode entries are the last procedure's, after its logs.
    for (ApRef ref : fleet.recovery[analysis::kEnableModeFailed])
        if (ref.kind == ApRef::enable_mode) append_quick_line(out.own, fleet.enable_failed[ref.index]);
    end_pieces(fleet, out);
    return out;
}

std::string write_status_block(const AnalysedFleet& fleet, const std::string& path, Crew* crew,
                               const StatusLines* made, const Lines* items) {
    const bool vulnerable = fleet.has_vulnerable_aps();
    AppendFile f(path);
    const std::string rule(60, '=');
    const std::string stamp = timestamp();
    f.write("\n" + rule + "\n");
    f.write("Tessaly Run: " + stamp + "\n");
    f.write(rule + "\n\n");
    f.write("=========== AP FLASH CHECK STATUS SUMMARY ===========\n\n");
    std::string line;
    append_cells(line, kStatusHeaders, kColWidth);
    line += '\n';
    line.append(kColWidth * kStatusColumns, '-');
    line += '\n';
    f.write(line);
    // The rows made while the logs were read, then the rest, made here.
    const std::size_t early = made ? made->made_ : 0;
    if (made) write_lines(f, made->rows_, 0, early);
    if (early < fleet.aps.size() && parts_for(fleet.aps.size() - early, crew) == 1) {
        write_status_rows(f, fleet, early);
    } else if (early < fleet.aps.size()) {
        const Lines rest = Lines::of(fleet.aps.size(), crew, true, [&](std::size_t i, std::string& out) {
            const bool ascii = append_status_row(out, fleet.aps[i]);
            out += '\n';
            return ascii;
        }, early, kRowBytes);
        write_lines(f, rest, early, fleet.aps.size());
    }
    for (std::size_t i = 0; i < fleet.enable_failed.size(); ++i) {
        line.clear();
        append_status_row(line, fleet.enable_failed[i], i);
        line += '\n';
        f.write(line);
    }
    if (!vulnerable) f.write("\nNo AP flash issues detected.\n");
    f.write("\n\n=========== RECOVERY SUMMARY ===========\n\n");
    if (!items) {
        // The logs' items were made as the logs were evaluated; each list's
        // enable-mode entries, last in it, are made here.
        for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
            const std::vector<ApRef>& list = fleet.recovery[i];
            within(Op::recovery_section, [&] {
                if (list.empty()) return;
                std::string item(kProcedures[i].section_title);
                item += '\n';
                f.write(item);
                std::size_t logs = 0;
                while (logs < list.size() && list[logs].kind == ApRef::log) ++logs;
                write_lines(f, made->items_[i], 0, logs);
                for (std::size_t k = logs; k < list.size(); ++k) {
                    item.clear();
                    append_item(item, fleet, list[k]);
                    f.write(item);
                }
                f.write("\n");
            });
        }
    } else {
        std::size_t from = 0;
        for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
            const std::size_t to = from + fleet.recovery[i].size();
            within(Op::recovery_section, [&] { write_recovery(f, kProcedures[i].section_title, *items, from, to); });
            from = to;
        }
    }
    if (!vulnerable) f.write("No recovery actions required.\n");
    f.close();
    return stamp;
}

QuickSummary quick_summary(const AnalysedFleet& fleet, const Lines& quick) {
    QuickSummary out;
    for (const Lines::Part& p : quick.parts) out.pieces.push_back(p.text);
    end_pieces(fleet, out);
    return out;
}

void write_susceptibility_block(const std::string& path, std::size_t records, const QuickSummary& quick) {
    AppendFile f(path);
    f.write("\n=========== SUSCEPTIBILITY SUMMARY ===========\n\n");
    f.write("Total Susceptible APs: " + std::to_string(records) + "\n");
    f.write("\n\n=========== QUICK RECOVERY SUMMARY ===========\n\n");
    // The summary goes to the file as one piece would: checked whole first
    // (its pieces end in line feeds, so no character spans two of them), and
    // one that is no valid UTF-8 fails whole, as that one piece, with
    // nothing of it in the file.
    bool valid = extract::invalid_utf8_at(quick.own) == std::string_view::npos;
    for (std::string_view piece : quick.pieces) valid = valid && extract::invalid_utf8_at(piece) == std::string_view::npos;
    if (!valid) {
        std::string whole;
        for (std::string_view p : quick.pieces) whole += p;
        whole += quick.own;
        f.write(whole);  // fails
    }
    for (std::string_view piece : quick.pieces) f.write_checked(piece);
    f.write_checked(quick.own);
    f.close();
}

}  // namespace quarnel::report
