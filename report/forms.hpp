// Text forms of values, as the trace, the status table and the records show
// them: the host interpreter's own renderings (repr of a float, "%.1f",
// "True"/"False"/"None").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarnel::report {

// Shortest text that reads back as the same double, positional for decimal
// exponents -4..15 ("97.5", "100.0", "0.0001"), else exponent form ("1e+16").
std::string repr_double(double v);

// Fixed point with `digits` digits after the point, correctly rounded ("%.2f").
std::string fixed(double v, int digits);

inline std::string_view flag_text(bool v) { return v ? "True" : "False"; }
inline std::string_view flag_text(std::optional<bool> v) { return v ? flag_text(*v) : "None"; }

// Appends text padded with blanks to `width` code points; longer text is kept whole.
void append_cell(std::string& out, std::string_view text, std::size_t width);

}  // namespace quarnel::report
