/*
 * Turns a run into the JSON text that scripts read, and checks that a stored text is a plain list
 * of strings. The writers append to a string the caller owns and put no comma around themselves:
 * whoever calls them separates the items. Keys, names and other texts pass through one quoting
 * routine. The document is cut into a head, parts of AP entries and a tail, which form valid JSON
 * only when joined in that order.
 */
#include "report/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "extract/text.hpp"
#include "report/explanation.hpp"
#include "report/forms.hpp"
#include "report/parallel.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

namespace {

// The length of the UTF-8 sequence at s[i] (a shortest form, no surrogate,
// at most U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // Bytes are compared unsigned: where char is signed, 0xE2 would be negative and fail every
    // range test below.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = at(i);
    std::size_t n;
    // These bounds hold for the second byte alone; the third and fourth may be anything from 0x80
    // to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start a two-byte form of an ASCII character, so they fall through
    // to 0. ASCII itself gives 0 too: callers must deal with bytes below 0x80 first.
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        // E0 80 to E0 9F would spell characters below U+0800, which two bytes already hold.
        if (b == 0xE0) lo = 0xA0;
        // ED A0 80 would be U+D800, the first surrogate.
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        // F4 90 80 80 would be U+110000, one past the last code point.
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads of the following bytes; a sequence cut off by the end of the text
    // counts as none.
    if (i + n > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return n;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// One pass, with the index i shared by both helpers: each leaves it just after what it accepted.
// Items must open with a quote, so there is no nesting and no recursion. ["a", "b"] passes; ["a",]
// fails, because a string must follow the comma, and so does ["a"] x.
bool is_json_string_list(std::string_view t) {
    std::size_t i = 0;
    const auto space = [&] {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    };
    // One string from its opening quote; false if it is none.
    const auto string = [&] {
        if (i >= t.size() || t[i] != '"') return false;
        for (++i; i < t.size();) {
            const auto c = static_cast<unsigned char>(t[i]);
            if (c == '"') return ++i, true;
            // JSON would allow a raw DEL, but append_json_string() escapes it, so a list made
            // there holds none.
            if (c < 0x20 || c == 0x7F) return false;
            if (c == '\\') {
                if (i + 1 >= t.size()) return false;
                const char e = t[i + 1];
                if (e == 'u') {
                    // i is at the backslash: the escape takes six bytes, i to i + 5.
                    if (i + 6 > t.size()) return false;
                    for (std::size_t k = 2; k < 6; ++k)
                        if (!is_hex(t[i + k])) return false;
                    i += 6;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                           e == 't') {
                    i += 2;
                } else {
                    return false;
                }
            } else if (c < 0x80) {
                ++i;
            } else {
                const std::size_t n = utf8_sequence(t, i);
                if (n == 0) return false;
                i += n;
            }
        }
        return false;
    };
    space();
    if (i >= t.size() || t[i] != '[') return false;
    ++i;
    space();
    // The empty list is taken here because the loop below demands a string first.
    if (i < t.size() && t[i] == ']') {
        ++i;
    } else {
        for (;;) {
            if (!string()) return false;
            space();
            if (i < t.size() && t[i] == ',') {
                ++i;
                space();
                continue;
            }
            if (i < t.size() && t[i] == ']') {
                ++i;
                break;
            }
            return false;
        }
    }
    space();
    return i == t.size();
}

// Alternates between a plain run and a run that needs a closer look. For a"b it copies a, escapes
// the quote, then copies b. s must not view into out, whose buffer may move with the first append.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    // Printable ASCII but the quote and the backslash stands for itself:
    // runs of it are copied whole, the rest goes character by character.
    // Every control character is escaped, DEL and the C1 ones too, which
    // JSON would let through: the document goes to terminals and logs, and
    // its values stay the same.
    auto plain = [](char c) {
        // Bytes from 0x80 up fail the first test where char is signed, and the last one where it
        // is not.
        return c >= 0x20 && c != 0x7F && c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x80;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        while (j < s.size() && plain(s[j])) ++j;
        out.append(s, i, j - i);
        if (j == s.size()) break;
        // A UTF-8 sequence is all bytes of 0x80 and above: never cut here.
        std::size_t k = j + 1;
        while (k < s.size() && !plain(s[k])) ++k;
        text::for_each_escaped_char(s.substr(j, k - j), [&](char32_t cp, std::string_view bytes, bool) {
            switch (cp) {
                case '"': out += "\\\""; return;
                case '\\': out += "\\\\"; return;
                case '\n': out += "\\n"; return;
                case '\r': out += "\\r"; return;
                case '\t': out += "\\t"; return;
                case '\b': out += "\\b"; return;
                case '\f': out += "\\f"; return;
                default: break;
            }
            if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xD800 && cp <= 0xDFFF)) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
                out += buf;
            } else {
                out += bytes;
            }
        });
        // k is at least j + 1, so every round moves forward.
        i = k;
    }
    out += '"';
}

std::string json_number(double v) {
    // NaN and the infinities are no standard JSON: Python's json module reads them, a strict
    // parser refuses the whole document.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return repr_double(v);
}

namespace {

void append_key(std::string& out, std::string_view key) {
    append_json_string(out, key);
    out += ": ";
}

// item(i) appends its own text to out, called in index order; n of 0 gives [].
template <class F>
void append_list(std::string& out, std::size_t n, F&& item) {
    out += '[';
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        item(i);
    }
    out += ']';
}

// The array's order is the order of the keys in the document. Empty values are written as "", so a
// record has all six keys whatever the row holds.
void append_record(std::string& out, const VulnerableRow& row) {
    const std::pair<const char*, std::string_view> fields[] = {
        {"ap_name", row.ap_name},
        {"ap_model", row.ap_model},
        {"ap_ip", row.ap_ip},
        {"recovery", row.recovery},
        {"active_boot_part", row.active_boot_part},
        {"partition_note", row.partition_note},
    };
    out += '{';
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) out += ", ";
        first = false;
        append_key(out, key);
        append_json_string(out, value);
    }
    out += '}';
}

void append_fact_names(std::string& out, analysis::FactSet set) {
    out += '[';
    bool first = true;
    set.for_each([&](analysis::Fact f) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, fact_key(f));
    });
    out += ']';
}

// Reads one AP and writes to out alone, which is what lets run_json_pieces() make several entries
// at once.
void append_ap(std::string& out, const analysis::AnalysedAp& ap) {
    out += '{';
    append_key(out, "ap_name");
    append_json_string(out, ap.name());
    out += ", ";
    append_key(out, "ap_model");
    append_json_string(out, ap.model());
    out += ", ";
    append_key(out, "ap_ip");
    append_json_string(out, ap.ip());
    out += ", ";
    append_key(out, "file");
    append_json_string(out, ap.file.fp);
    out += ", ";
    append_key(out, "recovery");
    // The verdict's recovery is an optional index into kProcedures: test it before use, as index 0
    // is a procedure too.
    if (ap.verdict.recovery) append_json_string(out, kProcedures[*ap.verdict.recovery].record_text);
    else out += "null";
    out += ", ";
    append_key(out, "failures");
    append_list(out, ap.verdict.failures.size(),
                [&](std::size_t i) { append_json_string(out, code_name(ap.verdict.failures[i].code)); });
    out += ", ";
    append_key(out, "unverified");
    append_fact_names(out, ap.verdict.unverified);
    out += ", ";
    append_key(out, "facts");
    out += '{';
    for (std::size_t i = 0; i < analysis::kFactCount; ++i) {
        const auto fact = static_cast<analysis::Fact>(i);
        if (i) out += ", ";
        append_key(out, fact_key(fact));
        out += "{\"value\": ";
        // Pasted in without quotes: fact_value_json() must return text that is JSON already.
        out += fact_value_json(ap.facts, fact);
        out += ", \"line\": ";
        // A fact without a position still gets its value, with null for the line.
        if (const analysis::Position* at = ap.facts.at(fact)) {
            char digits[24];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, at->line).ptr);
        } else {
            out += "null";
        }
        out += '}';
    }
    out += "}}";
}

// Uses the same keys as append_ap() but leaves out "facts", so a reader must not count on that
// key. A missing model becomes "", not null.
void append_enable_failed(std::string& out, const analysis::EnableFailedAp& ap) {
    out += '{';
    append_key(out, "ap_name");
    append_json_string(out, ap.name);
    out += ", ";
    append_key(out, "ap_model");
    append_json_string(out, ap.model.value_or(""));
    out += ", ";
    append_key(out, "ap_ip");
    append_json_string(out, ap.ip);
    out += ", \"file\": null, ";
    append_key(out, "recovery");
    append_json_string(out, kProcedures[analysis::kEnableModeFailed].record_text);
    out += ", \"failures\": [], \"unverified\": []}";
}

}  // namespace

std::vector<std::string> run_json_pieces(const analysis::AnalysedFleet& fleet, const std::vector<VulnerableRow>& rows,
                                         std::string_view summary_file, Crew* crew) {
    // An AP's entry depends on that AP alone: a large site's are made in
    // parts, side by side, and handed over in their order, each its own
    // piece, so that a document of many megabytes is never copied whole.
    const std::size_t logs = fleet.aps.size();
    // One piece per part, plus head and tail: 3 parts make 5 pieces, with part 0 in pieces[1]. The
    // vector must not grow after this, as head, tail and the parts being filled are held by
    // reference.
    std::vector<std::string> pieces(parts_for(logs, crew) + 2);
    std::string& head = pieces.front();
    head = "{";
    append_key(head, "summary_file");
    append_json_string(head, summary_file);
    head += ",\n \"records\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        head += i ? ",\n  " : "\n  ";
        append_record(head, rows[i]);
    }
    head += rows.empty() ? "]" : "\n ]";
    head += ",\n \"aps\": [";
    in_parts(logs, crew, [&](std::size_t k, std::size_t begin, std::size_t end) {
        std::string& part = pieces[k + 1];
        part.reserve((end - begin) * 1100);  // an entry is about a kilobyte: room made once
        for (std::size_t i = begin; i < end; ++i) {
            // i counts over the whole fleet, not the part: only AP 0 goes without a comma. A part
            // covering 100 to 199 thus opens with one, and the pieces join with nothing added
            // between them.
            part += i ? ",\n  " : "\n  ";
            append_ap(part, fleet.aps[i]);
        }
    });
    std::string& tail = pieces.back();
    // Goes on from the logs' count, so the first enable-mode entry gets a comma exactly when an AP
    // came before it.
    std::size_t n = logs;
    for (const analysis::EnableFailedAp& ap : fleet.enable_failed) {
        tail += n++ ? ",\n  " : "\n  ";
        append_enable_failed(tail, ap);
    }
    // With no entry at all the list closes on the same line, as [].
    tail += n ? "\n ]\n}\n" : "]\n}\n";
    return pieces;
}

}  // namespace quarnel::report
