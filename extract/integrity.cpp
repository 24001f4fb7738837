// The image integrity listing.
#include <array>

#include "extract/extractors.hpp"
#include "extract/reader.hpp"
#include "extract/text.hpp"

namespace quarnel::extract {

namespace {
constexpr auto npos = std::string_view::npos;
constexpr std::size_t kWindowLines = 50;
constexpr std::size_t kStatuses = 6;
}  // namespace

std::optional<bool> image_integrity_failed(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    std::size_t pos = markers.first(text, Marker::integrity);
    detail::mark(at, pos);
    if (pos == npos) return std::nullopt;
    std::string_view line = line_at(text, pos);
    std::size_t begin = static_cast<std::size_t>(line.data() - text.data());

    std::array<std::string_view, kStatuses> statuses;
    std::size_t count = 0;
    // The window is the marker line and the 49 after it; blank lines use up
    // places although they give nothing.
    for (std::size_t i = 0; i < kWindowLines && begin < text.size() && count < kStatuses; ++i) {
        line = line_from(text, begin);
        begin += line.size();
        std::string_view s = text::strip(line);
        if (s.find("part.bin") == npos && s.find("ramfs_data_korvane") == npos && s.find("ovra.tar.gz") == npos)
            continue;
        // The status is the first word between the first and second colon; a
        // line without a colon or without a word there is passed over.
        std::size_t c1 = s.find(':');
        if (c1 == npos) continue;
        std::size_t c2 = s.find(':', c1 + 1);
        std::string_view piece = s.substr(c1 + 1, c2 == npos ? npos : c2 - c1 - 1);
        auto word = text::nth_word(piece, 0);
        if (!word) continue;
        statuses[count++] = *word;
    }
    if (count < kStatuses) return std::nullopt;
    for (std::string_view st : statuses)
        if (st != "Good") return true;
    return false;
}

}  // namespace quarnel::extract
