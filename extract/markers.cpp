#include "extract/markers.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <utility>

#include "extract/cpu.hpp"
#include "extract/marker_looks.hpp"
#include "extract/marker_probe.hpp"
#include "extract/reader.hpp"

namespace quarnel::extract {

namespace {

constexpr auto npos = std::string_view::npos;
using probe::kProbes;
using probe::kTables;
using probe::kTail;

constexpr std::uint16_t kAllMarkers = (1u << kMarkerCount) - 1;

// The classes of each set of markers wanted: looked up, since the scan asks
// after every marker it finds.
struct ClassTables {
    std::uint8_t of_wanted[kAllMarkers + 1]{};
    constexpr ClassTables() {
        for (std::size_t w = 0; w <= kAllMarkers; ++w)
            for (std::size_t m = 0; m < kMarkerCount; ++m)
                if ((w >> m) & 1u) of_wanted[w] = static_cast<std::uint8_t>(of_wanted[w] | kTables.marker_class[m]);
    }
};
constexpr ClassTables kClasses;

std::uint8_t classes_of(std::uint16_t wanted) { return kClasses.of_wanted[wanted]; }

// Whether marker m stands at `at` (its bytes all there): a compare of a
// size known to the compiler per marker, made inline, picked by a table.
template <std::size_t M>
bool marker_at(const char* at) {
    return std::memcmp(at, kMarkerText[M].data(), kMarkerText[M].size()) == 0;
}
template <std::size_t... M>
constexpr auto marker_tests(std::index_sequence<M...>) {
    return std::array<bool (*)(const char*), kMarkerCount>{&marker_at<M>...};
}
constexpr auto kMarkerAt = marker_tests(std::make_index_sequence<kMarkerCount>{});

using probe::kPairs;

// The distinct pairs (a bit per pair of kPairs) of each set of markers
// wanted, looked up as the classes are.
struct WantedPairs {
    std::uint16_t of[kAllMarkers + 1]{};
    constexpr WantedPairs() {
        for (std::size_t w = 0; w <= kAllMarkers; ++w)
            for (std::size_t m = 0; m < kMarkerCount; ++m)
                if ((w >> m) & 1u) of[w] = static_cast<std::uint16_t>(of[w] | (1u << kPairs.of_marker[m]));
    }
};
constexpr WantedPairs kWantedPairs;


}  // namespace

std::size_t FirstMarkers::first(std::string_view text, Marker m) const {
    std::size_t a = (*this)[m];
    return a == kNotLookedFor ? find(text, kMarkerText[static_cast<std::size_t>(m)]) : a;
}

MarkerScan::MarkerScan() noexcept : wanted_(kAllMarkers), classes_(classes_of(kAllMarkers)) {}

void MarkerScan::found(std::string_view text, std::size_t base, Marker m, std::size_t at) {
    const auto i = static_cast<std::size_t>(m);
    found_.at[i] = at;
    wanted_ = static_cast<std::uint16_t>(wanted_ & ~(1u << i));
    if (m == Marker::ip_key && (wanted_ >> static_cast<std::size_t>(Marker::got_ip)) & 1u) {
        // "GOT IP[" is read only when no ip='...' gives the address.  When
        // the first key already gives one (an "i" or "I" before it, a quote
        // after its value), the scan need not look for it any more; a quote
        // not read yet leaves the question open.
        const std::size_t local = at - base;
        std::size_t v = local + kMarkerText[i].size();
        std::size_t q = text.find('\'', v);
        bool gives = at > 0 && local > 0 && (text[local - 1] == 'i' || text[local - 1] == 'I') && q != npos && q > v;
        if (gives) {
            const auto g = static_cast<std::size_t>(Marker::got_ip);
            found_.at[g] = FirstMarkers::kNotLookedFor;
            wanted_ = static_cast<std::uint16_t>(wanted_ & ~(1u << g));
        }
    }
    classes_ = classes_of(wanted_);
}

std::uint16_t MarkerScan::wanted_pairs() const noexcept { return kWantedPairs.of[wanted_]; }

// q: a local offset in `text`, which starts at `base`.  The pair there, if
// it is one of the markers' (the one its first byte's low nibble names),
// gives the markers to compare in full: one, or two that share it.
std::uint8_t MarkerScan::flagged(std::string_view text, std::size_t base, std::size_t q) {
    const auto* u = reinterpret_cast<const unsigned char*>(text.data());
    const std::uint8_t i = kPairs.by_nibble[u[q] & 15u];
    if (i == probe::PairTables::kNoPair || kPairs.pair[i][0] != u[q] || kPairs.pair[i][1] != u[q + 1])
        return classes_;
    for (unsigned left = kPairs.markers[i] & wanted_; left != 0; left &= left - 1) {
        const auto m = static_cast<std::size_t>(__builtin_ctz(left));
        if (!((wanted_ >> m) & 1u)) continue;  // dropped by a find just before
        const std::size_t off = kProbes[m].offset;
        // A marker beginning before the text kept would have been found
        // already: the caller keeps kReach bytes before seen().
        if (q < off) continue;
        const std::size_t at = q - off;
        if (at + kMarkerText[m].size() > text.size()) continue;
        if (kMarkerAt[m](text.data() + at)) found(text, base, static_cast<Marker>(m), base + at);
    }
    return classes_;
}

void MarkerScan::feed(std::string_view text, std::size_t base, bool more) {
    if (wanted_ == 0) return;
    const std::size_t n = text.size();
    // Pair positions (local) that can be settled now: with more text to
    // come, only those whose every marker would end within the text.
    std::size_t limit;
    if (more) limit = n >= kTail ? n - kTail + 1 : 0;
    else limit = n >= 1 ? n - 1 : 0;
    // The owner keeps the text from where the scan goes on.
    assert(base <= seen_);
    std::size_t from = seen_ - base;
    if (from >= limit) return;
    auto hit = [&](std::size_t q) -> std::uint8_t { return flagged(text, base, q); };
    std::size_t q = from;
#if defined(QUARNEL_X86_KERNELS)
    // The vector loads read text[q + 1 .. q + 32]: within the text for every
    // q below limit - 31, since limit < n.
    if (use_avx2() && limit >= 32) {
        q = probe::flagged_places(text.data(), q, limit, classes_, hit);
        if (wanted_ == 0) {
            seen_ = base + n;
            return;
        }
    }
#endif
    for (; q < limit; ++q) {
        hit(q);
        if (wanted_ == 0) {
            seen_ = base + n;
            return;
        }
    }
    seen_ = base + limit;
}

FirstMarkers first_markers(std::string_view text) {
    MarkerScan scan;
    scan.feed(text, false);
    return scan.markers();
}

}  // namespace quarnel::extract
