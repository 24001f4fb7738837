// The sites of a run given as a list (--sites-from): one log directory a
// line, for a campaign's hundreds of sites that no command line holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::command {

// The most bytes a list of sites may hold: ten thousand paths are a
// megabyte.
inline constexpr std::size_t kMaxSiteListSize = std::size_t{16} << 20;

// The directories of a list's text, in its order: each line is a path as it
// stands, spaces and all (a directory name may hold them), ended by a line
// feed or the end of the text; an empty line is skipped, so a last line
// feed, or none, gives the same list.  A CR is part of the path: a name may
// hold one.  A line holding a NUL byte names no path: UsageError.
std::vector<std::string> parse_site_list(std::string_view text, std::string_view source);

// The list at `path` ("-" for standard input), read to its end, up to
// kMaxSiteListSize.  Throws UsageError, or Interrupted when a stop signal
// cuts a wait for it short.
std::vector<std::string> read_site_list(const std::string& path);

}  // namespace quarnel::command
