// Fuzz target for the files other programs read: the CSV writer and the
// metrics format, over cells and site names of any bytes.
//
// The input is a list of fields, each a flag byte, a length byte and that
// many bytes.  As one CSV row (the flag's low bit: a number cell), the
// output is read back by an RFC 4180 reader of its own: one row ended by
// CR LF, as many cells as given, every cell that was valid UTF-8 read back
// as given, but with a "'" before a text cell (or a number cell that is no
// plain decimal number) that begins with "=", "+", "-", "@", a tab or a CR;
// and no cell read back begins with one of those unless it is a plain
// number.  As a list of sites (the flag's bytes: counts, status), the
// metrics file is read back line by line: HELP and TYPE lines, then samples
// whose site label unescapes to the name given, whenever that was valid
// UTF-8; the whole file is valid UTF-8 with no line feed inside a label.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "report/csv.hpp"
#include "report/metrics.hpp"
#include "fuzz/utf8_oracle.hpp"

namespace {

namespace report = quarnel::report;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_outputs: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

using quarnel_fuzz::valid_utf8;

bool plain_number(std::string_view s) {
    std::size_t i = s.starts_with('-') ? 1 : 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (digits == 0) return false;
    if (i == s.size()) return true;
    if (s[i] != '.') return false;
    digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
    return digits > 0 && i == s.size();
}

bool formula_start(std::string_view s) {
    return !s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos;
}

struct Field {
    std::uint8_t flag;
    std::string_view bytes;
};

std::vector<Field> fields(std::string_view in) {
    std::vector<Field> out;
    while (in.size() >= 2) {
        const auto flag = static_cast<std::uint8_t>(in[0]);
        const std::size_t len = std::min<std::size_t>(static_cast<unsigned char>(in[1]), in.size() - 2);
        out.push_back({flag, in.substr(2, len)});
        in.remove_prefix(2 + len);
    }
    return out;
}

// One row of RFC 4180 CSV that must end with CR LF.
std::vector<std::string> read_row(std::string_view s) {
    check(s.size() >= 2 && s.substr(s.size() - 2) == "\r\n", "a row not ended by CR LF");
    s.remove_suffix(2);
    std::vector<std::string> cells(1);
    std::size_t i = 0;
    bool fresh = true;  // at the start of a cell
    while (i < s.size()) {
        const char c = s[i];
        if (fresh && c == '"') {
            ++i;
            for (;;) {
                check(i < s.size(), "a quoted cell never closed");
                if (s[i] == '"') {
                    if (i + 1 < s.size() && s[i + 1] == '"') {
                        cells.back() += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                cells.back() += s[i++];
            }
            check(i == s.size() || s[i] == ',', "text after a quoted cell");
            fresh = false;
            continue;
        }
        if (c == ',') {
            cells.emplace_back();
            fresh = true;
        } else {
            check(c != '"' && c != '\r' && c != '\n', "a quote or line break in an unquoted cell");
            cells.back() += c;
            fresh = false;
        }
        ++i;
    }
    return cells;
}

void csv_row(const std::vector<Field>& in) {
    if (in.empty()) return;
    std::vector<report::csv::Cell> cells;
    for (const Field& f : in) cells.push_back({f.bytes, (f.flag & 1) != 0});
    check(report::csv::plain_number("-0.5") && !report::csv::plain_number("-"), "plain_number's own cases");
    std::string out;
    report::csv::append_row(out, cells);
    check(valid_utf8(out), "a row that is no valid UTF-8");
    const std::vector<std::string> back = read_row(out);
    check(back.size() == in.size(), "a row with another number of cells");
    for (std::size_t k = 0; k < in.size(); ++k) {
        const std::string_view given = in[k].bytes;
        check(report::csv::plain_number(given) == plain_number(given), "plain_number disagrees");
        const bool number = (in[k].flag & 1) != 0 && plain_number(given);
        check(!formula_start(back[k]) || (number && back[k] == given), "a cell a spreadsheet would run");
        if (!valid_utf8(given)) continue;
        const bool neutralised = formula_start(given) && !number;
        check(back[k] == (neutralised ? "'" + std::string(given) : std::string(given)), "a cell read back otherwise");
    }
}

// The label value from just after its opening quote; `at` ends past its
// closing quote.
std::string read_label(std::string_view line, std::size_t& at) {
    std::string value;
    for (;;) {
        check(at < line.size(), "a label never closed");
        const char c = line[at++];
        if (c == '"') return value;
        if (c == '\\') {
            check(at < line.size(), "an escape at the end of a line");
            const char e = line[at++];
            check(e == '\\' || e == '"' || e == 'n', "an escape the format does not know");
            value += e == 'n' ? '\n' : e;
        } else {
            value += c;
        }
    }
}

void metrics(const std::vector<Field>& in) {
    std::vector<report::SiteMetrics> sites;
    for (const Field& f : in) {
        if (sites.size() == 8) break;
        report::SiteMetrics m;
        m.site = std::string(f.bytes);
        m.aps = f.flag;
        m.unverified = f.flag / 3;
        for (std::size_t i = 0; i < m.exposed.size(); ++i) m.exposed[i] = (f.flag >> i) & 1;
        m.started_unix_ns = (static_cast<std::int64_t>(f.flag) - 128) * 987654321123;
        m.exit_status = f.flag % 7;
        if (f.flag & 0x80) m.duration_ns = static_cast<std::int64_t>(f.flag) * 1234567;
        sites.push_back(std::move(m));
    }
    const std::string out = report::render_metrics(sites);
    check(valid_utf8(out), "a metrics file that is no valid UTF-8");
    check(out.empty() || out.back() == '\n', "a last line without its line feed");
    // Each family's samples in the sites' order: six a site for the
    // procedures, none for a site whose duration is not known.
    auto sites_of = [&](std::string_view family) {
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < sites.size(); ++k) {
            const std::size_t times = family == "quarnel_exposed_aps"                       ? sites[k].exposed.size()
                                      : family == "quarnel_last_run_duration_seconds" ? (sites[k].duration_ns ? 1 : 0)
                                                                                      : 1;
            order.insert(order.end(), times, k);
        }
        return order;
    };
    std::size_t from = 0, families = 0;
    std::string family;
    std::vector<std::size_t> order;
    std::size_t next = 0;
    auto family_done = [&] { check(next == order.size(), "a family without all its samples"); };
    while (from < out.size()) {
        const std::size_t end = out.find('\n', from);
        const std::string_view line = std::string_view(out).substr(from, end - from);
        from = end + 1;
        if (line.starts_with("# HELP ")) {
            if (families++) family_done();
            family = std::string(line.substr(7, line.find(' ', 7) - 7));
            order = sites_of(family);
            next = 0;
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            check(line == "# TYPE " + family + " gauge", "a TYPE line of another family");
            continue;
        }
        check(next < order.size(), "a sample too many");
        const std::string& name = sites[order[next++]].site;
        check(line.starts_with(family + "{site=\""), "a sample outside its family");
        std::size_t at = family.size() + 7;
        const std::string label = read_label(line, at);
        check(!valid_utf8(name) || label == name, "a label that is not the site's name");
        if (line.compare(at, 12, ",procedure=\"") == 0) {
            at += 12;
            read_label(line, at);
        }
        check(line.compare(at, 2, "} ") == 0, "a sample without its value");
        check(plain_number(line.substr(at + 2)), "a value that is no plain number");
    }
    family_done();
    check(families == 6, "another number of families");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Field> in = fields(std::string_view(reinterpret_cast<const char*>(data), size));
    csv_row(in);
    metrics(in);
    return 0;
}
