// The debug trace: the analysis as it goes, one line per step, as the
// operators' tooling has always read it.
#pragma once

#include <string>
#include <string_view>

#include "analysis/driver.hpp"

namespace quarnel::report {

// Receives the debug trace, one line at a time, without its line feed.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void line(std::string_view text) = 0;

    // A fixed label followed by a value, as most trace lines are.
    void field(std::string_view label, std::string_view value) {
        std::string text(label);
        text += value;
        line(text);
    }
};

// Drops every line.
class NoTrace final : public TraceSink {
public:
    void line(std::string_view) override {}
};

// Renders the analysis' steps as they are observed, so that an error ends
// the trace exactly where it ended the work.
class Trace final : public analysis::Observer {
public:
    explicit Trace(TraceSink& out) : out_(out) {}

    void begun() override;
    void started(const analysis::RunInfo& run) override;
    void found(const analysis::FoundFile& file) override;
    void processing(const analysis::FoundFile& file) override;
    void identified(const analysis::AnalysedAp& ap) override;
    void evaluated(const analysis::AnalysedAp& ap) override;

    // The report stage's two lines: once the records are built, and once
    // the summary file is complete.
    void report_stage(std::string_view log_dir);
    void summary_written(std::string_view path);

private:
    TraceSink& out_;
};

}  // namespace quarnel::report
