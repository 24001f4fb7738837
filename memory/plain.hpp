// The memory tricks that make large runs faster, and the one switch that
// turns them off.  Each trick is advice the system may ignore, so a machine
// unlike the one they were measured on runs the plain path: QUARNEL_PLAIN
// names the tricks to leave out ("heap", "slabs", "room", "spares",
// "overlap", comma-separated, or "all"), so that the plain paths can be run, and
// compared, anywhere.
#pragma once

namespace quarnel::memory {

enum class Trick {
    heap,   // the command's heap grown in large pages (large_page_heap.hpp)
    slabs,  // the records' slabs in large pages (slabs.hpp)
    room,   // address space set aside while worker threads start (address_room.hpp)
    spares, // large-page slabs kept for the next site's records (slabs.hpp)
    // Not of memory, but of the same kind: the next site's logs read while
    // a site's report is written, with several sites (command/analyse.cpp).
    overlap,
};

// Whether `trick` is turned off for this process.  QUARNEL_PLAIN is read
// once, on the first call; an unknown word in it turns nothing off.
bool plain(Trick trick) noexcept;

}  // namespace quarnel::memory
