// Rendering a large site's report on several threads: the text of each AP's
// line depends on that AP alone, so a run with jobs to spare makes the lines
// of a site of ten thousand APs in parts, side by side, and then writes them
// in their order, exactly as one thread would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extract/reader.hpp"
#include "extract/system.hpp"

namespace quarnel::report {

// Fewer items than this per part are not worth a thread.
inline constexpr std::size_t kItemsPerPart = 256;

// Runs part(k, begin, end) for the k-th of consecutive ranges that cover
// [0, n) (parts_for(n, threads) of them), on up to
// `threads` threads, the calling one among them.  A thread that cannot be
// started leaves its range to the calling thread.  The first range's error,
// in range order, is rethrown once every range is done.
inline std::size_t parts_for(std::size_t n, unsigned threads) {
    return std::clamp<std::size_t>(n / kItemsPerPart, 1, std::max(1u, threads));
}
template <class Part>
void in_parts(std::size_t n, unsigned threads, Part&& part) {
    const std::size_t parts = parts_for(n, threads);
    if (parts == 1) return part(std::size_t{0}, std::size_t{0}, n);
    std::vector<std::exception_ptr> errors(parts);
    auto range = [&](std::size_t k) {
        try {
            part(k, n * k / parts, n * (k + 1) / parts);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    std::vector<std::size_t> left;  // ranges no thread could take
    {
        // The host's signals stay with the calling thread.
        sys::SignalsHeldBack held;
        helpers.reserve(parts - 1);
        for (std::size_t k = 1; k < parts; ++k) {
            try {
                helpers.emplace_back(range, k);
            } catch (...) {
                left.push_back(k);
            }
        }
    }
    range(0);
    for (std::size_t k : left) range(k);
    for (std::thread& t : helpers) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// Lines made in parts: each part's text, and where its lines end.  When
// checked, a part stops at its first line that is no valid UTF-8 (`bad`):
// the file is to get every line before it and then fail on it, as it would
// when written line by line.
struct Lines {
    struct Part {
        std::size_t first = 0;          // the part's first line
        std::string text;
        std::vector<std::size_t> ends;  // one past each line's last byte
        bool bad = false;               // the last line is not valid UTF-8
    };
    std::vector<Part> parts;

    // line(i, out) appends line i, its line feed included, to out.
    template <class Line>
    static Lines of(std::size_t n, unsigned threads, bool checked, Line&& line) {
        Lines out;
        out.parts.resize(parts_for(n, threads));
        in_parts(n, threads, [&](std::size_t k, std::size_t begin, std::size_t end) {
            Part& p = out.parts[k];
            p.first = begin;
            p.ends.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t from = p.text.size();
                line(i, p.text);
                p.ends.push_back(p.text.size());
                if (checked && extract::invalid_utf8_at(std::string_view(p.text).substr(from)) != std::string_view::npos) {
                    p.bad = true;
                    break;
                }
            }
        });
        return out;
    }

    // Hands lines [from, to) to write(text, bad) in order, a part's run of
    // them at once; a bad line goes alone, last (a checked write of it
    // fails, and nothing after it is asked for).
    template <class Write>
    void each(std::size_t from, std::size_t to, Write&& write) const {
        for (const Part& p : parts) {
            const std::size_t made_end = p.first + p.ends.size();
            const std::size_t a = std::max(from, p.first), b = std::min(to, made_end);
            if (a >= b) continue;
            auto at = [&](std::size_t line) { return line == p.first ? std::size_t{0} : p.ends[line - p.first - 1]; };
            const bool ends_bad = p.bad && b == made_end;
            const std::size_t good_end = ends_bad ? b - 1 : b;
            if (good_end > a) write(std::string_view(p.text).substr(at(a), at(good_end) - at(a)), false);
            if (ends_bad) return write(std::string_view(p.text).substr(at(b - 1), at(b) - at(b - 1)), true);
        }
    }
};

}  // namespace quarnel::report
