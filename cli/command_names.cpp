#include "cli/command_names.hpp"

#include <algorithm>
#include <vector>

namespace quarnel::cli {

namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a
// to b, counted no further than `most`: three rows of the usual table,
// and a word longer than any name by more than `most` costs nothing.
std::size_t edits(std::string_view a, std::string_view b, std::size_t most) {
    const std::size_t n = a.size(), m = b.size();
    if ((n > m ? n - m : m - n) > most) return most + 1;
    std::vector<std::size_t> before(m + 1), last(m + 1), row(m + 1);
    for (std::size_t j = 0; j <= m; ++j) last[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[m];
}

}  // namespace

std::optional<std::string_view> closest_command(std::string_view word) {
    std::optional<std::string_view> best;
    std::size_t best_edits = 0;
    for (std::string_view name : kCommands) {
        if (word == name) return std::nullopt;
        const std::size_t most = name.size() <= 4 ? 1 : 2;
        const std::size_t d = edits(word, name, most);
        if (d <= most && (!best || d < best_edits)) {
            best = name;
            best_edits = d;
        }
    }
    return best;
}

}  // namespace quarnel::cli
