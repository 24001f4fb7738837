// A log directory listed before its analysis begins, on a thread of its own,
// while the analysis before it still runs: a command that analyses many
// sites in turn then finds each site's logs known the moment its turn
// comes, and its readers start on all of them at once, instead of waiting
// for the listing to meet them while the site before has gone quiet.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "analysis/fleet.hpp"
#include "analysis/walk.hpp"
#include "threads/standing_crew.hpp"

namespace quarnel::analysis {

// What the walk of one directory told, kept to be told again, in its order,
// on the thread that analyses it (see collect).
struct Listing {
    std::string top;
    std::deque<FoundFile> files;
    std::unique_ptr<DirHandles> dirs = std::make_unique<DirHandles>();
    // In the walk's order: a file found (its index in `files`), or a
    // directory below the top that could not be listed (`dir`, `err`).
    struct Event {
        std::size_t found;  // kUnlisted for a directory not listed
        std::string dir;
        int err = 0;
    };
    static constexpr std::size_t kUnlisted = static_cast<std::size_t>(-1);
    std::vector<Event> events;
    // What ended the walk early, after its events, or null.
    std::exception_ptr error;
};

class ListingAhead {
public:
    ListingAhead() = default;
    ListingAhead(const ListingAhead&) = delete;
    ListingAhead& operator=(const ListingAhead&) = delete;
    // Waits for a listing still under way.
    ~ListingAhead() { thread_.finish(); }

    // Begins listing `dir`; the listing before must have been taken.  On
    // a system that lets no thread start, nothing is listed ahead.  Once
    // listed, `done_with` is let go there too: the product of a site
    // already reported, whose freeing, a string at a time, would otherwise
    // hold up the site after it (null for none).
    void list(const std::string& dir, std::shared_ptr<void> done_with = nullptr);
    // The listing of `dir` begun last, once whole; null when none was
    // begun for it (the analysis then walks the directory itself).
    std::unique_ptr<Listing> take(const std::string& dir);

private:
    std::unique_ptr<Listing> pending_;
    bool under_way_ = false;
    threads::StandingCrew thread_;
};

}  // namespace quarnel::analysis
