// The image integrity listing.
#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "extract/extractors.hpp"
#include "extract/reader.hpp"
#include "extract/text.hpp"

namespace quarnel::extract {

namespace {
constexpr auto npos = std::string_view::npos;
constexpr std::size_t kWindowLines = 50;
constexpr std::size_t kStatuses = 6;

// Whether the line names one of the listed image files.  The names hold no
// white space, so the line need not be stripped first.  Each name opens
// with a pair of bytes no other name opens with ("pa", "ra", "ov"); sixteen
// places at a time are tested for a pair, and only a pair's place is
// compared with its name.
bool names_a_listed_file(std::string_view line) {
    constexpr std::string_view kPart = "part.bin", kRamfs = "ramfs_data_korvane", kOvra = "ovra.tar.gz";
    const char* p = line.data();
    const std::size_t n = line.size();
    auto named_at = [&](std::size_t i) {
        const std::string_view rest(p + i, n - i);
        switch (p[i]) {
            case 'p': return rest.starts_with(kPart);
            case 'r': return rest.starts_with(kRamfs);
            case 'o': return rest.starts_with(kOvra);
            default: return false;
        }
    };
    if (n < kPart.size()) return false;
    std::size_t i = 0;
#if defined(__SSE2__)
    // A pair needs its second byte in the line: the last block may overlap
    // the one before it.
    if (n >= 17) {
        const __m128i p_ = _mm_set1_epi8('p'), r_ = _mm_set1_epi8('r'), o_ = _mm_set1_epi8('o');
        const __m128i a_ = _mm_set1_epi8('a'), v_ = _mm_set1_epi8('v');
        for (std::size_t at = 0;; at += 16) {
            if (at + 17 > n) at = n - 17;
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
            const __m128i ya = _mm_cmpeq_epi8(y, a_);
            const __m128i hit = _mm_or_si128(
                _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(x, p_), _mm_cmpeq_epi8(x, r_)), ya),
                _mm_and_si128(_mm_cmpeq_epi8(x, o_), _mm_cmpeq_epi8(y, v_)));
            for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0; m &= m - 1)
                if (named_at(at + static_cast<std::size_t>(__builtin_ctz(m)))) return true;
            if (at + 17 == n) break;
        }
        // The last place of all has no byte after it, and no name fits there.
        return false;
    }
#endif
    for (; i + kPart.size() <= n; ++i)
        if (named_at(i)) return true;
    return false;
}
}  // namespace

std::optional<bool> image_integrity_failed(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    std::size_t pos = markers.first(text, Marker::integrity);
    detail::mark(at, pos);
    if (pos == npos) return std::nullopt;
    std::string_view line = text::line_around(text, pos);
    std::size_t begin = static_cast<std::size_t>(line.data() - text.data());

    std::array<std::string_view, kStatuses> statuses;
    std::size_t count = 0;
    // The window is the marker line and the 49 after it; blank lines use up
    // places although they give nothing.
    for (std::size_t i = 0; i < kWindowLines && begin < text.size() && count < kStatuses; ++i) {
        line = line_from(text, begin);
        begin += line.size();
        if (!names_a_listed_file(line)) continue;
        // The status is the first word between the first and second colon
        // of the stripped line; a line without a colon or without a word
        // there is passed over.  The line itself serves as well: stripping
        // takes no colon away, and the white space it takes from the end
        // would end the word there anyway.
        std::size_t c1 = line.find(':');
        if (c1 == npos) continue;
        std::size_t c2 = line.find(':', c1 + 1);
        std::string_view piece = line.substr(c1 + 1, c2 == npos ? npos : c2 - c1 - 1);
        auto word = text::first_word(piece);
        if (!word) continue;
        statuses[count++] = *word;
    }
    if (count < kStatuses) return std::nullopt;
    for (std::string_view st : statuses)
        if (!text::same(st, "Good")) return true;
    return false;
}

}  // namespace quarnel::extract
