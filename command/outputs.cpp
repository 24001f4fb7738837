/*
 * Writes the run's status table and metrics file, either of which is skipped when its path is
 * empty. The temporary files must be opened before the run; afterwards a commit puts each in
 * place, or abandoning drops both. A commit that fails prints one line on standard error and
 * changes the result the caller gets, but the report itself stands.
 */
#include "command/outputs.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "command/recording.hpp"
#include "report/explanation.hpp"
#include "report/metrics.hpp"
#include "report/status_csv.hpp"

namespace quarnel::command {

namespace {

void say(const char* option, const std::string& path, int err, const char* after) {
    std::fprintf(stderr, "quarnel: %s %s: cannot be written (%s)%s\n", option, report::terminal_text(path).c_str(),
                 std::strerror(err), after);
}

}  // namespace

report::SiteMetrics site_metrics(const analysis::AnalysedFleet& fleet, std::string site) {
    report::SiteMetrics m;
    m.site = std::move(site);
    // APs whose enable failed are kept in a list of their own, so 10 analysed and 2 failed count
    // as 12.
    m.aps = static_cast<std::int64_t>(fleet.aps.size() + fleet.enable_failed.size());
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i)
        m.exposed[i] = static_cast<std::int64_t>(fleet.recovery[i].size());
    // Adds 1 for an AP with unverified facts, however many it has.
    for (const analysis::AnalysedAp& ap : fleet.aps) m.unverified += !ap.verdict.unverified.empty();
    m.started_unix_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(fleet.run.started.time_since_epoch()).count();
    return m;
}

bool RunFiles::open(const AnalyseRequest& r) {
    if (!r.csv_path.empty() && !csv_.open(r.csv_path)) {
        say("--csv", r.csv_path, errno, "; nothing was run");
        return false;
    }
    if (!r.metrics_path.empty() && !metrics_.open(r.metrics_path)) {
        say("--metrics", r.metrics_path, errno, "; nothing was run");
        // The table's temporary file may exist already; drop it, as the run will not start.
        csv_.abandon();
        return false;
    }
    return true;
}

int RunFiles::write(const analysis::AnalysedFleet& fleet, const AnalyseRequest& r, std::string site, int status,
                    std::int64_t duration_ns, report::Crew* crew) {
    auto failed = [&status] {
        // Changes `status` by reference, so a failed table also reaches `m.exit_status` below.
        if (status != kNotRecorded) status = kPageNotWritten;
    };
    int err = 0;
    if (csv_.is_open() && !csv_.commit(report::status_csv(fleet, crew), err)) {
        say("--csv", r.csv_path, err, "; the report was written");
        failed();
    }
    if (metrics_.is_open()) {
        report::SiteMetrics m = site_metrics(fleet, std::move(site));
        m.exit_status = status;
        m.duration_ns = duration_ns;
        // The renderer takes a span of sites; this is a span of one.
        if (!metrics_.commit(report::render_metrics({&m, 1}), err)) {
            say("--metrics", r.metrics_path, err, "; the report was written");
            failed();
        }
    }
    return status;
}

bool RunFiles::write_metrics(std::span<const report::SiteMetrics> sites, const AnalyseRequest& r) {
    int err = 0;
    if (metrics_.is_open() && !metrics_.commit(report::render_metrics(sites), err)) {
        say("--metrics", r.metrics_path, err, "; the reports were written");
        return false;
    }
    return true;
}

void RunFiles::abandon() noexcept {
    csv_.abandon();
    metrics_.abandon();
}

}  // namespace quarnel::command
