/*
 * Writes the latest runs of a list of sites as gauges in the Prometheus text format.
 * render_metrics() goes family by family, and within each over the sites, because the format wants
 * a family's lines together under its HELP and TYPE. Site names are quoted once up front, then
 * pasted into each series as they are. Numbers are written from integers throughout, with no
 * double in between.
 */
#include "report/metrics.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "extract/text.hpp"
#include "report/texts.hpp"

namespace quarnel::report {

namespace {

void append_integer(std::string& out, std::int64_t v) {
    // The longest int64_t takes 20 characters, so to_chars cannot run out of room.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// Nanoseconds as seconds with `places` (at most 9) decimals, cut rather
// than rounded, in integers: a double's 53 bits would hold a Unix time to
// about a microsecond only.
void append_seconds(std::string& out, std::int64_t ns, int places) {
    std::uint64_t u = static_cast<std::uint64_t>(ns);
    // Negated as unsigned, since the lowest int64_t has no positive counterpart.
    if (ns < 0) {
        out += '-';
        u = std::uint64_t{0} - u;
    }
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, u / 1000000000).ptr);
    if (places <= 0) return;
    out += '.';
    // Padded to nine digits so that a prefix is the right fraction: 1050000000 ns with 6 places
    // gives 050000000, hence 1.050000. Unpadded, it would read 1.500000.
    std::snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(u % 1000000000));
    out.append(digits, static_cast<std::size_t>(places < 9 ? places : 9));
}

// help goes out unescaped, so it must hold no backslash or line feed.
struct Family {
    std::string_view name, help;
};

constexpr Family kAps{"quarnel_aps", "APs in the status table of the site's last run (logs and enable-mode entries)."};
constexpr Family kExposed{"quarnel_exposed_aps",
                          "Recovery entries of the site's last run, per recovery procedure."};
constexpr Family kUnverified{"quarnel_unverified_aps",
                             "APs of the site's last run needing no recovery by what their logs showed, but whose logs "
                             "lacked a fact that could have flagged them."};
constexpr Family kStarted{"quarnel_last_run_timestamp_seconds", "When the site's last run started, in Unix time."};
constexpr Family kStatus{"quarnel_last_run_exit_status", "Exit status of the site's last run."};
constexpr Family kDuration{"quarnel_last_run_duration_seconds", "How long the site's last run took."};

void append_head(std::string& out, const Family& f) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += f.help;
    out += "\n# TYPE ";
    out += f.name;
    out += " gauge\n";
}

}  // namespace

void append_label_value(std::string& out, std::string_view value) {
    out += '"';
    text::for_each_escaped_char(value, [&](char32_t cp, std::string_view bytes, bool bad) {
        // Tested first: a bad byte must not reach the last branch, which copies bytes as they
        // came. The three bytes here are U+FFFD in UTF-8.
        if (bad) out += "\xEF\xBF\xBD";
        else if (cp == '\\') out += "\\\\";
        else if (cp == '"') out += "\\\"";
        else if (cp == '\n') out += "\\n";
        else out += bytes;
    });
    out += '"';
}

std::string render_metrics(std::span<const SiteMetrics> sites) {
    // Each label is quoted once, for the six families that show it.
    std::vector<std::string> labels(sites.size());
    for (std::size_t k = 0; k < sites.size(); ++k) append_label_value(labels[k], sites[k].site);
    std::string out;
    // Writes the head once, even when no site has a sample; value must end each line it writes.
    auto each = [&](const Family& f, auto&& value) {
        append_head(out, f);
        for (std::size_t k = 0; k < sites.size(); ++k) value(sites[k], labels[k]);
    };
    // The label is already quoted: the series are written with it as it is.
    auto series = [&](const Family& f, std::string_view label, std::string_view procedure = {}) {
        out += f.name;
        out += "{site=";
        out += label;
        // An empty procedure means a series with the site label alone.
        if (!procedure.empty()) {
            out += ",procedure=\"";
            out += procedure;  // one of the fixed keys
            out += '"';
        }
        out += "} ";
    };
    // Takes int64_t members only; exit_status is an int and so has its own loop below.
    auto integer = [&](const Family& f, std::int64_t SiteMetrics::*field) {
        each(f, [&](const SiteMetrics& s, std::string_view label) {
            series(f, label);
            append_integer(out, s.*field);
            out += '\n';
        });
    };
    integer(kAps, &SiteMetrics::aps);
    each(kExposed, [&](const SiteMetrics& s, std::string_view label) {
        // Zero counts are written too, so each site shows every procedure: a count that falls to 0
        // stays a series instead of vanishing from a dashboard.
        for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
            series(kExposed, label, kProcedures[i].key);
            append_integer(out, s.exposed[i]);
            out += '\n';
        }
    });
    integer(kUnverified, &SiteMetrics::unverified);
    each(kStarted, [&](const SiteMetrics& s, std::string_view label) {
        series(kStarted, label);
        // Milliseconds, cut: 1700000000123456789 ns becomes 1700000000.123.
        append_seconds(out, s.started_unix_ns, 3);
        out += '\n';
    });
    each(kStatus, [&](const SiteMetrics& s, std::string_view label) {
        series(kStatus, label);
        append_integer(out, s.exit_status);
        out += '\n';
    });
    each(kDuration, [&](const SiteMetrics& s, std::string_view label) {
        // Leaving the sample out keeps an unknown duration apart from a run of 0 seconds.
        if (!s.duration_ns) return;
        series(kDuration, label);
        append_seconds(out, *s.duration_ns, 6);
        out += '\n';
    });
    return out;
}

}  // namespace quarnel::report
