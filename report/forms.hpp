// Text forms of values, as the trace, the status table and the records show
// them: the host interpreter's own renderings (repr of a float, "%.1f",
// "True"/"False"/"None").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarnel::report {

// Shortest text that reads back as the same double, positional for decimal
// exponents -4..15 ("97.5", "100.0", "0.0001"), else exponent form ("1e+16").
std::string repr_double(double v);

// Room for any fixed-point text of one or two digits: the largest double
// has 309 digits before the point.
inline constexpr std::size_t kFixedRoom = 320;

// Fixed point with `digits` (1 or 2) digits after the point, correctly
// rounded ("%.2f"), written into `room`, as a view of it.
std::string_view fixed_text(double v, int digits, char (&room)[kFixedRoom]);

// The same, appended to out.
void append_fixed(std::string& out, double v, int digits);

inline std::string_view flag_text(bool v) { return v ? "True" : "False"; }
inline std::string_view flag_text(std::optional<bool> v) { return v ? flag_text(*v) : "None"; }

// Appends text padded with blanks to `width` code points; longer text is kept whole.
void append_cell(std::string& out, std::string_view text, std::size_t width);

// append_cell of every one of `cells` in turn, with one growth of out for
// the whole row (up to kMaxCells cells); true when every cell is ASCII.
inline constexpr std::size_t kMaxCells = 16;
bool append_cells(std::string& out, std::span<const std::string_view> cells, std::size_t width);

}  // namespace quarnel::report
