/*
 * Reads one log, gathers its facts, judges them and looks up the text of the line behind each fact
 * that has a position.
 */
#include "run/single_log.hpp"

#include "analysis/driver.hpp"
#include "analysis/evaluate.hpp"
#include "sys/errors.hpp"
#include "extract/reader.hpp"

namespace quarnel::run {

report::Explanation explain_log(const std::string& path, const extract::ReadLimits& limits) {
    report::Explanation e;
    std::size_t slash = path.rfind('/');
    e.ap.file = {slash == std::string::npos ? path : path.substr(slash + 1), path};
    // Read outside the try, so a log that cannot be read throws to the caller rather than being
    // reported as a failed fact.
    extract::Log log = extract::read_log(path, limits);
    const std::string_view text = log.text();
    bool identity_done = false;
    try {
        analysis::read_facts(text, e.ap.facts, identity_done);
        e.ap.verdict = analysis::judge(e.ap.facts);
    } catch (const ValueError& err) {
        // Only a free-space number raises; the error says whose.
        bool part1 = !err.ops.empty() && err.ops.front() == Op::part1_free;
        e.failed_fact = part1 ? analysis::Fact::part1_free : analysis::Fact::part2_free;
        e.error = std::string("ValueError: ") + err.what();
    }
    // Reached after a caught ValueError too: facts that have a position still get their line text.
    for (std::size_t i = 0; i < analysis::kFactCount; ++i)
        if (const analysis::Position* at = e.ap.facts.at(static_cast<analysis::Fact>(i)))
            e.line_text[i] = report::line_text_at(text, at->offset);
    return e;
}

}  // namespace quarnel::run
