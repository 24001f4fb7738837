#include "memory/large_page_heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "memory/plain.hpp"
#include "memory/slabs.hpp"

namespace quarnel::memory {

void grow_heap_in_large_pages() noexcept {
    if (plain(Trick::heap)) return;
    constexpr std::size_t kStretch = std::size_t{32} << 20;
    // Past the stretch, each heap (the workers' too) grows a large page's
    // worth at a time rather than the allocator's 128 KiB: fewer growths,
    // each of which holds up every thread's page faults while it is made.
    constexpr int kPadAfter = 2 << 20;
    struct rlimit space {};
    if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) return;
    mallopt(M_TOP_PAD, static_cast<int>(kStretch));
    // Blocks below the smallest mapping threshold come from the heap: the
    // first that does not fit what the heap holds grows it by the stretch.
    constexpr std::size_t kBlock = std::size_t{96} << 10;
    void* blocks[4] = {};
    const char* before = static_cast<const char*>(sbrk(0));
    const char* top = before;
    for (void*& b : blocks) {
        b = std::malloc(kBlock);
        if (b) static_cast<volatile char*>(b)[0] = 0;  // kept, not optimised away
        top = static_cast<const char*>(sbrk(0));
        if (top != before) break;
    }
    for (void* b : blocks) std::free(b);
    mallopt(M_TOP_PAD, kPadAfter);
    if (top == before || top == reinterpret_cast<const char*>(-1)) return;
    const auto end = reinterpret_cast<std::uintptr_t>(top);
    const std::uintptr_t from = (end - kStretch + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
    // Advice only: where the system has no such pages, or says no, the heap
    // is as it was.
    if (from < end) madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
}

}  // namespace quarnel::memory
