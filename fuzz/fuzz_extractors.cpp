// Fuzz target for the ten extractors, all run on the decoded text of one
// arbitrary input, as the driver runs them on one read.
//
// Each result is compared with a second implementation written here the
// slow, obvious way, from the rules as the module's callers know them: the
// text is cut into lines after every "\n", each extractor tests the lines one
// by one with plain loops (no find, no line_at, no shared text helper), and
// white space, str.strip(), str.split() and int() are spelled out again from
// the interpreter's rules.  Only the table of decimal digits is shared: it is
// the interpreter's Unicode database, which the Python tests hold against the
// interpreter itself.
//
// On top of agreement, what the binding relies on when it turns the results
// into interpreter objects: a text is valid UTF-8 (it builds str objects
// from it without a decoder that could fail), and the only exception that
// leaves an extractor is the free-space ValueError.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/errors.hpp"
#include "extract/extractors.hpp"
#include "extract/reader.hpp"
#include "extract/text.hpp"
#include "fuzz/utf8_oracle.hpp"

namespace {

namespace ex = quarnel::extract;

// ------------------------------------------------------------- characters

// One decoded character of valid UTF-8 and the bytes it spans.
struct Char {
    char32_t cp;
    std::size_t begin, end;
};

std::vector<Char> chars_of(std::string_view s) {
    std::vector<Char> out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char lead = static_cast<unsigned char>(s[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The reader hands over valid UTF-8 (fuzz_reader's business); should
        // it not, this stays inside the text and the comparison reports it.
        if (len > s.size() - i) len = s.size() - i;
        char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back({cp, i, i + len});
        i += len;
    }
    return out;
}

// str.isspace(): the interpreter's list, one code point at a time.
bool is_space(char32_t c) {
    static constexpr char32_t kSpaces[] = {
        0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,   0x85,
        0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    for (char32_t s : kSpaces)
        if (c == s) return true;
    return false;
}

// str.strip()
std::string_view strip(std::string_view s) {
    std::vector<Char> cs = chars_of(s);
    std::size_t first = 0, last = cs.size();
    while (first < last && is_space(cs[first].cp)) ++first;
    while (last > first && is_space(cs[last - 1].cp)) --last;
    if (first == last) return {};
    return s.substr(cs[first].begin, cs[last - 1].end - cs[first].begin);
}

// str.split() with no argument.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::optional<std::size_t> start;
    for (const Char& c : chars_of(s)) {
        if (is_space(c.cp)) {
            if (start) out.push_back(s.substr(*start, c.begin - *start));
            start.reset();
        } else if (!start) {
            start = c.begin;
        }
    }
    if (start) out.push_back(s.substr(*start));
    return out;
}

// str.split(sep) for a one-character separator: every piece, empty ones too.
std::vector<std::string_view> pieces(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

// str.split(sep, 1)[1]: everything after the first separator (the callers
// only ask where one is present).
std::string_view after_first(std::string_view s, char sep) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == sep) return s.substr(i + 1);
    return {};
}

// Byte by byte: a library comparison at every position would go through the
// sanitizer's interceptors each time and cost most of a run.
bool starts_with(std::string_view s, std::size_t at, std::string_view prefix) {
    if (at > s.size() || s.size() - at < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (s[at + k] != prefix[k]) return false;
    return true;
}

bool contains(std::string_view hay, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (starts_with(hay, i, needle)) return true;
    return false;
}

// int(s), clamped far above every threshold the release table names.  The
// interpreter first maps each character from U+007F up to a blank (white
// space), to its ASCII digit (a decimal digit of any script) or to the end
// of the number (anything else); below U+007F everything stays as it is.
// Then: ASCII blanks, one optional sign, digits with single underscores
// between them, ASCII blanks, and nothing else.
std::optional<long long> py_int(std::string_view s) {
    std::string ascii;
    for (const Char& c : chars_of(s)) {
        if (c.cp < 0x7F) {
            ascii += static_cast<char>(c.cp);
        } else if (is_space(c.cp)) {
            ascii += ' ';
        } else {
            int d = quarnel::text::decimal_value(c.cp);
            if (d < 0) return std::nullopt;
            ascii += static_cast<char>('0' + d);
        }
    }
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::size_t i = 0;
    while (i < ascii.size() && blank(ascii[i])) ++i;
    bool negative = false;
    if (i < ascii.size() && (ascii[i] == '+' || ascii[i] == '-')) negative = ascii[i++] == '-';
    constexpr long long kCap = 1'000'000'000'000'000LL;
    long long value = 0;
    bool digit_seen = false, last_was_digit = false;
    for (; i < ascii.size(); ++i) {
        char c = ascii[i];
        if (c >= '0' && c <= '9') {
            value = value >= kCap ? kCap : value * 10 + (c - '0');
            digit_seen = last_was_digit = true;
        } else if (c == '_' && last_was_digit) {
            last_was_digit = false;
        } else {
            break;
        }
    }
    if (!digit_seen || !last_was_digit) return std::nullopt;
    while (i < ascii.size() && blank(ascii[i])) ++i;
    if (i != ascii.size()) return std::nullopt;
    if (value > kCap) value = kCap;
    return negative ? -value : value;
}

// Every line, each with its "\n" (the last one may have none).
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            out.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// ------------------------------------------------------------ the oracle

struct FreeSpace {
    ex::Reading<double> reading;
    std::optional<std::string> error;  // the ValueError's message
};

struct Results {
    std::optional<std::string> host;
    std::string ip;
    ex::Reading<std::string> model;
    bool cnss = false;
    ex::ImageCheck primary, backup;
    ex::Reading<std::string> boot;
    FreeSpace part1, part2;
    std::optional<bool> integrity;
};

// re.search(r"hostname='([^']+)'", line) on the first "<run " line where it matches.
std::optional<std::string> oracle_host(const std::vector<std::string_view>& lines) {
    constexpr std::string_view kKey = "hostname='";
    for (std::string_view line : lines) {
        if (!starts_with(line, 0, "<run ")) continue;
        for (std::size_t k = 0; k < line.size(); ++k) {
            if (!starts_with(line, k, kKey)) continue;
            std::size_t v = k + kKey.size(), j = v;
            while (j < line.size() && line[j] != '\'') ++j;
            if (j < line.size() && j > v) return std::string(line.substr(v, j - v));
        }
    }
    return std::nullopt;
}

// re.search(r"[Ii]p='([^']+)'", text), then re.search(r"GOT IP\[(.*?)\]", text),
// over the whole text: "\n" is an ordinary character for the first, and ends
// the shortest run of the second.
std::string oracle_ip(std::string_view text) {
    for (std::size_t k = 0; k < text.size(); ++k) {
        if ((text[k] != 'i' && text[k] != 'I') || !starts_with(text, k + 1, "p='")) continue;
        std::size_t v = k + 4, j = v;
        while (j < text.size() && text[j] != '\'') ++j;
        if (j < text.size() && j > v) return std::string(text.substr(v, j - v));
    }
    constexpr std::string_view kMarker = "GOT IP[";
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (!starts_with(text, k, kMarker)) continue;
        for (std::size_t j = k + kMarker.size(); j < text.size() && text[j] != '\n'; ++j)
            if (text[j] == ']') return std::string(text.substr(k + kMarker.size(), j - k - kMarker.size()));
    }
    return "";
}

ex::Reading<std::string> oracle_model(const std::vector<std::string_view>& lines) {
    for (std::string_view line : lines) {
        if (!contains(line, "Korvane AP Software")) continue;
        std::vector<std::string_view> p = pieces(line, ',');
        if (p.size() < 2) return std::nullopt;
        std::string model(strip(p[1]));
        return std::pair{model, model == "(zr4m)" || model == "(zr4ma)" || model == "(zr4mb)"};
    }
    return std::nullopt;
}

bool oracle_cnss(const std::vector<std::string_view>& lines) {
    for (std::string_view line : lines)
        if (contains(line, "cnssdaemon.log") && contains(line, "root")) return true;
    return false;
}

bool safe_common(std::string_view a, std::string_view b, std::string_view c, long long c_i, long long d_i) {
    return a == "17" &&
           ((b == "12" && c_i <= 3) || (b == "12" && c == "4" && d_i >= 213) || (b == "12" && c == "5" && d_i >= 209) ||
            (b == "12" && c == "6" && d_i >= 201) || (b == "15" && c == "3" && d_i >= 212) ||
            (b == "15" && c == "4" && d_i >= 206) || (b == "15" && c == "5") ||
            (b == "18" && c == "1" && d_i >= 203) || (b == "18" && c == "2" && d_i >= 201));
}

ex::ImageCheck oracle_image(const std::vector<std::string_view>& lines, std::string_view label, bool running) {
    for (std::string_view line : lines) {
        if (!contains(line, label)) continue;
        std::string_view image = strip(after_first(line, ':'));
        if (image.empty()) return {};
        ex::ImageCheck r{std::string(image), std::nullopt};
        std::vector<std::string_view> p = pieces(image, '.');
        if (p.size() < 4) return r;
        auto c_i = py_int(p[2]);
        auto d_i = py_int(p[3]);
        if (!c_i || !d_i) return r;
        bool safe = safe_common(p[0], p[1], p[2], *c_i, *d_i);
        if (!safe && p[0] == "17") {
            if (running) {
                auto b_i = py_int(p[1]);
                if (!b_i) return r;
                safe = *b_i <= 9;
            } else {
                safe = p[1] == "9" && p[2] == "7";
            }
        }
        r.buggy = !safe;
        return r;
    }
    return {};
}

ex::Reading<std::string> oracle_boot(const std::vector<std::string_view>& lines) {
    for (std::string_view line : lines) {
        if (!contains(line, "BOOT path-list:")) continue;
        std::string part(strip(after_first(line, ':')));
        return std::pair{part, part == "part1"};
    }
    return std::nullopt;
}

// The fourth word of the first line naming the device, lower-cased, read by
// re.match(r"([0-9.]+)\s*([gmk]?)") and float().  No character lower-cases
// to a digit, a full stop or white space, and only G, M, K and the Kelvin
// sign lower-case to one of the unit letters.
FreeSpace oracle_free(const std::vector<std::string_view>& lines, std::string_view device) {
    for (std::string_view line : lines) {
        if (!contains(line, device)) continue;
        std::vector<std::string_view> w = words(line);
        if (w.size() < 4) return {};
        std::string_view field = w[3];
        std::size_t n = 0, dots = 0;
        while (n < field.size() && ((field[n] >= '0' && field[n] <= '9') || field[n] == '.')) dots += field[n++] == '.';
        if (n == 0) return {};
        std::string run(field.substr(0, n));
        if (dots > 1 || dots == n) return {std::nullopt, "could not convert string to float: '" + run + "'"};
        double mb = std::strtod(run.c_str(), nullptr);
        std::string_view rest = field.substr(n);
        if (starts_with(rest, 0, "g") || starts_with(rest, 0, "G")) mb = mb * 1024;
        else if (starts_with(rest, 0, "k") || starts_with(rest, 0, "K") || starts_with(rest, 0, "\u212A")) mb = mb / 1024;
        return {std::pair{mb, mb < 80.0}, std::nullopt};
    }
    return {};
}

std::optional<bool> oracle_integrity(const std::vector<std::string_view>& lines) {
    std::size_t idx = 0;
    while (idx < lines.size() && !contains(lines[idx], "show image integrity")) ++idx;
    if (idx == lines.size()) return std::nullopt;
    std::vector<std::string_view> statuses;
    for (std::size_t i = idx; i < lines.size() && i < idx + 50; ++i) {
        std::string_view s = strip(lines[i]);
        if (s.empty()) continue;
        if (!contains(s, "part.bin") && !contains(s, "ramfs_data_korvane") && !contains(s, "ovra.tar.gz")) continue;
        std::vector<std::string_view> p = pieces(s, ':');
        if (p.size() < 2) continue;
        std::vector<std::string_view> w = words(strip(p[1]));
        if (w.empty()) continue;
        statuses.push_back(w[0]);
    }
    if (statuses.size() < 6) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i)
        if (statuses[i] != "Good") return true;
    return false;
}

Results oracle(std::string_view text) {
    std::vector<std::string_view> lines = lines_of(text);
    Results r;
    r.host = oracle_host(lines);
    r.ip = oracle_ip(text);
    r.model = oracle_model(lines);
    r.cnss = oracle_cnss(lines);
    r.primary = oracle_image(lines, "AP Running Image     :", true);
    r.backup = oracle_image(lines, "Backup Boot Image    :", false);
    r.boot = oracle_boot(lines);
    r.part1 = oracle_free(lines, "/dev/ubivol/part1");
    r.part2 = oracle_free(lines, "/dev/ubivol/part2");
    r.integrity = oracle_integrity(lines);
    return r;
}

// ------------------------------------------------------------ the module

FreeSpace free_space(ex::Reading<double> (*fn)(std::string_view, std::size_t*), std::string_view text) {
    try {
        return {fn(text, nullptr), std::nullopt};
    } catch (const quarnel::ValueError& e) {
        return {std::nullopt, std::string(e.what())};
    }
}

Results extracted(std::string_view text) {
    Results r;
    r.host = ex::ap_hostname_from_run_header(text);
    r.ip = ex::ap_ip_from_run_header(text);
    r.model = ex::ap_model_from_log(text);
    r.cnss = ex::cnssdaemon_log_present(text);
    r.primary = ex::primary_version_check(text);
    r.backup = ex::backup_version_check(text);
    r.boot = ex::current_boot_partition(text);
    r.part1 = free_space(&ex::part1_mem_available_mb, text);
    r.part2 = free_space(&ex::part2_mem_available_mb, text);
    r.integrity = ex::image_integrity_failed(text);
    return r;
}

// ------------------------------------------------------------- comparing

std::string quoted(std::string_view s) {
    std::string out = "'";
    for (unsigned char c : s) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "'";
}

std::string show(const std::optional<std::string>& v) { return v ? quoted(*v) : "None"; }
std::string show(const std::string& v) { return quoted(v); }
std::string show(bool v) { return v ? "True" : "False"; }
std::string show(const std::optional<bool>& v) { return v ? show(*v) : "None"; }
std::string show(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}
template <class T>
std::string show(const ex::Reading<T>& v) {
    return v ? "(" + show(v->first) + ", " + show(v->second) + ")" : "(None, None)";
}
std::string show(const ex::ImageCheck& v) { return "(" + show(v.image) + ", " + show(v.buggy) + ")"; }
std::string show(const FreeSpace& v) { return v.error ? "ValueError(" + quoted(*v.error) + ")" : show(v.reading); }

bool same(const ex::ImageCheck& a, const ex::ImageCheck& b) { return a.image == b.image && a.buggy == b.buggy; }
bool same(const FreeSpace& a, const FreeSpace& b) {
    // Exact doubles: both sides parse the same digits correctly rounded and
    // scale them by the same power of two.
    return a.error == b.error && a.reading == b.reading;
}
template <class T>
bool same(const T& a, const T& b) {
    return a == b;
}

using quarnel_fuzz::valid_utf8;

void compare(std::string_view text, const Results& got, const Results& want) {
    bool failed = false;
    auto check = [&](const char* name, const auto& g, const auto& w) {
        if (same(g, w)) return;
        std::fprintf(stderr, "fuzz_extractors: %s: extractor %s, second implementation %s\n", name, show(g).c_str(),
                     show(w).c_str());
        failed = true;
    };
    check("ap_hostname_from_run_header", got.host, want.host);
    check("ap_ip_from_run_header", got.ip, want.ip);
    check("ap_model_from_log", got.model, want.model);
    check("cnssdaemon_log_present", got.cnss, want.cnss);
    check("primary_version_check", got.primary, want.primary);
    check("backup_version_check", got.backup, want.backup);
    check("current_boot_partition", got.boot, want.boot);
    check("part1_mem_available_mb", got.part1, want.part1);
    check("part2_mem_available_mb", got.part2, want.part2);
    check("image_integrity_failed", got.integrity, want.integrity);

    const std::string* texts[] = {
        got.host ? &*got.host : nullptr,
        &got.ip,
        got.model ? &got.model->first : nullptr,
        got.primary.image ? &*got.primary.image : nullptr,
        got.backup.image ? &*got.backup.image : nullptr,
        got.boot ? &got.boot->first : nullptr,
    };
    for (const std::string* t : texts) {
        if (t && !valid_utf8(*t)) {
            std::fprintf(stderr, "fuzz_extractors: a text result is not valid UTF-8: %s\n", quoted(*t).c_str());
            failed = true;
        }
    }
    if (failed) {
        std::fprintf(stderr, "fuzz_extractors: decoded text %s\n", quoted(text.substr(0, 2000)).c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ex::Log log = ex::Log::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string_view text = log.text();
    Results got;
    try {
        got = extracted(text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_extractors: exception escaped: %s\n", e.what());
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "fuzz_extractors: a non-standard exception escaped\n");
        std::abort();
    }
    compare(text, got, oracle(text));
    return 0;
}
