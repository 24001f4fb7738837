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

}  // namespace quarnel::store
