#include "analysis/walk.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "sys/errors.hpp"
#include "sys/system.hpp"

namespace quarnel::analysis {

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out += dir;
    if (!dir.empty() && dir.back() != '/') out += '/';
    out += name;
    return out;
}

std::string absolute_path(std::string_view path) {
    std::string joined;
    if (path.empty() || path.front() != '/') {
        std::string cwd;
        if (sys::getcwd(cwd) != 0) throw OsError(errno, std::string());
        joined = join_path(cwd, path);
    } else {
        joined = path;
    }
    std::size_t lead = 0;
    while (lead < joined.size() && joined[lead] == '/') ++lead;
    std::vector<std::string_view> parts;
    std::string_view rest(joined);
    rest.remove_prefix(lead);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view comp = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(comp);
    }
    std::string out(lead == 2 ? "//" : "/");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

bool path_exists(const std::string& path) {
    if (sys::has_nul(path)) return false;
    struct stat st {};
    return sys::stat(path, st) == 0;
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const noexcept { sys::closedir(d); }
};

bool is_dir_entry(const std::string& dir, const dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    std::string p = join_path(dir, e->d_name);
    return sys::stat(p, st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const std::string& path) {
    struct stat st {};
    return sys::lstat(path, st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

DirHandles::~DirHandles() {
    for (int fd : fds_) sys::close(fd);
}

int DirHandles::keep(int fd) {
    if (fds_.size() >= kMost || room_ == 0) return -1;
    if (room_ < 0) {
        struct rlimit limit {};
        room_ = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                    ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1L << 30))
                    : 1L << 30;
    }
    const int kept = sys::dup(fd);
    if (kept < 0) return -1;
    // Descriptors come lowest first, so a number far below the limit
    // leaves the logs' own opens all the room they had.
    if (kept + kHeadroom > room_) {
        sys::close(kept);
        room_ = 0;  // no more tries
        return -1;
    }
    fds_.push_back(kept);
    return kept;
}

void walk(const std::string& top, std::deque<FoundFile>& found, const WalkHooks& hooks, DirHandles* handles) {
    if (sys::has_nul(top)) throw ValueError("scandir: embedded null character in path");
    // An explicit stack instead of recursion: a tree of any depth is walked
    // without exhausting the machine stack.  Subdirectories go on in reverse
    // so that they come off in listing order.
    struct Pending {
        std::string dir;
        bool below_top;
    };
    std::vector<Pending> pending{{top, false}};
    std::vector<std::string> subdirs;
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        const std::string& dir = next.dir;
        std::size_t first_new = found.size();
        subdirs.clear();
        bool failed = false;
        bool skipped = false;  // a link to a directory: listed, never entered
        int listing_error = 0;
        {
            // One directory's listing, its entries' types included, is made
            // outside the host; each file goes to `listing` as it is met,
            // and to `found` once the listing is whole.
            sys::Blocking outside;
            // Links to directories are listed as subdirectories but never
            // entered; the test is made when the walk gets there, like the
            // listing itself.
            if (next.below_top && is_link(dir)) {
                skipped = true;
            } else if (std::unique_ptr<DIR, DirCloser> d(sys::opendir(dir)); !d) {
                failed = true;
                listing_error = errno;
            } else {
                // Kept at the directory's first file, if any.
                constexpr int kNotYet = -2;
                int dir_fd = handles ? kNotYet : -1;
                for (;;) {
                    dirent* e = sys::readdir(d.get());
                    if (!e) {
                        failed = errno != 0;
                        listing_error = errno;
                        break;
                    }
                    std::string_view name(e->d_name);
                    if (name == "." || name == "..") continue;
                    if (is_dir_entry(dir, e)) {
                        subdirs.emplace_back(name);
                        continue;
                    }
                    if (dir_fd == kNotYet) dir_fd = handles->keep(dirfd(d.get()));
                    found.push_back({std::string(name), join_path(dir, name), -1, -1, e->d_type == DT_REG, dir_fd});
                    if (hooks.listing) hooks.listing(found.back());
                }
                if (!failed && hooks.listing_done) hooks.listing_done();
            }
        }
        if (skipped) continue;
        // A directory whose listing breaks off counts as unlistable as a
        // whole.  The log directory itself is the caller's to judge; below
        // it, a directory that cannot be listed loses its logs, and says so.
        if (failed) {
            if (hooks.withdrawn && found.size() > first_new) hooks.withdrawn(first_new);
            found.resize(first_new);
            if (next.below_top && hooks.unlisted) hooks.unlisted(dir, listing_error);
            continue;
        }
        if (hooks.found)
            for (std::size_t i = first_new; i < found.size(); ++i) hooks.found(found[i]);
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back({join_path(dir, *it), true});
    }
}

}  // namespace quarnel::analysis
