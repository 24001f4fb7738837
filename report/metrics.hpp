// Sites' latest runs as metrics, in the text format that a node exporter's
// textfile collector reads (the command's --metrics): the dashboards and
// alerts an operations team already has then see the campaign.
//
// Every series is a gauge labelled by its site; the six procedures' counts
// are also labelled by the procedure's key (the run store's keys):
//   quarnel_aps{site}                           APs of the status table
//   quarnel_exposed_aps{site,procedure}         recovery entries
//   quarnel_unverified_aps{site}                APs whose verdict is unverified
//   quarnel_last_run_timestamp_seconds{site}    when the run started (Unix time)
//   quarnel_last_run_exit_status{site}          the command's exit status
//   quarnel_last_run_duration_seconds{site}     how long the run took
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analysis/fleet.hpp"

namespace quarnel::report {

// One site's latest run, as a run fills it from its fleet, or a query of
// the run store from a recorded run.
struct SiteMetrics {
    std::string site;  // any bytes: escaped, and made valid UTF-8, in the label
    std::int64_t aps = 0;
    std::array<std::int64_t, analysis::kRecoveryCount> exposed{};  // entries, per procedure
    std::int64_t unverified = 0;
    std::int64_t started_unix_ns = 0;
    int exit_status = 0;
    std::optional<std::int64_t> duration_ns;  // not every record knows it: then no sample
};

// The whole file: each family's HELP and TYPE lines, then its samples, one
// per site in the order given.  The sites' names must differ (a list of
// sites is keyed by name): the collector refuses a file that gives a series
// twice, and would lose every site with it.
std::string render_metrics(std::span<const SiteMetrics> sites);

// A label's value as the format quotes it: backslash, double quote and line
// feed escaped, bytes that are no valid UTF-8 replaced by U+FFFD.
void append_label_value(std::string& out, std::string_view value);

}  // namespace quarnel::report
