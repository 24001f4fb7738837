// The ten facts of one log, read while the log streams past.
//
// read_facts runs the ten extractors over a whole decoded text.  The
// analysis does not keep a whole log: it reads it a piece at a time, and
// this sink takes each piece as it is decoded.  One marker scan finds where
// each extractor's marker first stands; each extractor is then settled as
// soon as the text it reads is in (the marker's line for most, fifty lines
// for the integrity listing, up to the closing quote for an address), by the
// extractor itself run on just that stretch, and if a candidate line gives
// nothing (a run header that does not open its line, a daemon log line
// without "root", an empty address) the next one is looked for from there,
// as the extractor would.  The text before the earliest place still needed
// is dropped, so a log of any size is read in about the memory of a few
// pieces.  The facts, their positions and a free-space error come out
// exactly as read_facts gives them on the whole text (fuzz_facts checks it
// at many cuts).
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/fleet.hpp"
#include "extract/markers.hpp"
#include "extract/reader.hpp"

namespace quarnel::analysis {

class FactStream final : public extract::PieceSink {
public:
    // `keep_lines`: also take the line that decided each fact, as it passes.
    explicit FactStream(bool line_numbers, bool keep_lines = false) : lines_(line_numbers), keep_lines_(keep_lines) {
        pending_.fill(std::string_view::npos);
    }
    std::size_t piece(std::string_view text, std::size_t base, bool more) override;
    // The reader runs the scan over each piece as it decodes it; piece()
    // then only finishes what that left.
    extract::MarkerScan* scan_as_decoded() override { return scan_.done() ? nullptr : &scan_; }
    // After the last piece: the facts as read_facts gives them.  A free-space
    // number that cannot be read is thrown here, as read_facts throws it,
    // with `identity_done` already true and the positions read until then.
    void finish(Facts& facts, bool& identity_done);
    // After finish, with keep_lines: the deciding line of each fact, by
    // fact, as AnalysedAp::line_text holds them.
    LineTexts take_line_texts();

private:
    struct Window;
    // The start of the line that holds a place that only moves forward,
    // found by looking back only over what is new since the last time: a
    // log that is one long line costs one pass, not one per piece.
    struct LineStart {
        std::size_t pos = 0, start = 0;
        std::size_t at(const Window& w, std::size_t x);
    };
    // One extractor that tries candidate after candidate (host name, daemon
    // log, address, GOT IP).
    struct Search {
        bool done = false;
        std::size_t cand = std::string_view::npos;  // the candidate being looked at
        bool cand_known = false;
        bool searching = false;                     // past the scan's first candidate
        std::size_t from = 0;                       // where the search for the next goes on
        std::size_t keep = 0;                       // the text it still needs starts here
        std::size_t progress = 0;                   // how far a look past the candidate got
        bool checked = false;                       // the candidate's first test passed
        std::size_t end_from = 0;                   // the candidate's line end looked for up to here
        LineStart from_line;
    };
    // One extractor that reads its marker's line (or fifty lines).
    struct Line {
        bool done = false;
        std::size_t start = std::string_view::npos;  // the marker line's start, once known
        std::size_t lines = 0, progress = 0;        // the integrity window, or the line end, so far
        bool tried = false;                         // the integrity listing was read on what was in
    };

    void settle(const Window& w);
    bool line_fact(const Window& w, Fact f, extract::Marker m, Line& st);
    void host(const Window& w);
    void cnss(const Window& w);
    void ip(const Window& w);
    void got_ip(const Window& w);
    void set(Fact f, std::size_t at, const Window& w);
    [[gnu::noinline]] void set_line(std::size_t i, std::size_t at, const Window& w);
    std::size_t line_of(const Window& w, std::size_t at);
    // Line feeds in the log before `at`, a place in the window.
    std::size_t feeds_before(const Window& w, std::size_t at);
    // The deciding line that starts at `start` as slot `slot`'s, once enough of it
    // has come in; false while it has not.
    bool take_line(const Window& w, std::size_t start, std::size_t slot);
    void note_line(std::size_t slot, std::size_t at, const Window& w);

    extract::MarkerScan scan_;
    LineStart scan_line_;
    bool lines_;
    bool keep_lines_;
    // By fact, and last the GOT IP line (the address when no ip='...' gives
    // it): the start of a deciding line still to be taken, and the lines taken.
    static constexpr std::size_t kLineSlots = kFactCount + 1;
    std::array<std::size_t, kLineSlots> pending_{};
    // The lines taken, one after another (a log costs one allocation for
    // them, not one per line), and where each slot's is.
    struct Span {
        std::uint32_t at = 0, size = 0;
    };
    std::string taken_;
    std::array<Span, kLineSlots> taken_at_{};
    std::string_view taken(std::size_t slot) const {
        return std::string_view(taken_).substr(taken_at_[slot].at, taken_at_[slot].size);
    }
    std::size_t line_feeds_before_ = 0;  // in the text dropped so far
    // The last places whose line feeds were counted: a log's facts come in
    // any order, and each is counted from the nearest of them rather than
    // from the window's start, which would go over the same text once per
    // fact.
    struct Counted {
        std::size_t pos, feeds;
    };
    static constexpr std::size_t kCountedMost = 16;
    std::array<Counted, kCountedMost> counted_at_{};
    std::size_t counted_ = 0;
    Facts facts_;
    std::array<std::size_t, kFactCount> at_{};
    std::array<std::size_t, kFactCount> line_{};
    std::array<Line, kFactCount> line_state_{};
    Search host_, cnss_, ip_, got_;
    bool ip_failed_ = false;  // no ip='...' gives the address: GOT IP[...] may
    std::optional<std::string> got_value_;
    std::size_t got_at_ = std::string_view::npos, got_line_ = 0;
    std::exception_ptr part2_error_, part1_error_;
    bool started_ = false;
};

}  // namespace quarnel::analysis
