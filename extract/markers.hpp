// Where the extractors' markers first stand in a log, found in one pass.
//
// Every extractor starts with a search for its marker from the start of the
// text, and most stop at the first line that carries it.  Run one by one,
// the ten searches each walk the text up to their own marker, several file
// lengths in all for a log whose evidence is spread through it.  One scan
// finds the first place of every marker at once; each extractor then starts
// where its own search would have stopped first, and goes on from there
// with its own rules (a run header that does not open its line, a daemon
// log line without "root", an address without a closing quote), so its
// result is the one it gives alone.
//
// The scan can be fed a text that is still growing (a log read piece by
// piece): it looks at what it has not seen, leaving at the end the few bytes
// where a marker could still continue into the next piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnel::extract {

enum class Marker : std::uint8_t {
    run_header,     // "<run "
    banner,         // "Korvane AP Software"
    ip_key,         // "p='"
    got_ip,         // "GOT IP["
    cnss_log,       // "cnssdaemon.log"
    running_image,  // "AP Running Image     :"
    backup_image,   // "Backup Boot Image    :"
    boot_list,      // "BOOT path-list:"
    integrity,      // "show image integrity"
    part2,          // "/dev/ubivol/part2"
    part1,          // "/dev/ubivol/part1"
};
inline constexpr std::size_t kMarkerCount = 11;

inline constexpr std::string_view kMarkerText[kMarkerCount] = {
    "<run ",
    "Korvane AP Software",
    "p='",
    "GOT IP[",
    "cnssdaemon.log",
    "AP Running Image     :",
    "Backup Boot Image    :",
    "BOOT path-list:",
    "show image integrity",
    "/dev/ubivol/part2",
    "/dev/ubivol/part1",
};

// The first offset of each marker in a text, npos where it has none, or
// kNotLookedFor where the scan had no need to know (the extractor then
// searches itself).
struct FirstMarkers {
    static constexpr std::size_t kNotLookedFor = static_cast<std::size_t>(-2);
    std::array<std::size_t, kMarkerCount> at{};
    constexpr FirstMarkers() { at.fill(std::string_view::npos); }
    constexpr explicit FirstMarkers(std::size_t each) { at.fill(each); }
    std::size_t operator[](Marker m) const { return at[static_cast<std::size_t>(m)]; }
    // The first offset of `m` in `text`, searching when the scan did not.
    std::size_t first(std::string_view text, Marker m) const;
};

// A text that no scan has looked at: each extractor searches for itself.
inline constexpr FirstMarkers kNotScanned{FirstMarkers::kNotLookedFor};

class MarkerScan {
public:
    MarkerScan() noexcept;
    // Looks at what it has not seen of `text`, the text so far from offset
    // `base` on (unchanged where it was seen before; `base` at most
    // seen() - kReach).  With `more`, text follows, and the last bytes are
    // looked at once it has come.
    void feed(std::string_view text, std::size_t base, bool more);
    void feed(std::string_view text, bool more) { feed(text, 0, more); }
    // Where the next look starts; a marker found from there on may begin up
    // to kReach bytes before it.
    std::size_t seen() const noexcept { return seen_; }
    static constexpr std::size_t kReach = 21;
    // True once every marker needed has been found: the rest of the text
    // changes nothing.
    bool done() const noexcept { return wanted_ == 0; }
    const FirstMarkers& markers() const noexcept { return found_; }

    // For a reader that looks for the markers as it decodes, in the same
    // pass (decoder.cpp), with the same tables (marker_looks.hpp): the pair
    // classes still wanted; the full look at a place q of `text` (local; the
    // text starts at `base`, kTail bytes at least after q are in) that the
    // tables flagged, which returns the classes wanted after it; and where
    // its looking got to, every place before `at` looked at.
    std::uint8_t classes() const noexcept { return classes_; }
    // A bit per marker still wanted (bit i: Marker i).
    std::uint16_t wanted() const noexcept { return wanted_; }
    // The byte pairs the markers still wanted are looked for by: a bit per
    // pair of probe::kPairs.
    std::uint16_t wanted_pairs() const noexcept;
    std::uint8_t flagged(std::string_view text, std::size_t base, std::size_t q);
    void looked_up_to(std::size_t at) noexcept { seen_ = at; }

private:
    void found(std::string_view text, std::size_t base, Marker m, std::size_t at);
    FirstMarkers found_;
    std::uint16_t wanted_;  // a bit per marker still searched for
    std::uint8_t classes_;  // the bigram classes of those markers
    std::size_t seen_ = 0;  // bigram positions looked at: [0, seen_)
};

// One scan over a whole text.
FirstMarkers first_markers(std::string_view text);

}  // namespace quarnel::extract
