// How the marker scan finds the places worth a full look: by classes of
// byte pairs, looked up 32 places at a time.  The tables here are plain
// data; the vector looks built from them are in marker_looks.hpp, shared by
// the scan itself (markers.cpp) and by the decoder, which runs the same
// look over the text as it decodes it, in the one pass over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extract/markers.hpp"

namespace quarnel::extract::probe {

// Each marker is looked for by two adjacent bytes of it that are rare in
// the padding of a log (other CLI output, syslog tails, tables, addresses),
// at a known offset in the marker.  The pairs fall into eight classes, one
// bit each, so that one shuffle per byte classifies 32 places at a time; a
// class may hold more than one pair, and any place it flags is checked in
// full.  The pairs are also chosen so that no two of them open with bytes
// of one low nibble (checked below): the reader can then look for any set
// of them exactly, by the one pair each byte's low nibble names (marker_looks.hpp),
// with no place flagged for a mere nibble likeness.
// None is among the letter pairs most common in words, holds a digit or a
// blank, or is made of two hexadecimal digits (addresses stand on most
// lines).
struct Probe {
    std::uint8_t offset;  // of the pair in the marker
    std::uint8_t cls;     // its class bit
};

inline constexpr Probe kProbes[kMarkerCount] = {
    {0, 0},   // "<r"un
    {11, 1},  // Korvane AP "So"ftware: "Ko" would share K's low nibble with the k of "ku"
    {0, 2},   // "p="'
    {1, 3},   // G"OT" IP[
    {9, 4},   // cnssdaemo"n."log: "ae" would stand in every other MAC address
    {3, 5},   // AP "Ru"nning
    {3, 5},   // Bac"ku"p
    {2, 3},   // BO"OT" path-list, the pair of GOT IP[
    {14, 6},  // show image int"eg"rity
    {8, 7},   // /dev/ubi"vo"l/part2: "l/" would share l's low nibble with the < of "<r"
    {8, 7},   // /dev/ubi"vo"l/part1
};

// The most bytes of a marker after its pair's first byte: a place closer
// than that to the end of a text that is still growing waits for more.
inline constexpr std::size_t kTail = [] {
    std::size_t most = 0;
    for (std::size_t m = 0; m < kMarkerCount; ++m) {
        std::size_t t = kMarkerText[m].size() - kProbes[m].offset;
        if (t > most) most = t;
    }
    return most;
}();

static_assert([] {
    for (std::size_t m = 0; m < kMarkerCount; ++m)
        if (kProbes[m].offset + 2u > kMarkerText[m].size() || kProbes[m].cls > 7 ||
            kProbes[m].offset > MarkerScan::kReach)
            return false;
    return true;
}());

// Byte tables: the classes whose pairs start (first) or end (second) with a
// byte, exact; and the same by low and high nibble, a superset that the
// vector shuffles can look up.
struct Tables {
    std::uint8_t first[256]{}, second[256]{};
    alignas(32) std::uint8_t lo1[32]{}, hi1[32]{}, lo2[32]{}, hi2[32]{};
    std::uint8_t marker_class[kMarkerCount]{};
    constexpr Tables() {
        for (std::size_t m = 0; m < kMarkerCount; ++m) {
            auto a = static_cast<unsigned char>(kMarkerText[m][kProbes[m].offset]);
            auto b = static_cast<unsigned char>(kMarkerText[m][kProbes[m].offset + 1]);
            auto bit = static_cast<std::uint8_t>(1u << kProbes[m].cls);
            marker_class[m] = bit;
            first[a] |= bit;
            second[b] |= bit;
            for (int lane = 0; lane < 32; lane += 16) {
                lo1[lane + (a & 15)] |= bit;
                hi1[lane + (a >> 4)] |= bit;
                lo2[lane + (b & 15)] |= bit;
                hi2[lane + (b >> 4)] |= bit;
            }
        }
    }
};
inline constexpr Tables kTables;

// The distinct byte pairs of the markers (at most kMarkerCount), each
// marker's among them and the markers of each (a bit per marker); once the
// pairs are in, the pair a byte may open by its low nibble (kNoPair for
// none), which is one pair at most (checked below).
struct PairTables {
    static constexpr std::uint8_t kNoPair = 0xFF;
    unsigned char pair[kMarkerCount][2]{};
    std::uint8_t of_marker[kMarkerCount]{};
    std::uint16_t markers[kMarkerCount]{};
    std::uint8_t by_nibble[16]{};
    std::size_t count = 0;
    constexpr PairTables() {
        for (std::size_t m = 0; m < kMarkerCount; ++m) {
            const auto a = static_cast<unsigned char>(kMarkerText[m][kProbes[m].offset]);
            const auto b = static_cast<unsigned char>(kMarkerText[m][kProbes[m].offset + 1]);
            std::size_t i = 0;
            while (i < count && !(pair[i][0] == a && pair[i][1] == b)) ++i;
            if (i == count) {
                pair[count][0] = a;
                pair[count][1] = b;
                ++count;
            }
            of_marker[m] = static_cast<std::uint8_t>(i);
            markers[i] = static_cast<std::uint16_t>(markers[i] | (1u << m));
        }
        for (auto& x : by_nibble) x = kNoPair;
        for (std::size_t i = 0; i < count; ++i) by_nibble[pair[i][0] & 15u] = static_cast<std::uint8_t>(i);
    }
};
inline constexpr PairTables kPairs;

// For a look at a set of pairs by the low nibble of their first bytes
// (marker_looks.hpp): no two of the pairs open with bytes of one low nibble
// (checked below), so a byte's low nibble names the one pair it may open,
// whose two bytes are then all a place is compared with.  `none`: for each
// low nibble, a byte no place matches (its top bit set: a byte below 0x80
// differs from it, and the shuffle gives 0 for one from 0x80 up).
struct ExactParts {
    alignas(16) unsigned char none[16]{};
    constexpr ExactParts() {
        for (unsigned x = 0; x < 16; ++x) none[x] = static_cast<unsigned char>(0x80u | x);
    }
};
inline constexpr ExactParts kExact;

static_assert([] {
    for (std::size_t i = 0; i < kPairs.count; ++i)
        for (std::size_t j = i + 1; j < kPairs.count; ++j)
            if ((kPairs.pair[i][0] & 15u) == (kPairs.pair[j][0] & 15u)) return false;
    return true;
}());


}  // namespace quarnel::extract::probe
