/*
 * Lays out a text table in two passes, first finding each column's widest cell and then padding
 * every cell to it. `rows` must not be empty, no row may be longer than the first, and `right`
 * needs a flag for each column.
 */
#include "command/columns.hpp"

#include <algorithm>

namespace quarnel::command {

std::string aligned(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right) {
    std::vector<std::size_t> width(rows.front().size(), 0);
    for (const auto& r : rows)
        for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    std::string out;
    for (const auto& r : rows) {
        for (std::size_t c = 0; c < r.size(); ++c) {
            // Cannot go below zero, since the width is the maximum over these same cells.
            const std::size_t pad = width[c] - r[c].size();
            const bool last = c + 1 == r.size();
            if (c) out += "  ";
            if (right[c]) out.append(pad, ' ');
            out += r[c];
            if (!right[c] && !last) out.append(pad, ' ');
        }
        out += '\n';
    }
    return out;
}

}  // namespace quarnel::command
