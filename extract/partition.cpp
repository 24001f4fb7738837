// Boot partition and the free flash space of the two image partitions.
#include <locale.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sys/errors.hpp"
#include "extract/extractors.hpp"
#include "extract/reader.hpp"
#include "extract/text.hpp"

namespace quarnel::extract {

namespace {

constexpr auto npos = std::string_view::npos;

// The interpreter's float() on a run of digits and full stops.
double parse_decimal(std::string_view run) {
    std::size_t dots = 0, digits = 0;
    for (char ch : run) (ch == '.' ? dots : digits) += 1;
    if (dots > 1 || digits == 0)
        throw ValueError("could not convert string to float: '" + std::string(run) + "'");
    // A number whose digits, the full stop left out, make an integer below
    // 2^53, with at most 22 digits after the stop, is that integer divided by
    // a power of ten: both are exact doubles, so the one division rounds
    // correctly, as the full conversion below does.  Free-space figures are
    // such numbers.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    std::uint64_t m = 0;
    std::size_t after = 0;
    bool dot = false, exact = true;
    for (char ch : run) {
        if (ch == '.') {
            dot = true;
            continue;
        }
        m = m * 10 + static_cast<std::uint64_t>(ch - '0');
        after += dot;
        if (m >= kExact / 10 || after > 22) {
            exact = false;
            break;
        }
    }
    if (exact) return static_cast<double>(m) / kPow10[after];
    double value = 0.0;
    auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
    if (ec == std::errc() && end == run.data() + run.size()) return value;
    // Out of range: the interpreter gives inf on overflow and the correctly
    // rounded (sub)normal or zero on underflow, as strtod does.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string copy(run);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

Reading<double> free_space(std::string_view text, std::size_t pos, std::size_t* at) {
    detail::mark(at, pos);
    if (pos == npos) return std::nullopt;
    auto field = text::nth_word(line_at(text, pos), 3);
    if (!field) return std::nullopt;
    // ([0-9.]+)\s*([gmk]?) at the start of the lower-cased field.  A field
    // holds no white space, and no character lower-cases to a digit or a full
    // stop, so only the unit letter right after the number needs folding:
    // G, M, K and the Kelvin sign K (U+212A) fold to g, m, k.
    std::string_view f = *field;
    std::size_t n = 0;
    while (n < f.size() && ((f[n] >= '0' && f[n] <= '9') || f[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    double mb = parse_decimal(f.substr(0, n));
    std::string_view rest = f.substr(n);
    char unit = rest.empty() ? '\0' : rest[0];
    if (rest.substr(0, 3) == "\xE2\x84\xAA") unit = 'k';
    if (unit == 'g' || unit == 'G') mb *= 1024;
    else if (unit == 'k' || unit == 'K') mb /= 1024;
    return std::pair{mb, mb < kLowFlashMb};
}

}  // namespace

Reading<std::string> current_boot_partition(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    std::size_t pos = markers.first(text, Marker::boot_list);
    detail::mark(at, pos);
    if (pos == npos) return std::nullopt;
    std::string_view line = line_at(text, pos);
    std::string_view part = text::strip(line.substr(line.find(':') + 1));
    return std::pair{std::string(part), text::same(part, "part1")};
}

Reading<double> part1_mem_available_mb(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    return free_space(text, markers.first(text, Marker::part1), at);
}

Reading<double> part2_mem_available_mb(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    return free_space(text, markers.first(text, Marker::part2), at);
}

}  // namespace quarnel::extract
