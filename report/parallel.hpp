// Rendering a large site's report on several threads: the text of each AP's
// line depends on that AP alone, so a run with jobs to spare makes the lines
// of a site of ten thousand APs in parts, side by side, and then writes them
// in their order, exactly as one thread would.
#pragma once

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "extract/reader.hpp"
#include "threads/thread_group.hpp"

namespace quarnel::report {

// Fewer items than this per part are not worth a thread.
inline constexpr std::size_t kItemsPerPart = 256;

// The threads that make a report's lines: the calling one and up to
// `threads - 1` helpers, started the first time there is work for them and
// kept for the rest of the report, so that its several tables cost one
// start of threads, not one each.  A helper that cannot be started leaves
// its share to the calling thread.
class Crew {
public:
    explicit Crew(unsigned threads) : wanted_(threads == 0 ? 1 : threads) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew() {
        {
            std::lock_guard lock(mutex_);
            over_ = true;
        }
        go_.notify_all();
        helpers_.join();
    }
    unsigned size() const noexcept { return wanted_; }

    // task(k) for every k in [0, n), n at most size(): task 0 on the calling
    // thread, the others on the helpers; returns once all are done.  The
    // first task's error, in task order, is rethrown then.
    template <class Task>
    void run(std::size_t n, Task&& task) {
        std::vector<std::exception_ptr> errors(n);
        auto one = [&](std::size_t k) {
            try {
                task(k);
            } catch (...) {
                errors[k] = std::current_exception();
            }
        };
        start(n);
        const std::function<void(std::size_t)> each = one;
        const std::size_t helped = std::min<std::size_t>(n == 0 ? 0 : n - 1, helpers_.started());
        {
            std::lock_guard lock(mutex_);
            task_ = &each;
            tasks_ = n;
            left_ = helped;
            ++round_;
        }
        if (helped > 0) go_.notify_all();
        if (n > 0) one(0);
        for (std::size_t k = helped + 1; k < n; ++k) one(k);
        {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return left_ == 0; });
            task_ = nullptr;
        }
        for (const std::exception_ptr& e : errors)
            if (e) std::rethrow_exception(e);
    }

private:
    void start(std::size_t n) {
        if (tried_ || n < 2) return;
        tried_ = true;
        // Fewer helpers: the calling thread does the rest.
        helpers_.start(wanted_ - 1, [this](unsigned k) { help(std::size_t{k} + 1); });
    }
    void help(std::size_t h) {
        std::size_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t)>* task;
            {
                std::unique_lock lock(mutex_);
                go_.wait(lock, [&] { return over_ || round_ != seen; });
                if (over_) return;
                seen = round_;
                if (h >= tasks_ || h > helpers_.started()) continue;
                task = task_;
            }
            (*task)(h);  // catches its own errors
            bool last;
            {
                std::lock_guard lock(mutex_);
                assert(left_ > 0 && "a round waits only for the helpers it handed a task to");
                last = --left_ == 0;
            }
            if (last) done_.notify_one();
        }
    }

    const unsigned wanted_;
    bool tried_ = false;
    threads::ThreadGroup helpers_;
    std::mutex mutex_;
    std::condition_variable go_, done_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::size_t tasks_ = 0, left_ = 0, round_ = 0;
    bool over_ = false;
};

// How many parts n items are made in.
inline std::size_t parts_for(std::size_t n, const Crew* crew) {
    return std::clamp<std::size_t>(n / kItemsPerPart, 1, crew ? crew->size() : 1);
}

// Runs part(k, begin, end) for the k-th of the parts_for(n, crew)
// consecutive ranges that cover [0, n), on the crew's threads (on the
// calling thread alone without one).  The first range's error, in range
// order, is rethrown once every range is done.
template <class Part>
void in_parts(std::size_t n, Crew* crew, Part&& part) {
    const std::size_t parts = parts_for(n, crew);
    if (parts == 1) return part(std::size_t{0}, std::size_t{0}, n);
    crew->run(parts, [&](std::size_t k) { part(k, n * k / parts, n * (k + 1) / parts); });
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

        // Appends the line that line(text) appends, its line feed included;
        // false when it is checked and is no valid UTF-8 (the part's last).
        // A line maker that returns bool says with true that its line is
        // ASCII, which needs no check: a status row knows that of its cells.
        template <class Line>
        bool add(Line&& line, bool checked) {
            const std::size_t from = text.size();
            bool ascii = false;
            if constexpr (std::is_same_v<decltype(line(text)), bool>) ascii = line(text);
            else line(text);
            ends.push_back(text.size());
            bad = checked && !ascii &&
                  extract::invalid_utf8_at(std::string_view(text).substr(from)) != std::string_view::npos;
            return !bad;
        }
    };
    std::vector<Part> parts;

    // line(i, out) appends line i, its line feed included, to out (and may
    // say that it is ASCII, as Part::add has it); lines [from, n), the first
    // `from` being made elsewhere.  With `line_bytes`, the size of a usual
    // line, each part's text gets room for its lines at once, instead of
    // being copied again and again as it grows.
    template <class Line>
    static Lines of(std::size_t n, Crew* crew, bool checked, Line&& line, std::size_t from = 0,
                    std::size_t line_bytes = 0) {
        Lines out;
        out.parts.resize(parts_for(n - from, crew));
        in_parts(n - from, crew, [&](std::size_t k, std::size_t begin, std::size_t end) {
            Part& p = out.parts[k];
            p.first = from + begin;
            p.ends.reserve(end - begin);
            if (line_bytes) p.text.reserve((end - begin) * line_bytes);
            for (std::size_t i = from + begin; i < from + end; ++i)
                if (!p.add([&](std::string& text) { return line(i, text); }, checked)) break;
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
