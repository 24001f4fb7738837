// The debug trace: the analysis as it goes, one line per step, as the
// operators' tooling has always read it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/driver.hpp"

namespace quarnel::report {

// Receives the debug trace, one line at a time, without its line feed.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void line(std::string_view text) = 0;

    // The lines of one step of the analysis at once, each followed by its
    // line feed: `ends` holds the offset of each line's own feed in `block`
    // (a line may hold a line feed of its own, from a file's name).  A sink
    // that can take them in one write, where its reader cannot tell the
    // difference, overrides this; by default each line goes to line().
    virtual void lines(std::string_view block, std::span<const std::size_t> ends) {
        std::size_t start = 0;
        for (std::size_t end : ends) {
            line(block.substr(start, end - start));
            start = end + 1;
        }
    }

    // Asked before each step's lines are put together: true when the sink
    // would drop them anyway (no trace is shown, or its stream is gone), so
    // that a run without a trace does not pay for making one.  It may do
    // what the sink does once per step, and throw as the sink would.
    virtual bool dropping() { return false; }
    // True for a sink that drops every line, always, and does nothing per
    // step: a run need not tell its trace of the steps at all.
    virtual bool silent() const noexcept { return false; }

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
    void lines(std::string_view, std::span<const std::size_t>) override {}
    bool dropping() override { return true; }
    bool silent() const noexcept override { return true; }
};

// Renders the analysis' steps as they are observed, so that an error ends
// the trace exactly where it ended the work.
class Trace final : public analysis::Observer {
public:
    explicit Trace(TraceSink& out) : out_(out) {}

    void on_caller_begun() override;
    void on_caller_started(const analysis::RunInfo& run) override;
    void on_caller_found(const analysis::FoundFile& file) override;
    void on_caller_processing(const analysis::FoundFile& file) override;
    void on_caller_identified(const analysis::AnalysedAp& ap) override;
    void on_caller_evaluated(const analysis::AnalysedAp& ap) override;

    // The report stage's two lines: once the records are built, and once
    // the summary file is complete.
    void report_stage(std::string_view log_dir);
    void summary_written(std::string_view path);

private:
    // Each step's lines are gathered here and handed over in one piece: a
    // site of many small logs makes twenty trace lines per log, and a call
    // into the sink per line was a noticeable part of its time.
    void add(std::string_view text) {
        block_ += text;
        end_line();
    }
    void add(std::string_view label, std::string_view value) {
        block_ += label;
        block_ += value;
        end_line();
    }
    void end_line() {
        ends_.push_back(block_.size());
        block_ += '\n';
    }
    void send();

    TraceSink& out_;
    std::string block_;
    std::vector<std::size_t> ends_;
};

}  // namespace quarnel::report
