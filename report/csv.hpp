// Tables as CSV files for spreadsheets: a header row, then one row a line,
// quoted where a cell needs it, in UTF-8, lines ended by CR LF.
//
// Every text cell may come from a log or a file name anyone on the network
// can influence, and a spreadsheet runs a cell that begins with "=", "+",
// "-" or "@" (and, in some, a tab or a carriage return) as a formula.  Such a
// cell is written quoted with a "'" before its text, which a spreadsheet
// shows as text.  A number cell is the command's own rendering of a value
// (a negative number begins with "-" too) and is written as it is, so that
// it stays a number; one whose text is not a plain decimal number is
// treated as text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarnel::report::csv {

struct Cell {
    std::string_view text;
    bool number = false;
};

inline Cell text(std::string_view s) { return {s, false}; }
inline Cell number(std::string_view s) { return {s, true}; }

// Whether `s` is a plain decimal number: an optional "-", digits, and
// optionally "." and more digits ("-12", "0.5"; not "1e5", "inf", "-").
bool plain_number(std::string_view s);

// Appends one row and its CR LF.  Bytes that are no valid UTF-8 (a file
// name may hold any) become U+FFFD.
void append_row(std::string& out, std::span<const Cell> cells);

}  // namespace quarnel::report::csv
