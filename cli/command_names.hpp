// The command's subcommands by name, and the one a mistyped word meant.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quarnel::cli {

inline constexpr std::array<std::string_view, 7> kCommands = {"explain", "changes", "runs",    "history",
                                                               "report",  "campaign", "help"};

// The subcommand `word` is a slip of the keyboard for: within one edit of
// a name of four letters or fewer, within two of a longer one (a swap of
// two neighbouring letters, "explian", counts as one edit); the nearest,
// the first in kCommands on a tie.  None for a word that is a subcommand
// or near none.
std::optional<std::string_view> closest_command(std::string_view word);

}  // namespace quarnel::cli
