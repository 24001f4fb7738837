// The run's files for other programs, beside the report: --csv, the status
// table for spreadsheets, and --metrics, the run for a metrics collector.
// Each is written whole or not at all, as the report page is (PageFile): a
// temporary file beside the target made before the run, renamed into place
// once written, so that a collector reading the metrics file, or a share
// serving the table, sees the old file or the new one.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "analysis/fleet.hpp"
#include "command/jobs.hpp"
#include "command/page.hpp"
#include "report/metrics.hpp"
#include "report/parallel.hpp"

namespace quarnel::command {

class RunFiles {
public:
    // Makes the temporary files; false when one cannot be made (the reason
    // on standard error): the run must then not start.
    bool open(const AnalyseRequest& request);
    // Writes the files of the finished run, which ends with `status` so far,
    // took `duration_ns` and is the site `site`'s; returns the status the run
    // ends with: kPageNotWritten when a file could not be written, unless
    // the record failed already (kNotRecorded), each failure with its line
    // on standard error.  The metrics are written last, with the status as
    // the table's writing left it.
    // The table's rows are made on `crew`'s threads.
    int write(const analysis::AnalysedFleet& fleet, const AnalyseRequest& request, std::string site, int status,
              std::int64_t duration_ns, report::Crew* crew);

    // With several sites: the metrics file of every site that completed,
    // each with its own status and duration, once the last site is done;
    // false when it could not be written (the line said).
    bool write_metrics(std::span<const report::SiteMetrics> sites, const AnalyseRequest& request);
    // The run ends without these files: the temporary files go.
    void abandon() noexcept;

private:
    PageFile csv_, metrics_;
};

// The counts of an analysed site for its metrics, as the run store records
// them; the status and duration are the caller's to fill in.
report::SiteMetrics site_metrics(const analysis::AnalysedFleet& fleet, std::string site);

}  // namespace quarnel::command
