#include "analysis/facts_stream.hpp"

#include <algorithm>
#include <cstring>

#include "sys/errors.hpp"
#include "extract/extractors.hpp"
#include "extract/text.hpp"

namespace quarnel::analysis {

namespace {

constexpr auto npos = std::string_view::npos;
using extract::FirstMarkers;
using extract::Marker;

constexpr std::string_view kRunHeader = "<run ";
constexpr std::string_view kCnssLog = "cnssdaemon.log";
constexpr std::string_view kIpKey = "p='";
constexpr std::string_view kGotIp = "GOT IP[";
constexpr std::size_t kIntegrityLines = 50;

// The markers of a stretch of text whose own marker `m` stands at `at` in it:
// the extractor starts there, as it would have on the whole text.
FirstMarkers only(Marker m, std::size_t at) {
    FirstMarkers f(FirstMarkers::kNotLookedFor);
    f.at[static_cast<std::size_t>(m)] = at;
    return f;
}

}  // namespace

// The text as handed over: offsets are the whole log's.
struct FactStream::Window {
    std::string_view text;
    std::size_t base;
    bool more;

    std::size_t end() const { return base + text.size(); }
    char at(std::size_t x) const { return text[x - base]; }
    std::string_view sub(std::size_t a, std::size_t b) const { return std::string_view(text.data() + (a - base), b - a); }
    std::size_t find(char c, std::size_t from) const {
        if (from >= end()) return npos;
        const void* hit = std::memchr(text.data() + (from - base), c, end() - from);
        return hit ? base + static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : npos;
    }
    std::size_t find(std::string_view needle, std::size_t from) const {
        std::size_t r = extract::find(text, needle, from - base);
        return r == npos ? npos : base + r;
    }
    // The start of the line that holds x: after the last "\n" before it.
    // The stream keeps that "\n" for every place it may still ask about.
    std::size_t line_start(std::size_t x) const {
        const std::size_t local = x - base;
        const void* nl = local ? ::memrchr(text.data(), '\n', local) : nullptr;
        return nl ? base + static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : base;
    }
    // Just after the last "\n" from `from` on; npos when there is none.
    std::size_t after_last_feed(std::size_t from) const {
        const std::size_t local = from - base;
        const void* nl = ::memrchr(text.data() + local, '\n', text.size() - local);
        return nl ? base + static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : npos;
    }
    // The end of the line that holds x (after its "\n"); npos while it has
    // not come in, the text's end at the last piece.  `looked` says how far
    // an earlier look got, so that a long line is looked through once.
    std::size_t line_end(std::size_t x, std::size_t& looked) const {
        std::size_t e = find('\n', std::max(x, looked));
        if (e != npos) return e + 1;
        looked = end();
        return more ? npos : end();
    }
};

std::size_t FactStream::LineStart::at(const Window& w, std::size_t x) {
    if (x < pos) {  // never asked so: start over
        pos = w.base;
        start = w.base;
    }
    std::size_t from = std::max(pos, w.base);
    if (x > from) {
        const void* nl = ::memrchr(w.text.data() + (from - w.base), '\n', x - from);
        if (nl) start = w.base + static_cast<std::size_t>(static_cast<const char*>(nl) - w.text.data()) + 1;
    }
    pos = x;
    return start;
}

std::size_t FactStream::feeds_before(const Window& w, std::size_t at) {
    // From the nearest place already counted that is still in the window.
    std::size_t from = w.base, feeds = line_feeds_before_;
    auto distance = [at](std::size_t x) { return x > at ? x - at : at - x; };
    for (std::size_t i = 0; i < std::min(counted_, kCountedMost); ++i) {
        const Counted& c = counted_at_[i];
        if (c.pos >= w.base && c.pos <= w.end() && distance(c.pos) < distance(from)) {
            from = c.pos;
            feeds = c.feeds;
        }
    }
    if (at >= from) feeds += text::count_line_feeds(w.text.data() + (from - w.base), at - from);
    else feeds -= text::count_line_feeds(w.text.data() + (at - w.base), from - at);
    counted_at_[counted_++ % kCountedMost] = Counted{at, feeds};
    return feeds;
}

std::size_t FactStream::line_of(const Window& w, std::size_t at) { return feeds_before(w, at) + 1; }

void FactStream::set(Fact f, std::size_t at, const Window& w) {
    const auto i = static_cast<std::size_t>(f);
    at_[i] = at;
    line_[i] = 0;
    if (lines_ || keep_lines_) set_line(i, at, w);
}

// Apart from set(), so that a run without line numbers or lines does not
// pay for the registers their counting needs on every fact.
void FactStream::set_line(std::size_t i, std::size_t at, const Window& w) {
    if (lines_) line_[i] = line_of(w, at);
    if (keep_lines_) note_line(i, at, w);
}

void FactStream::note_line(std::size_t slot, std::size_t at, const Window& w) {
    const std::size_t start = w.line_start(at);
    pending_[slot] = take_line(w, start, slot) ? npos : start;
}

bool FactStream::take_line(const Window& w, std::size_t start, std::size_t slot) {
    // kLineTextMax characters are at most four bytes each.
    constexpr std::size_t kMaxBytes = 4 * kLineTextMax;
    const std::size_t reach = std::min(w.end(), start + kMaxBytes);
    const void* nl = std::memchr(w.text.data() + (start - w.base), '\n', reach - start);
    if (!nl && reach < start + kMaxBytes && w.more) return false;
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - w.text.data()) + w.base : reach;
    const std::string_view line = text::first_chars(w.sub(start, end), kLineTextMax);
    if (taken_.empty()) taken_.reserve(1024);
    taken_at_[slot] = Span{static_cast<std::uint32_t>(taken_.size()), static_cast<std::uint32_t>(line.size())};
    taken_ += line;
    return true;
}

bool FactStream::line_fact(const Window& w, Fact f, Marker m, Line& st) {
    if (st.done) return true;
    const std::size_t p = scan_.markers()[m];
    if (p == npos) {
        // Not found yet, or (at the end) not in the log: the extractor's
        // empty reading, nowhere.
        if (!w.more) st.done = true;
        return st.done;
    }
    if (st.start == npos) st.start = w.line_start(p);
    std::size_t end;
    if (f == Fact::integrity) {
        // The marker line and the 49 after it.  At the last piece that is
        // what the extractor reads of the rest, which it ends itself.  Before
        // it, the listing is read once, on the piece where its marker is
        // found, on its whole lines in so far: six statuses among them decide
        // it, as the extractor stops at the sixth.  Only a listing not decided
        // so has its fifty lines counted, as they come in (reading it again on
        // every piece would go over a window of long lines once per piece).
        if (!w.more) {
            end = w.end();
        } else {
            if (!st.tried) {
                st.tried = true;
                if (const std::size_t whole = w.after_last_feed(st.start); whole != npos) {
                    std::size_t at = npos;
                    auto v = extract::image_integrity_failed(w.sub(st.start, whole), only(m, p - st.start), &at);
                    if (v) {
                        facts_.integrity_failed = v;
                        st.done = true;
                        set(f, st.start + at, w);
                        return true;
                    }
                }
            }
            if (st.progress < st.start) st.progress = st.start;
            while (st.lines < kIntegrityLines) {
                std::size_t e = w.find('\n', st.progress);
                if (e == npos) break;
                st.progress = e + 1;
                ++st.lines;
            }
            if (st.lines < kIntegrityLines) return false;
            end = st.progress;
        }
    } else {
        end = w.line_end(p, st.progress);
        if (end == npos) return false;
    }
    const std::string_view stretch = w.sub(st.start, end);
    const FirstMarkers hint = only(m, p - st.start);
    std::size_t at = npos;
    switch (f) {
        case Fact::model: facts_.model = extract::ap_model_from_log(stretch, hint, &at); break;
        case Fact::primary_image: facts_.primary = extract::primary_version_check(stretch, hint, &at); break;
        case Fact::backup_image: facts_.backup = extract::backup_version_check(stretch, hint, &at); break;
        case Fact::boot_partition: facts_.boot = extract::current_boot_partition(stretch, hint, &at); break;
        case Fact::integrity: facts_.integrity_failed = extract::image_integrity_failed(stretch, hint, &at); break;
        case Fact::part2_free:
            try {
                facts_.part2_free =
                    within(Op::part2_free, [&] { return extract::part2_mem_available_mb(stretch, hint, &at); });
            } catch (...) {
                part2_error_ = std::current_exception();
            }
            break;
        case Fact::part1_free:
            try {
                facts_.part1_free =
                    within(Op::part1_free, [&] { return extract::part1_mem_available_mb(stretch, hint, &at); });
            } catch (...) {
                part1_error_ = std::current_exception();
            }
            break;
        default: break;
    }
    st.done = true;
    if (at != npos) set(f, st.start + at, w);
    return true;
}

namespace {

// The next candidate of a search: the scan's first for a start, then the
// extractor's own search on from where the last candidate left it.  False
// while none is in (the search goes on with the next piece), or once there
// is none at all (`done` set).
template <class S, class W>
bool next_candidate(S& s, const W& w, std::size_t first, std::string_view needle, bool needs_line) {
    if (s.cand_known) return true;
    if (!s.searching) {
        if (first == npos) {
            if (!w.more) s.done = true;
            s.keep = w.end();  // the scan keeps what the first one may need
            return false;
        }
        s.cand = first;
    } else {
        std::size_t c = w.find(needle, s.from);
        if (c == npos) {
            if (!w.more) {
                s.done = true;
                return false;
            }
            // A candidate may begin within the last bytes; its line may
            // begin before the search's start (the daemon log's reader
            // needs that line; the others only the byte before a candidate).
            const std::size_t tail = w.end() - w.base >= needle.size() - 1 ? w.end() - (needle.size() - 1) : w.base;
            s.from = std::max(s.from, tail);
            std::size_t ls = needs_line ? s.from_line.at(w, s.from) : s.from;
            s.keep = ls > 0 ? ls - 1 : 0;
            return false;
        }
        s.cand = c;
    }
    s.cand_known = true;
    s.checked = false;
    s.progress = 0;
    s.end_from = 0;
    return true;
}

template <class S>
void go_on_from(S& s, std::size_t from) {
    s.cand_known = false;
    s.searching = true;
    s.from = from;
    // The line start of the search's start: "from" is a line's start
    // (after a line end) or within the candidate's line.
    s.from_line = {};
}

}  // namespace

void FactStream::host(const Window& w) {
    Search& s = host_;
    while (!s.done) {
        if (!next_candidate(s, w, scan_.markers()[Marker::run_header], kRunHeader, false)) return;
        const std::size_t p = s.cand;
        if (p != 0 && w.at(p - 1) != '\n') {  // the prefix must open the line
            go_on_from(s, p + 1);
            continue;
        }
        const std::size_t e = w.line_end(p, s.end_from);
        if (e == npos) {
            s.keep = p > 0 ? p - 1 : 0;
            return;
        }
        std::size_t at = npos;
        auto v = extract::ap_hostname_from_run_header(w.sub(p, e), only(Marker::run_header, 0), &at);
        if (v) {
            facts_.hostname = std::move(v);
            set(Fact::hostname, p, w);
            s.done = true;
            return;
        }
        go_on_from(s, e);
    }
}

void FactStream::cnss(const Window& w) {
    Search& s = cnss_;
    while (!s.done) {
        if (!next_candidate(s, w, scan_.markers()[Marker::cnss_log], kCnssLog, true)) return;
        const std::size_t c = s.cand;
        if (!s.checked) {
            s.progress = w.line_start(c);  // the candidate's line start
            s.checked = true;
        }
        const std::size_t ls = s.progress;
        const std::size_t e = w.line_end(c, s.end_from);
        if (e == npos) {
            s.keep = ls > 0 ? ls - 1 : 0;
            return;
        }
        std::size_t at = npos;
        if (extract::cnssdaemon_log_present(w.sub(ls, e), only(Marker::cnss_log, c - ls), &at)) {
            facts_.cnss = true;
            set(Fact::cnss, c, w);
            s.done = true;
            return;
        }
        go_on_from(s, e);
    }
}

void FactStream::ip(const Window& w) {
    Search& s = ip_;
    while (!s.done) {
        if (!next_candidate(s, w, scan_.markers()[Marker::ip_key], kIpKey, false)) {
            if (s.done) ip_failed_ = true;
            return;
        }
        const std::size_t p = s.cand;
        if (!s.checked) {
            if (p == 0 || (w.at(p - 1) != 'i' && w.at(p - 1) != 'I')) {
                go_on_from(s, p + 1);
                continue;
            }
            s.checked = true;
            s.progress = p + kIpKey.size();
        }
        // [Ii]p='([^']+)': the value runs to the next quote wherever it is.
        const std::size_t v = p + kIpKey.size();
        const std::size_t q = w.find('\'', s.progress);
        if (q == npos) {
            if (!w.more) {  // no closing quote anywhere after: no match at all
                ip_failed_ = true;
                s.done = true;
                return;
            }
            s.progress = std::max(s.progress, w.end());
            s.keep = p - 1;
            return;
        }
        if (q > v) {
            facts_.ip = std::string(w.sub(v, q));
            set(Fact::ip, p - 1, w);
            s.done = true;
            return;
        }
        go_on_from(s, p + 1);
    }
}

void FactStream::got_ip(const Window& w) {
    Search& s = got_;
    while (!s.done) {
        if (ip_.done && !ip_failed_) {  // the address is known: GOT IP is never read
            s.done = true;
            return;
        }
        const std::size_t first = scan_.markers()[Marker::got_ip];
        if (!s.searching && first == FirstMarkers::kNotLookedFor) {
            // The scan saw the first ip='...' give the address.
            s.done = true;
            return;
        }
        if (!next_candidate(s, w, first, kGotIp, false)) return;
        // GOT IP\[(.*?)\]: the shortest run without a line feed up to "]".
        const std::size_t g = s.cand;
        const std::size_t v = g + kGotIp.size();
        if (s.progress < v) s.progress = v;
        std::size_t e = s.progress;
        while (e < w.end() && w.at(e) != ']' && w.at(e) != '\n') ++e;
        if (e == w.end()) {
            if (!w.more) {  // the run meets the end: no match at all
                s.done = true;
                return;
            }
            s.progress = e;
            s.keep = g;
            return;
        }
        if (w.at(e) == ']') {
            got_value_ = std::string(w.sub(v, e));
            got_at_ = g;
            got_line_ = lines_ ? line_of(w, g) : 0;
            if (keep_lines_) note_line(kFactCount, g, w);
            s.done = true;
            return;
        }
        go_on_from(s, e + 1);
    }
}

void FactStream::settle(const Window& w) {
    static constexpr std::pair<Fact, Marker> kLineFacts[] = {
        {Fact::model, Marker::banner},           {Fact::primary_image, Marker::running_image},
        {Fact::backup_image, Marker::backup_image}, {Fact::boot_partition, Marker::boot_list},
        {Fact::integrity, Marker::integrity},    {Fact::part2_free, Marker::part2},
        {Fact::part1_free, Marker::part1},
    };
    for (auto [f, m] : kLineFacts) line_fact(w, f, m, line_state_[static_cast<std::size_t>(f)]);
    host(w);
    cnss(w);
    ip(w);
    got_ip(w);
}

std::size_t FactStream::piece(std::string_view text, std::size_t base, bool more) {
    if (!started_) {
        at_.fill(npos);
        started_ = true;
    }
    const Window w{text, base, more};
    scan_.feed(text, base, more);
    settle(w);
    if (keep_lines_)
        for (std::size_t i = 0; i < kLineSlots; ++i)
            if (pending_[i] != npos && take_line(w, pending_[i], i)) pending_[i] = npos;
    if (!more) return w.end();

    // Keep the text from the earliest place anything may still read.
    std::size_t keep = w.end();
    if (!scan_.done()) {
        // A marker not found yet may begin up to kReach bytes before where
        // the scan goes on, and its line before that.
        const std::size_t seen = scan_.seen();
        std::size_t s = seen >= extract::MarkerScan::kReach ? seen - extract::MarkerScan::kReach : 0;
        s = std::max(s, base);
        std::size_t ls = scan_line_.at(w, s);
        keep = std::min(keep, ls > 0 ? ls - 1 : 0);
    }
    for (const Line& st : line_state_)
        if (!st.done && st.start != npos) keep = std::min(keep, st.start > 0 ? st.start - 1 : 0);
    for (const Search* s : {&host_, &cnss_, &ip_, &got_})
        if (!s->done) keep = std::min(keep, s->keep);
    keep = std::max(keep, base);
    for (std::size_t start : pending_) keep = std::min(keep, start);
    if (lines_) line_feeds_before_ = feeds_before(w, keep);
    return keep;
}

void FactStream::finish(Facts& facts, bool& identity_done) {
    if (!started_) at_.fill(npos);
    facts.hostname = std::move(facts_.hostname);
    facts.model = std::move(facts_.model);
    if (!ip_failed_) {
        facts.ip = std::move(facts_.ip);
    } else if (got_value_) {
        facts.ip = std::move(*got_value_);
        at_[static_cast<std::size_t>(Fact::ip)] = got_at_;
        line_[static_cast<std::size_t>(Fact::ip)] = got_line_;
    }
    identity_done = true;
    facts.cnss = facts_.cnss;
    facts.primary = std::move(facts_.primary);
    facts.backup = std::move(facts_.backup);
    facts.boot = std::move(facts_.boot);
    facts.integrity_failed = facts_.integrity_failed;
    // A free-space number that cannot be read ends the pass where read_facts
    // ends it: part2 first, and part1 is then never read.
    const bool part2_failed = static_cast<bool>(part2_error_);
    if (!part2_failed) facts.part2_free = facts_.part2_free;
    if (!part2_failed && !part1_error_) facts.part1_free = facts_.part1_free;
    for (std::size_t i = 0; i < kFactCount; ++i) {
        if (part2_failed && static_cast<Fact>(i) == Fact::part1_free) continue;
        if (at_[i] != npos) facts.where[i] = Position{at_[i], line_[i]};
    }
    if (part2_failed) std::rethrow_exception(part2_error_);
    if (part1_error_) std::rethrow_exception(part1_error_);
}

LineTexts FactStream::take_line_texts() {
    std::array<std::string_view, kFactCount> by_fact{};
    for (std::size_t i = 0; i < kFactCount; ++i)
        if (at_[i] != npos) by_fact[i] = taken(i);
    // finish() took the GOT IP place for the address when it stood in.
    const auto ip = static_cast<std::size_t>(Fact::ip);
    if (ip_failed_ && got_value_) by_fact[ip] = taken(kFactCount);
    return LineTexts::of(by_fact);
}

}  // namespace quarnel::analysis
