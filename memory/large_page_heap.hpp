// The process heap grown a long stretch at a time, its first stretch in
// large pages.  For a process that runs one large analysis and exits (the
// command): it changes how the allocator grows every thread's heap, which a
// host process would not want done to it.
#pragma once

namespace quarnel::memory {

// A site of many small logs makes its records, names and report lines in a
// few tens of MB of fresh heap; in pages of 4 KiB that is a page fault every
// few APs, taken on the very threads the run waits for.  Grown this way, it
// costs a few dozen.  Nothing is touched here, so the resident size still
// grows only as the memory is used.  Left as it is where the address space
// is bounded (the stretch would count against the bound whether used or
// not), where the allocator does not grow by sbrk, and when plain
// (QUARNEL_PLAIN=heap).
void grow_heap_in_large_pages() noexcept;

}  // namespace quarnel::memory
