// Recording a run: the rows made while the run is analysed, written when the
// report is.
//
// Each AP's row is made on the thread that read its log; the evidence, from
// the lines the fleet keeps, is made and compressed in blocks of
// kEvidencePerBlock APs by helper threads while the engine writes the rows.
// Nothing touches the store until commit(), which hands the run to the
// engine's record() in one transaction.  The workers never share a row:
// each is the recorder's own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/driver.hpp"
#include "analysis/fleet.hpp"
#include "store/store.hpp"

namespace quarnel::store {

// What the command knows of the run beside the product.
struct RunOutcome {
    std::string tool_version;
    std::vector<std::string> arguments;  // the command line after the program name, passwords masked
    std::string summary_file;            // "" when none was written
    std::string banner_time;             // the summary banner's local time, "" without one
    std::string site;                    // --site, or the log directory's own name
    std::string host;                    // this host's name
    int exit_status = 0;
};

class Recorder final : public analysis::Observer {
public:
    // `threads`: the run's jobs, of which the evidence's helpers take a few
    // (none with one job: the engine's thread then makes the blocks).
    explicit Recorder(Store& store, unsigned threads = 1);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() override;

    // The run's directory, which each row's path starts from: known before
    // the first log is read, as the rows are made beside the reading.
    void on_reading_begins(const analysis::RunInfo& run) override;
    void on_caller_evaluated(const analysis::AnalysedAp& ap) override;
    // The AP's row made on the thread that read its log, so that
    // on_caller_evaluated() costs the walk-order loop next to nothing.
    void on_worker_judged(std::size_t i, const analysis::AnalysedAp& ap) noexcept override;
    // The rows on_worker_judged() made from place `first` on are forgotten,
    // for the logs that take those places.
    void on_caller_unjudged(std::size_t first) noexcept override;
    // The fleet is complete, enable-mode entries and all.
    void all_in(const analysis::AnalysedFleet& fleet);
    // Records the run with its outcome and returns its id; a StoreError when
    // it cannot, with the store as it was.
    std::int64_t commit(const analysis::AnalysedFleet& fleet, const RunOutcome& outcome);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::store
