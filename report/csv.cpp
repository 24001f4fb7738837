/*
 * Builds CSV rows in the caller's string: append_row decides cell by cell on the quotes and the
 * apostrophe, and append_body then copies the text.
 */
#include "report/csv.hpp"

#include "extract/text.hpp"

namespace quarnel::report::csv {

// Each run of digits must hold at least one, so "5." and ".5" fail. For "-1.5", i goes from 1 past
// "1" and the point to 4, the size, and the text passes.
bool plain_number(std::string_view s) {
    std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

namespace {

bool formula_start(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

bool needs_quotes(std::string_view s) {
    for (char c : s)
        if (c == '"' || c == ',' || c == '\n' || c == '\r') return true;
    return false;
}

bool ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The cell's text with quotes doubled and undecodable bytes replaced.
void append_body(std::string& out, std::string_view s, bool quoted) {
    auto plain = [&](std::string_view piece) {
        if (!quoted) {
            out += piece;
            return;
        }
        std::size_t from = 0;
        // Each piece ends with the quote just found, and one more follows, so a"b becomes a""b.
        for (std::size_t q; (q = piece.find('"', from)) != std::string_view::npos; from = q + 1) {
            out.append(piece, from, q + 1 - from);
            out += '"';
        }
        out.append(piece, from);
    };
    if (ascii(s)) return plain(s);
    text::for_each_escaped_char(s, [&](char32_t, std::string_view bytes, bool bad) {
        if (bad) out += "\xEF\xBF\xBD";
        else plain(bytes);
    });
}

}  // namespace

void append_row(std::string& out, std::span<const Cell> cells) {
    bool first = true;
    for (const Cell& cell : cells) {
        if (!first) out += ',';
        first = false;
        const std::string_view s = cell.text;
        // A number cell "-12" stays bare, while a text cell "-12" or a number cell "-inf" gets the
        // apostrophe.
        const bool neutralise = !s.empty() && formula_start(s[0]) && !(cell.number && plain_number(s));
        // An apostrophe forces quotes even where no character needs them.
        const bool quoted = neutralise || needs_quotes(s);
        if (quoted) out += '"';
        if (neutralise) out += '\'';
        append_body(out, s, quoted);
        if (quoted) out += '"';
    }
    out += "\r\n";
}

}  // namespace quarnel::report::csv
