#include "report/summary.hpp"

#include "report/append_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "analysis/driver.hpp"
#include "analysis/forms.hpp"
#include "analysis/walk.hpp"
#include "extract/errors.hpp"
#include "extract/reader.hpp"

namespace quarnel::report {

using analysis::Fleet;
using analysis::RecoveryEntry;
using analysis::VulnerableRow;

namespace {

constexpr std::size_t kColWidth = 22;

struct Option {
    std::string_view section_title;
    std::string_view record_text;
    std::string_view quick_ending;  // options 5 and 6 end with a note instead
};

constexpr Option kOptions[analysis::kRecoveryCount] = {
    {"Recover with image partition swap", "Recover with image partition swap", "]-> IMAGE PARTITION SWAP"},
    {"Recover with devshell", "Recover with devshell", "] -> DEV SHELL RECOVERY"},
    {"Safe state but buggy backup image", "Safe state but AP has buggy image in the backup partition",
     "] -> SIMPLE ARCHIVE DOWNLOAD"},
    {"Image integrity failed", "Image integrity check has failed for these APs", "] -> IMAGE INTEGRITY FAILED"},
    {"Partition safe but low flash", "Partition is safe but the flash storage is low", ""},
    {"Failed to enter enable mode", analysis::ENABLE_FAIL_MSG, ""},
};

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}

std::string item_head(const RecoveryEntry& e) {
    std::string s = e.name;
    s += " (";
    s += e.model;
    s += ") [";
    s += e.ip;
    return s;
}

bool has_vulnerable_aps(const Fleet& fleet) {
    for (const auto& list : fleet.recovery)
        if (!list.empty()) return true;
    return false;
}

// Title, item lines and the closing empty line go out one by one: an item
// that cannot be written leaves everything before it in the file.
void write_recovery(AppendFile& f, std::string_view title, const std::vector<RecoveryEntry>& items) {
    if (items.empty()) return;
    std::string line(title);
    line += '\n';
    f.write(line);
    for (const RecoveryEntry& e : items) {
        line = "  - ";
        line += item_head(e);
        line += "]\n";
        f.write(line);
    }
    f.write("\n");
}

void write_block1(const Fleet& fleet, const std::string& path, bool vulnerable) {
    AppendFile f(path);
    const std::string rule(60, '=');
    f.write("\n" + rule + "\n");
    f.write("Tessaly Run: " + timestamp() + "\n");
    f.write(rule + "\n\n");
    f.write("=========== AP FLASH CHECK STATUS SUMMARY ===========\n\n");
    std::string line;
    for (std::string_view h : analysis::kStatusHeaders) analysis::append_cell(line, h, kColWidth);
    line += '\n';
    line.append(kColWidth * analysis::kStatusColumns, '-');
    line += '\n';
    f.write(line);
    for (const analysis::StatusRow& row : fleet.status_rows) {
        if (row.unwritable_entry >= 0) throw CallerValueError(row.unwritable_entry);
        line.clear();
        for (const std::string& cell : row.cells) analysis::append_cell(line, cell, kColWidth);
        line += '\n';
        f.write(line);
    }
    if (!vulnerable) f.write("\nNo AP flash issues detected.\n");
    f.write("\n\n=========== RECOVERY SUMMARY ===========\n\n");
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i)
        in_frame("analyze_logs.write_recovery",
                 [&] { write_recovery(f, kOptions[i].section_title, fleet.recovery[i]); });
    if (!vulnerable) f.write("No recovery actions required.\n");
    f.close();
}

std::string quick_summary(const Fleet& fleet, bool vulnerable) {
    std::vector<std::string> lines;
    if (!vulnerable) lines.emplace_back("No recovery actions required.");
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
        for (const RecoveryEntry& e : fleet.recovery[i]) {
            std::string s = item_head(e);
            if (i == analysis::kPartitionSafeButCleanUpReccomended) {
                const analysis::PartitionInfo* info = fleet.partition_info(e.name, e.ip);
                if (info && info->special_note && !info->special_note->empty()) {
                    s += "] -> ";
                    s += *info->special_note;
                } else {
                    s += "] -> PARTITION SAFE BUT LOW FLASH";
                }
            } else if (i == analysis::kEnableModeFailed) {
                s += "] -> ";
                s += analysis::ENABLE_FAIL_MSG;
            } else {
                s += kOptions[i].quick_ending;
            }
            lines.push_back(std::move(s));
        }
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

std::string summary_path(std::string_view log_dir) {
    std::size_t slash = log_dir.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? log_dir : log_dir.substr(slash + 1);
    std::string name = "Status_check_results_";
    name += folder;
    name += ".log";
    return analysis::join_path(log_dir, name);
}

std::string fmt_mb(const std::optional<double>& v) {
    return v ? analysis::fixed(*v, 1) + " MB" : std::string("N/A");
}

std::vector<VulnerableRow> vulnerable_rows(const Fleet& fleet) {
    std::vector<VulnerableRow> rows;
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
        for (const RecoveryEntry& e : fleet.recovery[i]) {
            const analysis::PartitionInfo* info = fleet.partition_info(e.name, e.ip);
            VulnerableRow row;
            row.ap_name = e.name;
            row.ap_model = e.model;
            row.ap_ip = e.ip;
            row.recovery = kOptions[i].record_text;
            row.active_boot_part = info ? info->active_boot_part : "unknown";
            if (info && info->special_note && !info->special_note->empty()) {
                row.partition_note = *info->special_note;
            } else {
                row.partition_note = "Active: " + row.active_boot_part +
                                     " | part1 free: " + fmt_mb(info ? info->part1_free_mb : std::nullopt) +
                                     " | part2 free: " + fmt_mb(info ? info->part2_free_mb : std::nullopt);
            }
            row.caller_entry = e.caller_entry;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

Result finish(const Fleet& fleet, const std::string& log_dir, analysis::TraceSink& trace) {
    const bool vulnerable = has_vulnerable_aps(fleet);
    std::string output_file;
    if (!fleet.status_rows.empty()) {
        output_file = summary_path(log_dir);
        write_block1(fleet, output_file, vulnerable);
    }
    Result result;
    result.rows = vulnerable_rows(fleet);
    trace.line("DEBUG: analyze_logs running on: " + log_dir);
    std::string summary_text = quick_summary(fleet, vulnerable);
    if (output_file.empty()) return Result{};

    AppendFile f(output_file);
    f.write("\n=========== SUSCEPTIBILITY SUMMARY ===========\n\n");
    f.write("Total Susceptible APs: " + std::to_string(result.rows.size()) + "\n");
    f.write("\n\n=========== QUICK RECOVERY SUMMARY ===========\n\n");
    f.write(summary_text);
    f.close();

    trace.line("DEBUG summary_filename: " + output_file);
    result.summary_file = std::move(output_file);
    return result;
}

Result analyze_logs(const std::string& log_dir, analysis::TraceSink& trace, const Intake& intake,
                    const analysis::RunOptions& options) {
    Fleet fleet = analysis::collect(log_dir, trace, options);
    if (intake) analysis::add_enable_failed(fleet, intake());
    return finish(fleet, log_dir, trace);
}

}  // namespace quarnel::report
