/*
 * Writes the analysis' progress as text lines for a sink. Each step first asks the sink whether it
 * would drop the lines, and returns at once if so; otherwise it gathers them in one shared buffer
 * and ends with send(), which hands them over and empties the buffer. A new step must keep to this
 * order, or its lines would be left to come out with those of the next step.
 */
#include "report/trace.hpp"

#include "report/forms.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

// The offsets in ends_ point at the line feeds in block_: an empty line followed by "ab" gives the
// block "\nab\n" with ends 0 and 3, from which the default lines() cuts the texts at 0 to 0 and 1
// to 3.
void Trace::send() {
    // The buffer keeps its room for the next step; a sink that throws
    // leaves it empty all the same.
    struct Clear {
        Trace& t;
        ~Clear() {
            t.block_.clear();
            t.ends_.clear();
        }
    } clear{*this};
    out_.lines(block_, ends_);
}

void Trace::on_caller_begun() {
    if (out_.dropping()) return;
    const std::string rule(80, '=');
    add("");
    add(rule);
    add("TESSALY DEBUG START");
    add(rule);
    send();
}

void Trace::on_caller_started(const analysis::RunInfo& run) {
    if (out_.dropping()) return;
    add("DEBUG: analyze_logs running on: ", run.absolute_dir);
    add("DEBUG: Directory exists: ", flag_text(run.dir_exists));
    add("DEBUG: Files in directory (recursive):");
    send();
}

void Trace::on_caller_found(const analysis::FoundFile& file) {
    if (out_.dropping()) return;
    add("FOUND FILE: ", file.fp);
    send();
}

void Trace::on_caller_processing(const analysis::FoundFile& file) {
    if (out_.dropping()) return;
    add("");
    add("[PARSER] PROCESSING: ", file.fp);
    send();
}

void Trace::on_caller_identified(const analysis::AnalysedAp& ap) {
    if (out_.dropping()) return;
    add("[PARSER] AP Name      : ", ap.name());
    // The view only borrows the model's text; add() copies it into the buffer before returning.
    add("[PARSER] AP Model     : ", ap.facts.model ? std::string_view(ap.facts.model->first) : "None");
    add("[PARSER] AP IP        : ", ap.ip());
    add("[PARSER] Model Allowed: ", flag_text(ap.model_allowed()));
    send();
}

void Trace::on_caller_evaluated(const analysis::AnalysedAp& ap) {
    if (out_.dropping()) return;
    const analysis::Facts& f = ap.facts;
    auto or_none = [](const std::optional<std::string>& s) -> std::string_view {
        return s ? std::string_view(*s) : std::string_view("None");
    };
    add("[PARSER] cnssdaemon present : ", flag_text(f.cnss));
    add("[PARSER] Primary Image     : ", or_none(f.primary.image));
    add("[PARSER] Primary Buggy     : ", flag_text(f.primary.buggy));
    add("[PARSER] Backup Image      : ", or_none(f.backup.image));
    add("[PARSER] Backup Buggy      : ", flag_text(f.backup.buggy));
    add("[PARSER] Boot Partition    : ", f.boot ? std::string_view(f.boot->first) : "None");
    // An unread boot partition is passed on as nullopt, not as false, so it is not mistaken for a
    // boot from part2.
    add("[PARSER] Is Part1          : ", flag_text(f.boot ? std::optional<bool>(f.boot->second) : std::nullopt));
    add("[PARSER] Integrity Failed  : ", flag_text(f.integrity_failed));
    // Both branches yield a std::string, whose temporary lives until add() has copied it.
    add("[PARSER] Free MB Part2     : ", f.part2_free ? repr_double(f.part2_free->first) : std::string("None"));
    add("[PARSER] Low Memory Flag   : ", flag_text(f.part2_free ? std::optional<bool>(f.part2_free->second) : std::nullopt));

    add("[PARSER] Failure List:");
    // These lines have more parts than add() takes, so they are built in block_ directly and
    // closed by end_line(), without which the next text would run on in the same line. One reads "
    // LOW_MEMORY_CRITICAL -> Very low memory in part2 [19.9 MB]".
    for (const analysis::FailureCode& failure : ap.verdict.failures) {
        block_ += "    ";
        block_ += code_name(failure.code);
        block_ += " -> ";
        block_ += description(ap, failure);
        end_line();
    }
    add(ap.verdict.vulnerable() ? "[PARSER] RESULT: AP MARKED VULNERABLE" : "[PARSER] RESULT: AP NOT MARKED VULNERABLE");
    send();
}

// Repeats the label that opens on_caller_started, so that line can appear twice in one trace.
void Trace::report_stage(std::string_view log_dir) {
    if (out_.dropping()) return;
    add("DEBUG: analyze_logs running on: ", log_dir);
    send();
}

void Trace::summary_written(std::string_view path) {
    if (out_.dropping()) return;
    add("DEBUG summary_filename: ", path);
    send();
}

}  // namespace quarnel::report
