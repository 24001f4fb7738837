// Fuzz target for the log reader: arbitrary bytes in, decoded text and its
// lines out.
//
// The reader's decoder is tuned (vector scan of plain runs, in-place rewrite,
// a carry flag for "\r" followed by dropped bytes and then "\n"), so it is
// checked here against a decoder written the slow, obvious way: first decode
// code point by code point, dropping every byte that does not belong to a
// well-formed sequence, then translate line breaks on the decoded text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "extract/reader.hpp"
#include "fuzz/utf8_oracle.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_reader: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

using quarnel_fuzz::valid_utf8;
using quarnel_fuzz::well_formed;

std::string reference_decode(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t n = well_formed(raw, i);
        if (n == 0) {
            ++i;  // dropped without a trace
            continue;
        }
        decoded.append(raw.data() + i, n);
        i += n;
    }
    // Line breaks are translated after decoding, so a "\r" and a "\n" that
    // only dropped bytes separated still make one break.
    std::string out;
    out.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i] != '\r') {
            out.push_back(decoded[i]);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ex = quarnel::extract;
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    ex::Log log = ex::Log::from_bytes(raw);
    std::string_view text = log.text();

    check(valid_utf8(text), "decoded text is not valid UTF-8");
    check(text.find('\r') == std::string_view::npos, "decoded text holds a carriage return");
    check(text == reference_decode(raw), "decoded text differs from the reference decoding");

    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    check(log.ascii() == ascii, "ascii() does not match the text");

    // Read a piece at a time, the text comes out the same at every cut, and
    // each piece's text goes on from the last one's: what the decoder hands
    // over it never takes back.  (The bytes new to each piece are compared,
    // so that one-byte pieces stay linear.)
    struct Pieces final : ex::PieceSink {
        std::string_view whole;
        std::size_t checked = 0;
        bool last_more = true, after_end = false, differs = false;
        // Keeps everything but the first `drop` bytes, once they are in.
        std::size_t drop = 0;
        std::size_t piece(std::string_view t, std::size_t base, bool more) override {
            if (!last_more) after_end = true;
            last_more = more;
            std::size_t end = base + t.size();
            if (end < checked || end > whole.size() || base > checked ||
                t.substr(checked - base) != whole.substr(checked, end - checked))
                differs = true;
            checked = end;
            return std::min(std::max(base, drop), end);
        }
    };
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{64}}) {
        Pieces pieces;
        pieces.whole = text;
        ex::Log read = ex::Log::from_pieces(raw, cut, pieces);
        check(read.text() == text, "the text read in pieces differs from the text decoded whole");
        // Dropped text is gone from the front only: what is kept is the end.
        Pieces dropping;
        dropping.whole = text;
        dropping.drop = text.size() / 2;
        ex::Log rest = ex::Log::from_pieces(raw, cut, dropping);
        check(!dropping.differs, "a piece's text after a drop does not go on as the whole text does");
        check(text.substr(text.size() - rest.text().size()) == rest.text(), "the text kept is not the end of the text");
        check(read.ascii() == log.ascii(), "ascii() differs when read in pieces");
        check(!pieces.after_end && !pieces.last_more, "the last piece is not the only one without more");
        check(!pieces.differs, "a piece's text does not go on from the last one's as the whole text does");
    }

    std::vector<std::string_view> lines = ex::split_lines(text);
    std::string joined;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        check(!line.empty(), "an empty line");
        std::size_t nl = line.find('\n');
        if (i + 1 < lines.size())
            check(nl == line.size() - 1, "a line before the last does not end at its only line feed");
        else
            check(nl == std::string_view::npos || nl == line.size() - 1, "the last line holds an inner line feed");
        // Lines are views into the text, in order and without gaps.
        check(line.data() == text.data() + offset, "a line is not the next piece of the text");
        // Every byte of a line finds that same line again.
        check(ex::line_at(text, offset) == line, "line_at at a line's first byte");
        check(ex::line_at(text, offset + line.size() - 1) == line, "line_at at a line's last byte");
        check(ex::line_from(text, offset) == line, "line_from at a line's start");
        joined.append(line);
        offset += line.size();
    }
    check(joined == text, "the lines joined differ from the text");
    return 0;
}
