#include "command/recording.hpp"

#include <cstdio>

#include "report/explanation.hpp"

#ifndef QUARNEL_VERSION
#define QUARNEL_VERSION "0.0.0"
#endif

namespace quarnel::command {

namespace {

void say(const AnalyseRequest& r, const char* what, const char* after) {
    std::fprintf(stderr, "quarnel: %s--db %s: %s%s\n", r.site_tag.c_str(), report::terminal_text(r.db_path).c_str(),
                 what, after);
}

}  // namespace

std::unique_ptr<RunStore> open_run_store(const AnalyseRequest& request) {
    try {
        auto s = std::make_unique<RunStore>();
        s->db = store::open_for_recording(request.db_path, request.db_wait_ms);
        s->checkpoint = std::make_unique<store::LogCheckpoint>(request.db_path);
        s->recorder = std::make_unique<store::Recorder>(*s->db, request.db_wait_ms, s->checkpoint.get());
        return s;
    } catch (const store::StoreError& e) {
        say(request, e.what(), "; nothing was run");
    } catch (const std::bad_alloc&) {
        say(request, "out of memory", "; nothing was run");
    }
    return nullptr;
}

void keep_until_exit(std::unique_ptr<RunStore> store) noexcept {
    store->recorder->finish();
    store->checkpoint.reset();
    // Reachable to the end, so no leak checker calls it lost.
    [[maybe_unused]] static RunStore* const kept = store.release();
}

int record_run(RunStore& store, const run::Result& result, const AnalyseRequest& request, int status,
               std::int64_t* run_id) {
    store::RunOutcome outcome;
    outcome.tool_version = QUARNEL_VERSION;
    outcome.arguments = request.arguments;
    outcome.summary_file = result.summary_file;
    outcome.banner_time = result.banner_time;
    outcome.exit_status = status;
    try {
        const std::int64_t id = store.recorder->commit(result.fleet, outcome);
        if (run_id) *run_id = id;
        return status;
    } catch (const store::StoreError& e) {
        say(request, ("the run could not be recorded: " + std::string(e.what())).c_str(),
            "; the report was written, the database is as it was");
    } catch (const std::bad_alloc&) {
        say(request, "the run could not be recorded: out of memory",
            "; the report was written, the database is as it was");
    }
    return kNotRecorded;
}

}  // namespace quarnel::command
