#include "report/forms.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace quarnel::report {

std::string repr_double(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    std::string_view e_text = sci.substr(e_at + 1);
    if (e_text.front() == '+') e_text.remove_prefix(1);
    std::from_chars(e_text.data(), e_text.data() + e_text.size(), exp);

    if (exp >= -4 && exp < 16) {
        int point = exp + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(point));
        }
        return out;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
    return out;
}

namespace {

// fixed_text(v, digits) by integer arithmetic, where that is
// exact; false elsewhere.  Below 2^60 / 100, v times 10 or 100 is exact in
// the x87 extended format (a 53-bit significand times one of at most seven
// bits fits its 64), and rounding that product to an integer in the default
// mode (which nothing in the process changes) rounds half to even on the
// exact binary value: the digits that std::to_chars and the interpreter's
// format(v, ".2f") give, ties such as 0.125 included.  The status table
// formats two such values per row; the general conversion stays for huge
// values and for other targets.
bool fast_fixed(double v, int digits, char (&room)[kFixedRoom], std::string_view& text) {
#if LDBL_MANT_DIG >= 64
    constexpr double kLimit = 0x1p60 / 100;
    const double a = std::fabs(v);
    if ((digits != 1 && digits != 2) || !(a < kLimit)) return false;  // NaN too
    const long double scale = digits == 1 ? 10.0L : 100.0L;
    // llrint: the x87 store in the current rounding mode, with no change of
    // the control word that a cast (truncation) or nearbyint would need.
    auto n = static_cast<std::uint64_t>(std::llrint(static_cast<long double>(a) * scale));
    char* const end = room + 32;
    char* p = end;
    for (int d = 0; d < digits; ++d) {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    *--p = '.';
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    if (std::signbit(v)) *--p = '-';
    text = std::string_view(p, static_cast<std::size_t>(end - p));
    return true;
#else
    (void)v, (void)digits, (void)room, (void)text;
    return false;
#endif
}

// Whether text is all ASCII, by a few loads that may overlap: the cells are
// short, and nearly always ASCII.
bool plain_ascii(std::string_view s) noexcept {
    constexpr std::uint64_t kHigh8 = 0x8080808080808080ULL;
    constexpr std::uint32_t kHigh4 = 0x80808080U;
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n >= 8) {
        std::uint64_t any = 0, w;
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&w, p + i, 8);
            any |= w;
        }
        std::memcpy(&w, p + n - 8, 8);
        return ((any | w) & kHigh8) == 0;
    }
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return ((a | b) & kHigh4) == 0;
    }
    if (n == 0) return true;
    return ((static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) |
             static_cast<unsigned char>(p[n - 1])) & 0x80) == 0;
}

// Code points of text as text::code_points counts them: every byte that is
// no UTF-8 continuation byte, which in ASCII text is every byte.
std::size_t cell_width(std::string_view s) noexcept {
    if (plain_ascii(s)) return s.size();
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string_view fixed_text(double v, int digits, char (&room)[kFixedRoom]) {
    std::string_view text;
    if (fast_fixed(v, digits, room, text)) return text;
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    auto res = std::to_chars(room, room + sizeof room, v, std::chars_format::fixed, digits);
    return std::string_view(room, static_cast<std::size_t>(res.ptr - room));
}

void append_fixed(std::string& out, double v, int digits) {
    char room[kFixedRoom];
    out += fixed_text(v, digits, room);
}

void append_cell(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    std::size_t n = cell_width(text);
    if (n < width) out.append(width - n, ' ');
}

bool append_cells(std::string& out, std::span<const std::string_view> cells, std::size_t width) {
    bool ascii = true;
    if (cells.size() > kMaxCells) {
        for (std::string_view c : cells) {
            ascii = ascii && plain_ascii(c);
            append_cell(out, c, width);
        }
        return ascii;
    }
    // The row's size first, then one growth of out, blank, with each text
    // copied to the start of its cell.
    std::size_t bytes[kMaxCells];
    std::size_t total = 0;
    for (std::size_t k = 0; k < cells.size(); ++k) {
        std::size_t n = cells[k].size();
        if (!plain_ascii(cells[k])) {
            ascii = false;
            n = cell_width(cells[k]);
        }
        bytes[k] = cells[k].size() + (n < width ? width - n : 0);
        total += bytes[k];
    }
    const std::size_t at = out.size();
    out.resize(at + total, ' ');
    char* p = out.data() + at;
    for (std::size_t k = 0; k < cells.size(); ++k) {
        if (!cells[k].empty()) std::memcpy(p, cells[k].data(), cells[k].size());
        p += bytes[k];
    }
    return ascii;
}

}  // namespace quarnel::report
