/*
 * Renders an AP's facts, verdict and evidence as JSON and as terminal text. explanations_json and
 * explanation_text walk the facts in the order of kAllFacts and ask was_read before showing a
 * value, so that a fact the analysis never reached does not look like a finding. Both take their
 * summary from verdict_line and images_words, which keeps the two forms in agreement. Log text
 * goes through append_json_string on the JSON side and terminal_text on the terminal side.
 * evidence_json stands apart: it goes by the enum's numbers and reads the texts kept in the AP
 * itself.
 */
#include "report/explanation.hpp"

#include <cstdio>

#include "extract/reader.hpp"
#include "extract/text.hpp"
#include "report/forms.hpp"
#include "report/json.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

using analysis::Fact;
using analysis::Facts;

namespace {

// The order in which facts are shown. Whether a fact was read depends on its enum number, not on
// its place here.
constexpr Fact kAllFacts[] = {
    Fact::hostname,      Fact::model,        Fact::ip,        Fact::cnss,       Fact::primary_image,
    Fact::backup_image,  Fact::boot_partition, Fact::integrity, Fact::part2_free, Fact::part1_free,
};

std::string json_text_or_null(const std::optional<std::string>& s) {
    if (!s) return "null";
    std::string out;
    append_json_string(out, *s);
    return out;
}

// Unknown stays distinct from false: an empty optional gives null.
std::string json_flag(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "null"; }

// The callable renders the first half, so text and numeric readings share one shape. An absent
// reading still gives two elements, which keeps the array's length fixed.
template <class T, class F>
std::string json_pair(const extract::Reading<T>& r, F&& first) {
    if (!r) return "[null, null]";
    return "[" + first(r->first) + ", " + (r->second ? "true" : "false") + "]";
}

}  // namespace

// Line feeds are escaped too, as \x0a, so a value cannot break the layout of the block it is
// printed in.
std::string terminal_text(std::string_view s) {
    std::string out;
    text::for_each_escaped_char(s, [&](char32_t cp, std::string_view bytes, bool escaped) {
        char buf[16];
        if (escaped) {
            // An undecodable byte arrives as 0xDC00 plus its value: byte 0xFF comes as 0xDCFF and
            // prints as \xff.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp - 0xDC00));
            out += buf;
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            // Besides the ASCII controls and DEL this covers U+0080 to U+009F, which are valid
            // UTF-8 but which some terminals obey as control codes. U+009B prints as \x9b.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out += bytes;
        }
    });
    return out;
}

namespace {

// Writes pairs in parentheses and text in single quotes, with None for what is absent. A missing
// pair reads (None, None), and a free-space figure of 3 shows as 3.0 through repr_double.
std::string plain_value(const Facts& f, Fact fact) {
    auto str = [](const std::optional<std::string>& s) { return s ? "'" + terminal_text(*s) + "'" : std::string("None"); };
    auto flag = [](const std::optional<bool>& b) { return std::string(flag_text(b)); };
    switch (fact) {
        case Fact::hostname: return str(f.hostname);
        case Fact::model:
            return f.model ? "('" + terminal_text(f.model->first) + "', " + flag(f.model->second) + ")" : "(None, None)";
        case Fact::ip: return "'" + terminal_text(f.ip) + "'";
        case Fact::cnss: return flag(f.cnss);
        case Fact::primary_image: return "(" + str(f.primary.image) + ", " + flag(f.primary.buggy) + ")";
        case Fact::backup_image: return "(" + str(f.backup.image) + ", " + flag(f.backup.buggy) + ")";
        case Fact::boot_partition:
            return f.boot ? "('" + terminal_text(f.boot->first) + "', " + flag(f.boot->second) + ")" : "(None, None)";
        case Fact::integrity: return flag(f.integrity_failed);
        case Fact::part2_free:
        case Fact::part1_free: {
            const auto& r = fact == Fact::part2_free ? f.part2_free : f.part1_free;
            return r ? "(" + repr_double(r->first) + ", " + flag(r->second) + ")" : "(None, None)";
        }
    }
    return "";
}

// Whether the explanation's reading of `fact` took place (a fact after the
// one that raised is never read).
bool was_read(const Explanation& e, Fact fact) {
    // Compares enum numbers, so the enumerators must stand in the order the facts are read. If
    // fact 3 raised, facts 0 to 2 count as read; fact 3 itself does not, and callers that want its
    // error must test for it separately.
    return !e.failed_fact || static_cast<int>(fact) < static_cast<int>(*e.failed_fact);
}

}  // namespace

// The line feed goes before the cut, so it does not use up one of the permitted characters. The
// result is a copy and does not depend on the log's buffer staying alive.
std::string line_text_at(std::string_view text, std::size_t offset) {
    std::string_view line = extract::line_at(text, offset);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return std::string(text::first_chars(line, kLineTextMax));
}

std::string evidence_json(const analysis::AnalysedAp& ap) {
    std::string out = "[";
    for (std::size_t i = 0; i < analysis::kFactCount; ++i) {
        if (i) out += ',';
        const analysis::Position* at = ap.facts.at(static_cast<Fact>(i));
        // The size test also protects the indexing below: facts beyond the end of line_text become
        // null even if they have a position.
        if (!at || i >= ap.line_text.size()) {
            out += "null";
            continue;
        }
        out += '[' + std::to_string(at->line);
        bool shared = false;
        for (std::size_t k = 0; k < i && !shared; ++k) {
            const analysis::Position* earlier = ap.facts.at(static_cast<Fact>(k));
            shared = earlier && earlier->offset != analysis::Position::kNowhere && earlier->line == at->line &&
                     at->line != 0 && ap.line_text[k] == ap.line_text[i];
        }
        if (!shared) {
            out += ',';
            append_json_string(out, ap.line_text[i]);
        }
        out += ']';
    }
    return out + "]";
}

// Cannot tell an unread fact from an absent one, so a caller with a failed analysis has to check
// that first, as explanations_json does.
std::string fact_value_json(const Facts& f, Fact fact) {
    auto str = [](const std::string& s) {
        std::string out;
        append_json_string(out, s);
        return out;
    };
    switch (fact) {
        case Fact::hostname: return json_text_or_null(f.hostname);
        case Fact::model: return json_pair(f.model, str);
        case Fact::ip: return str(f.ip);
        case Fact::cnss: return f.cnss ? "true" : "false";
        case Fact::primary_image: return "[" + json_text_or_null(f.primary.image) + ", " + json_flag(f.primary.buggy) + "]";
        case Fact::backup_image: return "[" + json_text_or_null(f.backup.image) + ", " + json_flag(f.backup.buggy) + "]";
        case Fact::boot_partition: return json_pair(f.boot, str);
        case Fact::integrity: return json_flag(f.integrity_failed);
        case Fact::part2_free: return json_pair(f.part2_free, json_number);
        case Fact::part1_free: return json_pair(f.part1_free, json_number);
    }
    return "null";
}

std::string explanations_json(const std::vector<Explanation>& explanations) {
    std::string out = "[";
    bool first = true;
    for (const Explanation& e : explanations) {
        const analysis::AnalysedAp& ap = e.ap;
        out += first ? "\n  {" : ",\n  {";
        first = false;
        out += "\"file\": ";
        append_json_string(out, ap.file.fp);
        out += ", \"ap_name\": ";
        append_json_string(out, ap.name());
        out += ", \"verdict\": ";
        append_json_string(out, verdict_line(e));
        out += ", \"facts\": {";
        bool first_fact = true;
        for (Fact fact : kAllFacts) {
            if (!first_fact) out += ", ";
            first_fact = false;
            append_json_string(out, fact_key(fact));
            out += ": {\"value\": ";
            // The bare null marks a fact that was not read, while a pair that was read and found
            // absent gives [null, null].
            out += was_read(e, fact) ? fact_value_json(ap.facts, fact) : "null";
            const analysis::Position* at = ap.facts.at(fact);
            out += ", \"line\": ";
            out += at ? std::to_string(at->line) : "null";
            out += ", \"text\": ";
            // line_text is indexed by enum number, not by the loop's position in kAllFacts.
            if (at) append_json_string(out, e.line_text[static_cast<std::size_t>(fact)]);
            else out += "null";
            // An empty failed_fact equals no fact, so a complete analysis adds no error key here.
            // After a failure, the fact that raised carries the real message and the later ones a
            // fixed note.
            if (e.failed_fact == fact) {
                out += ", \"error\": ";
                append_json_string(out, e.error);
            } else if (!was_read(e, fact)) {
                out += ", \"error\": \"not read: the analysis stops at an earlier fact\"";
            }
            out += "}";
        }
        out += "}, \"failures\": [";
        for (std::size_t i = 0; i < ap.verdict.failures.size(); ++i) {
            const analysis::FailureCode& f = ap.verdict.failures[i];
            if (i) out += ", ";
            out += "{\"code\": ";
            append_json_string(out, code_name(f.code));
            out += ", \"description\": ";
            append_json_string(out, description(ap, f));
            out += ", \"reason\": ";
            // The reason is collected in its own string first because it still has to be escaped
            // as JSON; appended straight to the output it would skip that step.
            std::string reason;
            append_failure_reason(reason, f.code, ap.verdict.target);
            append_json_string(out, reason);
            out += ", \"rests_on\": [";
            bool first_rest = true;
            f.rests_on.for_each([&](Fact r) {
                if (!first_rest) out += ", ";
                first_rest = false;
                append_json_string(out, fact_key(r));
            });
            out += "]}";
        }
        out += "], \"images\": ";
        if (e.failed_fact) out += "null";  // the facts after the one that raised were never read
        else append_json_string(out, images_words(ap.facts));
        out += ", \"recovery\": ";
        // A failed analysis hides any recovery the verdict holds. Both keys are written either
        // way, with null when there is nothing to recommend. The recovery value is used directly
        // as an index into kProcedures.
        if (ap.verdict.recovery && !e.failed_fact) {
            append_json_string(out, kProcedures[*ap.verdict.recovery].record_text);
            out += ", \"action\": ";
            append_json_string(out, kProcedures[*ap.verdict.recovery].action);
        } else {
            out += "null, \"action\": null";
        }
        out += ", \"unverified\": [";
        bool first_missing = true;
        // After a failure this array stays empty, which does not mean that everything was
        // verified: the error key that follows tells the two cases apart.
        if (!e.failed_fact) {
            ap.verdict.unverified.for_each([&](Fact m) {
                if (!first_missing) out += ", ";
                first_missing = false;
                append_json_string(out, fact_key(m));
            });
        }
        out += "]";
        if (e.failed_fact) {
            out += ", \"error\": ";
            append_json_string(out, e.error);
        }
        out += "}";
    }
    // With no explanations the result is "[]"; otherwise the closing bracket stands on its own
    // line.
    out += first ? "]\n" : "\n]\n";
    return out;
}

namespace {

// Joins the phrases with "; " and gives an empty string for an empty set.
std::string missing_list(const analysis::FactSet& missing) {
    std::string out;
    missing.for_each([&](Fact m) {
        if (!out.empty()) out += "; ";
        out += missing_words(m);
    });
    return out;
}

std::string_view image_state(const std::optional<bool>& buggy) {
    if (!buggy) return "not judged (no readable version)";
    return *buggy ? "buggy" : "safe";
}

}  // namespace

// The order of the tests is the ranking: a reading that raised outweighs a recovery, and a
// recovery outweighs missing facts. OK is left only when none of the three applies.
std::string verdict_line(const Explanation& e) {
    const analysis::Verdict& v = e.ap.verdict;
    if (e.failed_fact)
        return "UNVERIFIED (" + std::string(fact_key(*e.failed_fact)) + " raised " + terminal_text(e.error) +
               "; the analysis stops on this log)";
    // Goes by the recovery, not by the list of failures. An AP with both a recovery and unverified
    // facts reads as EXPOSED.
    if (v.recovery) return "EXPOSED (" + std::string(kProcedures[*v.recovery].section_title) + ")";
    if (!v.unverified.empty()) return "UNVERIFIED (" + missing_list(v.unverified) + ")";
    return "OK";
}

// Each test names the first reason the images were not judged, and the model must be known to
// exist before its flag is read. Callers use this only when no fact raised, since an unread fact
// would look like a missing one.
std::string images_words(const Facts& f) {
    if (!f.model) return "not judged: no software banner with a model";
    if (!f.model->second) return "not judged: the model is not one the image checks cover";
    if (!f.cnss) return "not judged: no radio daemon log row";
    std::string out = "running image ";
    out += image_state(f.primary.buggy);
    // An unknown state counts as not buggy here, so the backup image is still reported. Only a
    // running image known to be buggy, together with a boot flag that is true, ends the sentence
    // early.
    if (f.primary.buggy.value_or(false) && f.boot && f.boot->second) {
        // Booting from part1, a buggy running image decides alone.
        out += ", booted from part1; the backup image is not looked at";
        return out;
    }
    out += "; backup image ";
    out += image_state(f.backup.buggy);
    return out;
}

std::string explanation_text(const Explanation& e) {
    const analysis::AnalysedAp& ap = e.ap;
    std::string out = verdict_line(e) + ": " + terminal_text(ap.file.fp) + ": " + terminal_text(ap.name()) + "\n";
    for (Fact fact : kAllFacts) {
        std::string key(fact_key(fact));
        // Pads the key with spaces so that values line up after 32 columns, the indent included. A
        // key longer than 30 characters would be cut.
        key.resize(30, ' ');
        out += "  " + key;
        // The fact that raised must be tested first: was_read is false for it too, and its error
        // would otherwise be replaced by "not read".
        if (e.failed_fact == fact) out += "raised " + terminal_text(e.error);
        else if (!was_read(e, fact)) out += "not read";
        else out += plain_value(ap.facts, fact);
        if (const analysis::Position* at = ap.facts.at(fact))
            out += "\n      line " + std::to_string(at->line) + ": " + terminal_text(e.line_text[static_cast<std::size_t>(fact)]);
        out += "\n";
    }
    // Stops before the images, failures and recovery, which would rest on facts that were never
    // read.
    if (e.failed_fact) {
        out += "  the analysis stops on this log: " + terminal_text(e.error) + "\n";
        return out;
    }
    out += "  images: " + images_words(ap.facts) + "\n";
    for (const analysis::FailureCode& f : ap.verdict.failures) {
        out += "  failure " + std::string(code_name(f.code)) + ": " + terminal_text(description(ap, f)) + "\n      ";
        append_failure_reason(out, f.code, ap.verdict.target);
        out += "\n      rests on:";
        f.rests_on.for_each([&](Fact r) { out += " " + std::string(fact_key(r)); });
        out += "\n";
    }
    // With a recovery the missing facts are not listed here, though the JSON form still gives them
    // under "unverified".
    if (ap.verdict.recovery) {
        const Procedure& p = kProcedures[*ap.verdict.recovery];
        out += "  recovery: " + std::string(p.section_title) + "\n      " + std::string(p.action) + "\n";
    } else if (!ap.verdict.unverified.empty()) {
        // No failure was found, but only because the log lacks what could
        // have shown one: nothing here may read as a clean bill.
        out += "  no failure found in what the log shows; it does not show: " + missing_list(ap.verdict.unverified) +
               "\n";
    } else {
        // Reached only with no recovery and nothing unverified, the same condition under which
        // verdict_line says OK.
        out += "  failures: none; recovery: none needed\n";
    }
    return out;
}

}  // namespace quarnel::report
