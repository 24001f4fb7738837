#include "memory/slabs.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "memory/plain.hpp"

namespace quarnel::memory {

namespace {

// The slabs kept for reuse.  Slabs are given back on whichever thread lets
// a fleet go (a site's product is let go beside the next listing), and
// taken on the thread that hands logs to the readers: behind one lock.
struct Spares {
    std::mutex mutex;
    std::vector<Slab> slabs;
    std::size_t held = 0;   // bytes in `slabs`
    std::size_t limit = 0;  // the most bytes kept
};

// Never destroyed: a fleet let go as the process ends still finds it.
Spares& spares() {
    static Spares* const s = new Spares;
    return *s;
}

bool take_spare(std::size_t bytes, Slab& out) noexcept {
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    for (std::size_t i = s.slabs.size(); i-- > 0;) {
        if (s.slabs[i].bytes != bytes) continue;
        out = s.slabs[i];
        s.slabs[i] = s.slabs.back();
        s.slabs.pop_back();
        s.held -= bytes;
        return true;
    }
    return false;
}

bool keep_spare(const Slab& slab) noexcept {
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    if (s.held + slab.bytes > s.limit || s.slabs.size() == s.slabs.capacity()) return false;
    s.slabs.push_back(slab);  // within the capacity reserved: no allocation
    s.held += slab.bytes;
    return true;
}

bool large_page_slab(const Slab& slab) {
    return slab.bytes % kLargePage == 0 && reinterpret_cast<std::uintptr_t>(slab.at) % kLargePage == 0;
}

}  // namespace

void keep_spare_slabs(std::size_t bytes) noexcept {
    if (plain(Trick::spares) || plain(Trick::slabs)) return;
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    // Room for every slab the limit allows, reserved now, so that giving
    // one back (in a destructor) never allocates.
    try {
        s.slabs.reserve(bytes / kLargePage);
    } catch (...) {
        return;
    }
    s.limit = bytes;
}

Slab map_slab(std::size_t bytes, bool large_pages) {
    if (!large_pages || plain(Trick::slabs)) {
        void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        return {at, bytes};
    }
    // A large page's worth more than needed, so that whole pages on their
    // boundary fit inside; the rest is given back at once.
    bytes = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    if (Slab kept; take_spare(bytes, kept)) return kept;
    void* got = ::mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) throw std::bad_alloc();
    auto* low = static_cast<char*>(got);
    const auto start = reinterpret_cast<std::uintptr_t>(low);
    char* at = low + ((kLargePage - start % kLargePage) % kLargePage);
    if (at != low) ::munmap(low, static_cast<std::size_t>(at - low));
    if (std::size_t tail = kLargePage - static_cast<std::size_t>(at - low); tail != 0) ::munmap(at + bytes, tail);
    ::madvise(at, bytes, MADV_HUGEPAGE);
    return {at, bytes};
}

void unmap_slab(const Slab& slab) noexcept {
    if (large_page_slab(slab) && keep_spare(slab)) return;
    ::munmap(slab.at, slab.bytes);
}

}  // namespace quarnel::memory
