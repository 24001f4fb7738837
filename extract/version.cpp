// Software image versions, judged against the table of safe releases.
#include "extract/extractors.hpp"
#include "extract/reader.hpp"
#include "extract/text.hpp"

namespace quarnel::extract {

namespace {

constexpr auto npos = std::string_view::npos;

enum class Image { running, backup };

struct Version {
    std::string_view a, b, c, d;
    std::int64_t c_i, d_i;
};

// Safe releases of the 17 line, rows 1 to 9.  Row 1 compares `c` by value,
// the others compare `b` and `c` as text and bound `d` from below.
bool safe_by_common_rows(const Version& v) {
    if (!text::same(v.a, "17")) return false;
    struct Row {
        std::string_view b, c;
        std::int64_t d_min;
    };
    static constexpr Row kRows[] = {
        {"12", "4", 213}, {"12", "5", 209}, {"12", "6", 201}, {"15", "3", 212}, {"15", "4", 206},
        {"15", "5", INT64_MIN}, {"18", "1", 203}, {"18", "2", 201},
    };
    if (text::same(v.b, "12") && v.c_i <= 3) return true;
    for (const Row& r : kRows)
        if (text::same(v.b, r.b) && text::same(v.c, r.c) && v.d_i >= r.d_min) return true;
    return false;
}

// Splits at "." keeping empty pieces; the first four are the components.
// One walk over the few bytes of a version, rather than a search per dot.
bool split_version(std::string_view image, Version& v) {
    std::string_view* const parts[4] = {&v.a, &v.b, &v.c, &v.d};
    const char* p = image.data();
    std::size_t start = 0, k = 0;
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (p[i] != '.') continue;
        *parts[k] = std::string_view(p + start, i - start);
        start = i + 1;
        if (++k == 4) return true;  // the fourth ends at the fourth dot
    }
    if (k < 3) return false;
    v.d = std::string_view(p + start, image.size() - start);
    return true;
}

ImageCheck check(std::string_view text, std::size_t pos, Image which, std::size_t* at) {
    detail::mark(at, pos);
    if (pos == npos) return {};
    std::string_view line = line_at(text, pos);
    // Everything after the line's first colon, which is the label's own only
    // when nothing with a colon stands before the label.
    std::string_view image = text::strip(line.substr(line.find(':') + 1));
    if (image.empty()) return {};

    ImageCheck result{std::string(image), std::nullopt};
    Version v;
    if (!split_version(image, v)) return result;
    // `c` and `d` are read before any row is tried, whatever `a` holds.
    auto c_i = text::parse_int(v.c);
    if (!c_i) return result;
    auto d_i = text::parse_int(v.d);
    if (!d_i) return result;
    v.c_i = c_i->clamped;
    v.d_i = d_i->clamped;

    bool safe = safe_by_common_rows(v);
    if (!safe && text::same(v.a, "17")) {
        if (which == Image::running) {
            // Every running image of the 17 line up to 17.9 is safe; `b` is
            // read as a number only here.
            auto b_i = text::parse_int(v.b);
            if (!b_i) return result;
            safe = b_i->clamped <= 9;
        } else {
            safe = text::same(v.b, "9") && text::same(v.c, "7");
        }
    }
    result.buggy = !safe;
    return result;
}

}  // namespace

ImageCheck primary_version_check(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    return check(text, markers.first(text, Marker::running_image), Image::running, at);
}

ImageCheck backup_version_check(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    return check(text, markers.first(text, Marker::backup_image), Image::backup, at);
}

}  // namespace quarnel::extract
