// The store's instants as text, timed: the calendar-type conversion the
// store uses (store/utc_text.cpp, compiled in) against the days-to-civil
// arithmetic it replaced, written out here as the yardstick.  Both must give
// the same text for every instant timed.
//
//   utc_text_yardstick N   (N instants, a second and some nanoseconds apart)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/utc_text.hpp"

namespace {

// Turns nanoseconds since 1970 into UTC text and appends it to `out`, which is not cleared first.
// C++ division rounds toward zero, so a negative remainder borrows one from the next larger unit:
// -1 becomes second -1 with fraction 999999999, then day -1 with 86399 seconds, and so
// 1969-12-31T23:59:59. `digits` cuts the fraction without rounding and must not pass 9, the size
// of `f`; 0 leaves out the point too.
void by_arithmetic(std::string& out, std::int64_t ns, int digits) {
    std::int64_t secs = ns / 1000000000, frac = ns % 1000000000;
    if (frac < 0) frac += 1000000000, --secs;
    std::int64_t days = secs / 86400, rest = secs % 86400;
    if (rest < 0) rest += 86400, --days;
    // Days now count from 1 March of year 0, so a leap day falls at the end of its year, and eras
    // are 400 years of 146097 days. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and
    // mp 10: 1 January, whose year gains one, 1970.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    char buf[20];
    // Fills from the right and drops digits beyond `width`; four are enough for the year, as
    // 64-bit nanoseconds reach only from 1677 to 2262.
    auto put = [&](int at, std::int64_t v, int width) {
        for (int i = at + width - 1; i >= at; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
    };
    put(0, y, 4), put(5, m, 2), put(8, d, 2), put(11, rest / 3600, 2), put(14, rest / 60 % 60, 2), put(17, rest % 60, 2);
    buf[4] = buf[7] = '-', buf[10] = 'T', buf[13] = buf[16] = ':';
    out.append(buf, sizeof buf - 1);
    if (digits > 0) {
        char f[9];
        for (int i = 8; i >= 0; --i, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
        out += '.';
        out.append(f, static_cast<std::size_t>(digits));
    }
    out += 'Z';
}

template <class F>
double timed(F&& f, long n, std::size_t& sink) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string out;
    for (long i = 0; i < n; ++i) {
        out.clear();
        f(out, 1767225600000000000LL + i * 1000003217LL, 9);
        // Reads the last digit of the seconds, so that each text is used and the conversion cannot
        // be optimized away.
        sink += static_cast<unsigned char>(out[18]);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
    for (long i = 0; i < 200000; ++i) {
        std::string a, b;
        // Runs from -5e18 to nearly 5e18, the years 1811 to 2128, in steps of 50000 seconds and
        // 7919 ns, which vary every field. Dividing first keeps the products within 64 bits.
        const std::int64_t ns = -5000000000000000000LL / 200000 * (100000 - i) * 2 + i * 7919;
        by_arithmetic(a, ns, 9);
        quarnel::store::append_utc_text(b, ns, 9);
        if (a != b) {
            std::fprintf(stderr, "differ at %lld: %s %s\n", static_cast<long long>(ns), a.c_str(), b.c_str());
            return 1;
        }
    }
    std::size_t sink = 0;
    const double calendar = timed(quarnel::store::append_utc_text, n, sink);
    const double arithmetic = timed(by_arithmetic, n, sink);
    std::printf("%.6f %.6f %zu\n", calendar, arithmetic, sink);
    return 0;
}
