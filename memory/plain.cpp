#include "memory/plain.hpp"

#include <cstdlib>
#include <string_view>

namespace quarnel::memory {

namespace {

unsigned bit(Trick t) { return 1u << static_cast<unsigned>(t); }

unsigned read_switch() noexcept {
    const char* value = std::getenv("QUARNEL_PLAIN");
    if (!value) return 0;
    unsigned off = 0;
    std::string_view rest(value);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view word = rest.substr(0, comma);
        if (word == "all") off = ~0u;
        else if (word == "heap") off |= bit(Trick::heap);
        else if (word == "slabs") off |= bit(Trick::slabs);
        else if (word == "room") off |= bit(Trick::room);
        else if (word == "spares") off |= bit(Trick::spares);
        else if (word == "overlap") off |= bit(Trick::overlap);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return off;
}

}  // namespace

bool plain(Trick trick) noexcept {
    // Once, before any thread of a run asks: the first call is on the thread
    // that starts the run, and a static's start is thread-safe anyway.
    static const unsigned off = read_switch();
    return (off & bit(trick)) != 0;
}

}  // namespace quarnel::memory
