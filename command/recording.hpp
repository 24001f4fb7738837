// The command's side of --db: the store opened and checked before the run,
// the run's rows taken as it is analysed, and the finished run recorded.
#pragma once

#include <memory>
#include <string>

#include "command/jobs.hpp"
#include "run/analyze_logs.hpp"
#include "store/recorder.hpp"
#include "store/store.hpp"

namespace quarnel::command {

// Exit status of a run that completed, and was reported, but could not be
// recorded: the summary file is written, the store is as it was.
inline constexpr int kNotRecorded = 5;

// The store of a run, and what records the run in it.  Members end in
// reverse order: the recorder's rows, then the connection.
struct RunStore {
    std::unique_ptr<store::Store> store;
    std::unique_ptr<store::Recorder> recorder;  // to observe the analysis
};

// The directory's own name, also for "site/", "." or "..": the name its
// absolute form ends in.  The summary file is named by it, and a run's site
// is, unless --site names it.
std::string folder_name(const std::string& log_dir);

// The store of --db, ready to take the run; null (the reason on standard
// error) when it cannot: the run must then not start.
std::unique_ptr<RunStore> open_run_store(const AnalyseRequest& request);

// The run is recorded (or not) and the command is about to exit: the
// connection is closed, the recorder's rows are left for the exit to free,
// which costs a large site's run milliseconds to free one by one.
void keep_until_exit(std::unique_ptr<RunStore> store) noexcept;

// Records the finished run with the exit status it ends with; returns that
// status, or kNotRecorded (the reason on standard error).
// `run_id`, when given, is set to the recorded run's id (0 when not recorded).
int record_run(RunStore& store, const run::Result& result, const AnalyseRequest& request, int status,
               std::int64_t* run_id = nullptr);

}  // namespace quarnel::command
