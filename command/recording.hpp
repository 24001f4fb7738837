// The command's side of --db: the database opened and checked before the
// run, the run's rows taken as it is analysed, and the finished run
// recorded.
#pragma once

#include <memory>

#include "command/jobs.hpp"
#include "run/analyze_logs.hpp"
#include "store/store.hpp"

namespace quarnel::command {

// Exit status of a run that completed, and was reported, but could not be
// recorded: the summary file is written, the database is as it was.
inline constexpr int kNotRecorded = 5;

// The database of a run, and what records the run in it.  Members end in
// reverse order: the recorder's writer (and any transaction it holds), the
// log's checkpoint, then the connection.
struct RunStore {
    std::unique_ptr<store::Db> db;
    std::unique_ptr<store::LogCheckpoint> checkpoint;
    std::unique_ptr<store::Recorder> recorder;  // to observe the analysis
};

// The database of --db, ready to take the run; null (the reason on
// standard error) when it cannot: the run must then not start.
std::unique_ptr<RunStore> open_run_store(const AnalyseRequest& request);

// The run is recorded (or not) and the command is about to exit: the
// recorder's rows and the connection's pages are left for the exit to free,
// which costs a large site's run milliseconds to free one by one.  What may
// still be running (the recorder's writer, the copy of the log back into
// the database) is ended first, a transaction not committed rolled back.
void keep_until_exit(std::unique_ptr<RunStore> store) noexcept;

// Records the finished run with the exit status it ends with; returns that
// status, or kNotRecorded (the reason on standard error).
// `run_id`, when given, is set to the recorded run's id (0 when not recorded).
int record_run(RunStore& store, const run::Result& result, const AnalyseRequest& request, int status,
               std::int64_t* run_id = nullptr);

}  // namespace quarnel::command
