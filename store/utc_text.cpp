#include "store/utc_text.hpp"

#include <chrono>

namespace quarnel::store {

// One per AP of a large site: the calendar types turn the count into a
// date with no time zone or locale looked at (strftime would), and the
// digits are put by hand.
void append_utc_text(std::string& out, std::int64_t ns, int digits) {
    using namespace std::chrono;
    const sys_time<nanoseconds> t{nanoseconds{ns}};
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> time{t - day};
    char buf[20];
    auto put = [&](int at, std::int64_t v, int width) {
        for (int i = at + width - 1; i >= at; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
    };
    put(0, static_cast<int>(date.year()), 4);
    put(5, static_cast<unsigned>(date.month()), 2);
    put(8, static_cast<unsigned>(date.day()), 2);
    put(11, time.hours().count(), 2);
    put(14, time.minutes().count(), 2);
    put(17, time.seconds().count(), 2);
    buf[4] = buf[7] = '-', buf[10] = 'T', buf[13] = buf[16] = ':';
    out.append(buf, sizeof buf - 1);
    if (digits > 0) {
        std::int64_t frac = time.subseconds().count();
        char f[9];
        for (int i = 8; i >= 0; --i, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
        out += '.';
        out.append(f, static_cast<std::size_t>(digits));
    }
    out += 'Z';
}

// Recorded instants are read back for their age: the text is ours, so one
// exact form is taken and anything else refused rather than guessed at.
std::optional<std::int64_t> utc_text_ns(std::string_view s) {
    using namespace std::chrono;
    auto num = [&](std::size_t at, std::size_t n, int& v) {
        if (at + n > s.size()) return false;
        v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
        s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se) ||
        h > 23 || mi > 59 || se > 60)
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    std::size_t at = 19;
    std::int64_t frac = 0;
    if (s[at] == '.') {
        int digits = 0;
        for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits) {
            if (digits == 9) return std::nullopt;
            frac = frac * 10 + (s[at] - '0');
        }
        if (digits == 0) return std::nullopt;
        for (; digits < 9; ++digits) frac *= 10;
    }
    if (at + 1 != s.size() || s[at] != 'Z') return std::nullopt;
    const std::int64_t day_count = sys_days{date}.time_since_epoch().count();
    return ((day_count * 24 + h) * 60 + mi) * std::int64_t{60000000000} + se * std::int64_t{1000000000} + frac;
}

}  // namespace quarnel::store
