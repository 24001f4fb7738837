#include "report/trace.hpp"

#include "report/forms.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

void Trace::begun() {
    const std::string rule(80, '=');
    out_.line("");
    out_.line(rule);
    out_.line("TESSALY DEBUG START");
    out_.line(rule);
}

void Trace::started(const analysis::RunInfo& run) {
    out_.field("DEBUG: analyze_logs running on: ", run.absolute_dir);
    out_.field("DEBUG: Directory exists: ", flag_text(run.dir_exists));
    out_.line("DEBUG: Files in directory (recursive):");
}

void Trace::found(const analysis::FoundFile& file) { out_.field("FOUND FILE: ", file.fp); }

void Trace::processing(const analysis::FoundFile& file) {
    out_.line("");
    out_.field("[PARSER] PROCESSING: ", file.fp);
}

void Trace::identified(const analysis::AnalysedAp& ap) {
    out_.field("[PARSER] AP Name      : ", ap.name());
    out_.field("[PARSER] AP Model     : ", ap.facts.model ? std::string_view(ap.facts.model->first) : "None");
    out_.field("[PARSER] AP IP        : ", ap.ip());
    out_.field("[PARSER] Model Allowed: ", flag_text(ap.model_allowed()));
}

void Trace::evaluated(const analysis::AnalysedAp& ap) {
    const analysis::Facts& f = ap.facts;
    auto or_none = [](const std::optional<std::string>& s) -> std::string_view {
        return s ? std::string_view(*s) : std::string_view("None");
    };
    out_.field("[PARSER] cnssdaemon present : ", flag_text(f.cnss));
    out_.field("[PARSER] Primary Image     : ", or_none(f.primary.image));
    out_.field("[PARSER] Primary Buggy     : ", flag_text(f.primary.buggy));
    out_.field("[PARSER] Backup Image      : ", or_none(f.backup.image));
    out_.field("[PARSER] Backup Buggy      : ", flag_text(f.backup.buggy));
    out_.field("[PARSER] Boot Partition    : ", f.boot ? std::string_view(f.boot->first) : "None");
    out_.field("[PARSER] Is Part1          : ", flag_text(f.boot ? std::optional<bool>(f.boot->second) : std::nullopt));
    out_.field("[PARSER] Integrity Failed  : ", flag_text(f.integrity_failed));
    out_.field("[PARSER] Free MB Part2     : ", f.part2_free ? repr_double(f.part2_free->first) : std::string("None"));
    out_.field("[PARSER] Low Memory Flag   : ",
               flag_text(f.part2_free ? std::optional<bool>(f.part2_free->second) : std::nullopt));

    out_.line("[PARSER] Failure List:");
    for (const analysis::FailureCode& failure : ap.verdict.failures) {
        std::string line = "    ";
        line += code_name(failure.code);
        line += " -> ";
        line += description(ap, failure);
        out_.line(line);
    }
    out_.line(ap.verdict.vulnerable() ? "[PARSER] RESULT: AP MARKED VULNERABLE" : "[PARSER] RESULT: AP NOT MARKED VULNERABLE");
}

void Trace::report_stage(std::string_view log_dir) { out_.field("DEBUG: analyze_logs running on: ", log_dir); }

void Trace::summary_written(std::string_view path) { out_.field("DEBUG summary_filename: ", path); }

}  // namespace quarnel::report
