// Storage that outlives the threads which fill it: one mapping of its own,
// untouched when made, so that its pages are faulted in by whichever thread
// first builds something there, and no thread's heap grows for it.
#pragma once

#include <cstddef>

namespace quarnel::memory {

struct Slab {
    void* at = nullptr;
    std::size_t bytes = 0;
};

inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// At least `bytes`, readable and writable; std::bad_alloc when the system
// has none.  With `large_pages` it is whole large pages on their boundary,
// marked for the system to back them so: a large site's records then fault
// in once every few thousand instead of every few.  Advice only; plain
// (QUARNEL_PLAIN=slabs, or a system that says no), an ordinary mapping.
Slab map_slab(std::size_t bytes, bool large_pages);
void unmap_slab(const Slab& slab) noexcept;

// From now on, large-page slabs given back are kept, up to `bytes` of them
// in all, and handed out again by map_slab for the same size; past that
// they are unmapped as before (0, the default, keeps none).  A command that
// analyses many sites in turn maps and unmaps a site's slabs once a site:
// each fresh large page is zeroed on its first fault while the readers
// wait on it, and each unmapping interrupts every core the readers run on.
// A kept slab was already faulted in, and its old contents are never read:
// records are built in place.  Plain (QUARNEL_PLAIN=spares): none is kept.
void keep_spare_slabs(std::size_t bytes) noexcept;

}  // namespace quarnel::memory
