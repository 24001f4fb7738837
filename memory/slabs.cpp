#include "memory/slabs.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "memory/plain.hpp"

namespace quarnel::memory {

Slab map_slab(std::size_t bytes, bool large_pages) {
    if (!large_pages || plain(Trick::slabs)) {
        void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        return {at, bytes};
    }
    // A large page's worth more than needed, so that whole pages on their
    // boundary fit inside; the rest is given back at once.
    bytes = (bytes + kLargePage - 1) / kLargePage * kLargePage;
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

void unmap_slab(const Slab& slab) noexcept { ::munmap(slab.at, slab.bytes); }

}  // namespace quarnel::memory
