// The queries' text tables: columns two spaces apart, as wide as their
// widest cell, so that a change from row to row stands out by eye.
#pragma once

#include <string>
#include <vector>

namespace quarnel::command {

// `rows` (the first is the heading) laid out in columns, the numbers' (those
// marked in `right`) to the right; the last column is not padded.  Widths
// count bytes: the cells are ASCII but for names, which the terminal text
// escapes anyway.
std::string aligned(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right);

}  // namespace quarnel::command
