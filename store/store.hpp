// The run store: every recorded run of the command in one SQLite database,
// so that what changed between two runs of a site, and one AP's story over
// all of them, can be asked later without the logs.
//
// The store is a sink over the analysed fleet like every other output: it
// is handed the product and the run's outcome and never reads a log or
// judges an AP itself.  A run goes in as one transaction, so a database
// holds whole runs only, whatever happens to the process writing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/driver.hpp"
#include "analysis/fleet.hpp"
#include "store/db.hpp"

namespace quarnel::store {

// PRAGMA application_id of every database of ours ("QRNL"), and the schema
// version in PRAGMA user_version.  A database of an older version is
// brought forward when it is opened for recording.
inline constexpr std::int32_t kApplicationId = 0x51524e4c;
inline constexpr int kSchemaVersion = 2;

// The procedures' keys in the store, in their fixed order: ap.procedure_id
// is the position plus one, and the run's count columns are "n_" + key.
extern const std::string_view kProcedureKeys[analysis::kRecoveryCount];

// Opens the database for recording, creating it with its tables on first
// use, and checks that it is ours, of a version this tool knows and
// writable: all before any analysis, so a run that cannot be recorded never
// starts.  `wait_ms` is how long a lock held by another process is waited for.
std::unique_ptr<Db> open_for_recording(const std::string& path, int wait_ms);

// Opens an existing database of ours for the queries; nothing is written.
std::unique_ptr<Db> open_for_reading(const std::string& path, int wait_ms);

// What the command knows of the run beside the product.
struct RunOutcome {
    std::string tool_version;
    std::vector<std::string> arguments;  // the command line after the program name
    std::string summary_file;            // "" when none was written
    std::string banner_time;             // the summary banner's local time, "" without one
    int exit_status = 0;
};

// Copies the runs that earlier recordings left in the write-ahead log into
// the database file, on a connection and thread of its own, while this
// run's analysis goes on: the recording connection never checkpoints (see
// open_for_recording), so that no run's end pays for copying the log back.
// Best effort: a checkpoint that cannot be made now is made by a later run.
class LogCheckpoint {
public:
    explicit LogCheckpoint(const std::string& path);
    LogCheckpoint(const LogCheckpoint&) = delete;
    LogCheckpoint& operator=(const LogCheckpoint&) = delete;
    // Returns once the copy has ended (or failed).
    void wait() const;
    // Waits for the copy to end.
    ~LogCheckpoint();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Records one run in one transaction, while it is analysed, so that the end
// of the run pays for little more than the commit.  It makes each AP's row
// values as the AP is judged or evaluated (its own copies: it never looks at
// the fleet from another thread, which an error may end at any moment), and
// a thread of its own writes them.  Once the log's checkpoint is done, that
// thread takes the database's write lock if it is free at once and puts the
// rows straight into the AP table as they come, in the run's transaction;
// a lock held by another process, or a run still being analysed after
// about a second (half of `wait_ms` at most), has it roll that back and
// keep the rows in a table of the connection's own, in memory, which takes
// no lock, to be copied into the AP table once the report begins, if the
// lock is free then.  commit() adds the run's row and commits once the
// report is written.  The lock is never held through a long analysis, nor
// for long while a report is held up: a transaction that commit() has not
// claimed within a moment of its rows being written (a quarter second, or
// twice what the last of them took) is rolled back, and commit() writes the
// run itself, waiting for the lock up to `wait_ms`.  Whatever the path, the
// run lands whole or not at all.
class Recorder final : public analysis::Observer {
public:
    // `wait_ms`: how long commit() waits for a lock held by another process.
    // `checkpoint`: this run's copy of the log back into the database file,
    // which the rows are written after (see LogCheckpoint).
    Recorder(Db& db, int wait_ms, const LogCheckpoint* checkpoint = nullptr);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // A transaction of the run's rows not yet committed is rolled back.
    ~Recorder() override;
    // Ends the writer as the destructor does, keeping what it holds.
    void finish() noexcept;

    void on_caller_started(const analysis::RunInfo& run) override;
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
    // it cannot, with the database as it was.
    std::int64_t commit(const analysis::AnalysedFleet& fleet, const RunOutcome& outcome);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// ----- reading back ------------------------------------------------------

struct RunRow {
    std::int64_t id = 0;
    std::string started_utc;
    std::string banner_local;  // "" when the run wrote no summary
    std::string site_dir;
    std::string tool_version;
    std::string options;  // a JSON array
    std::string summary_file;
    int exit_status = 0;
    std::int64_t aps = 0, exposed = 0, unverified = 0;
    std::int64_t per_procedure[analysis::kRecoveryCount] = {};
};

// One AP of a recorded run, as the queries use it.
struct ApRow {
    std::string name;
    std::string ip;
    std::optional<std::string> model;
    std::optional<int> procedure;  // index into kProcedures
    std::string failures;          // codes, comma-separated
    std::string unverified;        // fact keys, comma-separated
    std::optional<std::string> boot_partition;
    std::optional<double> part1_free_mb, part2_free_mb;
    std::optional<std::string> primary_image, backup_image;
    std::optional<std::int64_t> integrity_failed;
    std::optional<std::string> file;
};

// The runs, oldest first; of one site when `site` is given.
std::vector<RunRow> runs(Db& db, const std::optional<std::string>& site);
std::optional<RunRow> run(Db& db, std::int64_t id);
// The APs of one run, in status table order.
std::vector<ApRow> aps_of_run(Db& db, std::int64_t run_id);

// The evidence column of a run's APs, in status table order: the JSON
// array evidence_json gives, or absent (an enable-mode entry, or a run
// recorded before the schema kept evidence, as is every run of a database
// of version 1, which has no such column).
std::vector<std::optional<std::string>> evidence_of_run(Db& db, std::int64_t run_id);

struct HistoryRow {
    RunRow run;
    std::optional<ApRow> ap;  // absent: the AP was not in that run of its site
};
// Every run of every site the AP was ever recorded in, oldest first.
std::vector<HistoryRow> history(Db& db, std::string_view name);

}  // namespace quarnel::store
