// Why an AP got its verdict: every fact with the line that decided it, the
// failures with the facts they rest on, the procedure and what the operator
// does, and what the log did not show.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "analysis/fleet.hpp"

namespace quarnel::report {

struct Explanation {
    analysis::AnalysedAp ap;
    // The text of the line that decided each fact (without its line feed,
    // cut to kLineTextMax characters); empty for a fact nothing decided.
    std::array<std::string, analysis::kFactCount> line_text;
    // A fact whose reading raised: the analysis stops on this log there,
    // and the facts after it are not read.
    std::optional<analysis::Fact> failed_fact;
    std::string error;  // "ValueError: ..." for that fact
};

using analysis::kLineTextMax;

// Log-derived text for a terminal: control characters and undecodable
// bytes as \xNN escapes, so that a hostile log cannot drive the terminal.
std::string terminal_text(std::string_view s);

// The line of `text` holding byte `offset`, as an explanation shows it.
std::string line_text_at(std::string_view text, std::size_t offset);

// An AP's evidence as the page and the run store keep it: a JSON array with
// one entry per fact in extractor order, [line, text] for a fact that had a
// deciding line, null for one that had none, and [line] alone for a fact
// decided on the line of an earlier fact (the run header gives the host name
// and the IP address), whose text that entry holds.  Needs ap.line_text.
std::string evidence_json(const analysis::AnalysedAp& ap);

// One object per log: {"file", "ap_name", "facts", "failures", "recovery",
// "action", "unverified"}, each fact {"value", "line", "text"}.
std::string explanations_json(const std::vector<Explanation>& explanations);

// An explanation's verdict in one line, what an operator reads first:
// "EXPOSED (Recover with devshell)", "OK", or "UNVERIFIED (" and what the
// log did not show, or the reading that raised, ")".
std::string verdict_line(const Explanation& e);

// Whether the image checks judged the AP's images and, if so, what they
// found, in plain words; the checks apply only to the models they cover
// whose radio daemon log is present.
std::string images_words(const analysis::Facts& facts);

// The same for a terminal, one block per log, its verdict line first; control characters and
// undecodable bytes of log text shown as escapes.
std::string explanation_text(const Explanation& e);

// The value of one fact as its extractor returns it, in JSON.
std::string fact_value_json(const analysis::Facts& facts, analysis::Fact fact);

}  // namespace quarnel::report
