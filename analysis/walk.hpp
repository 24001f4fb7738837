// Finding the AP logs: the log directory walked top-down, in the order the
// file system lists entries.  Paths are raw file-system bytes throughout.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/fleet.hpp"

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

// Descriptors of listed directories, kept so that the files found in them
// open by name there.  A few at most: a tree of many directories opens the
// files of the rest by path, and a process near its limit of open files
// keeps none.  Closed with the object, which must outlive every read.
class DirHandles {
public:
    static constexpr std::size_t kMost = 16;
    DirHandles() = default;
    DirHandles(const DirHandles&) = delete;
    DirHandles& operator=(const DirHandles&) = delete;
    ~DirHandles();
    // A descriptor of the directory open as `fd` (another one, kept), or -1.
    int keep(int fd);

private:
    // Open files a kept descriptor must leave free below the limit.
    static constexpr long kHeadroom = 256;
    std::vector<int> fds_;
    long room_ = -1;  // the limit of open files, once asked; 0: keep no more
};

// Every file under `top`, in `into` after what it holds, each told to the
// hooks as above.  With `handles`, the files of the first few directories
// carry a descriptor of their directory (FoundFile::dir) kept there.  Subdirectories are walked after the files of their
// parent, in listing order; links to directories are not entered;
// directories that cannot be listed are skipped, their files dropped.  Each
// file stays put in `into` from the moment a hook is told of it: whoever
// was told may keep its address while the walk goes on.
void walk(const std::string& top, std::deque<FoundFile>& into, const WalkHooks& hooks,
          DirHandles* handles = nullptr);

}  // namespace quarnel::analysis
