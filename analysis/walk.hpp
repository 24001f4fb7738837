// Finding the AP logs: the log directory walked top-down, in the order the
// file system lists entries.  Paths are raw file-system bytes throughout.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/records.hpp"

namespace quarnel::analysis {

// Joins with one "/" unless `dir` is empty or already ends in "/".
std::string join_path(std::string_view dir, std::string_view name);

// The absolute form, by text alone: joined to the working directory when
// relative, "." dropped, ".." removing the component before it, repeated and
// trailing "/" removed (exactly two leading "/" are kept, as POSIX allows).
std::string absolute_path(std::string_view path);

// Whether the path names something that exists (a link counts by its target).
bool path_exists(const std::string& path);

// Every file under `top`, each also handed to `found` as soon as its
// directory has been listed whole; a directory below `top` that cannot be
// listed is handed to `unlisted` with the errno.  Subdirectories are walked after the files of their parent, in listing
// order; links to directories are not entered; directories that cannot be
// listed are skipped silently.  `handed_on`, when given, is called once the
// files of a directory have all gone to `found`, before the next directory
// is listed.  The files go into `into`, after what it holds, where each
// stays put from the moment it is handed to `found`: whoever was handed one
// may keep its address while the walk goes on.
void walk(const std::string& top, std::deque<FoundFile>& into, const std::function<void(const FoundFile&)>& found,
          const std::function<void(const std::string&, int)>& unlisted = {},
          const std::function<void()>& handed_on = {});

}  // namespace quarnel::analysis
