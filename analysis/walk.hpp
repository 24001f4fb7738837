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

// What the walk tells its caller, each optional.
struct WalkHooks {
    // Each file, as soon as its directory has been listed whole.
    std::function<void(const FoundFile&)> found;
    // A directory below the top that cannot be listed, with the errno.
    std::function<void(const std::string&, int)> unlisted;
    // Each file the moment the listing meets it, before its directory is
    // listed whole; called outside the host, between the listing's own
    // system calls, so it must not touch the host.  A listing that breaks
    // off later withdraws it (`withdrawn`), and `found` never sees it.
    std::function<void(const FoundFile&)> listing;
    // The directory's listing is whole: every file of it has gone to
    // `listing`, and none will be withdrawn.  Outside the host, as `listing`.
    std::function<void()> listing_done;
    // The files from index `first` of `into` on, met by `listing`, are
    // withdrawn: their directory's listing broke off.  Called before they
    // are dropped, so whoever kept their addresses can let go of them.
    std::function<void(std::size_t first)> withdrawn;
};

// Every file under `top`, in `into` after what it holds, each told to the
// hooks as above.  Subdirectories are walked after the files of their
// parent, in listing order; links to directories are not entered;
// directories that cannot be listed are skipped, their files dropped.  Each
// file stays put in `into` from the moment a hook is told of it: whoever
// was told may keep its address while the walk goes on.
void walk(const std::string& top, std::deque<FoundFile>& into, const WalkHooks& hooks);

}  // namespace quarnel::analysis
