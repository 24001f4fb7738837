// The rows of the run store as plain values, the same for every engine: what
// a recording hands an engine, and what the queries get back.  No engine
// type appears here, so the code above the engines (the comparison of two
// runs, an AP's history, the page) is written once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/fleet.hpp"

namespace quarnel::store {

// One recorded run.  On recording, `id` is ignored (the engine assigns it).
struct RunRow {
    std::int64_t id = 0;
    std::string started_utc;   // "2026-12-22T14:13:00.123456Z"
    std::string banner_local;  // the summary banner's local time; "" when the run wrote no summary
    std::string site;          // the site's name: --site, or the log directory's own name
    std::string host;          // the collecting host's name ("" for runs recorded before hosts were)
    std::string site_dir;      // the log directory, absolute, on that host
    std::string tool_version;
    std::string options;       // the command line after the program name, a JSON array, passwords masked
    std::string summary_file;  // "" when none was written
    int exit_status = 0;
    std::int64_t aps = 0, exposed = 0, unverified = 0;
    std::int64_t per_procedure[analysis::kRecoveryCount] = {};  // in kProcedureKeys order
};

// One AP of a run as it is recorded: every column of the AP table.  Built
// on the thread that read the AP's log; an enable-mode entry has only the
// first seven members and its procedure.
struct ApRecord {
    std::int64_t row = 0;  // place in the status table, from 1
    std::string name;
    std::string ip;
    std::optional<std::string> model;
    std::optional<int> procedure;  // index into kProcedureKeys; stored as procedure_id = index + 1
    std::string failures;          // failure codes, comma-separated ("" for none)
    std::string unverified;        // fact keys, comma-separated ("" for none)
    std::optional<std::string> hostname;
    std::optional<bool> model_covered;
    bool cnss = false;
    std::optional<std::string> primary_image;
    std::optional<bool> primary_buggy;
    std::optional<std::string> backup_image;
    std::optional<bool> backup_buggy;
    std::optional<std::string> boot_partition;
    std::optional<bool> boot_is_part1;
    std::optional<bool> integrity_failed;
    std::optional<double> part2_free_mb;
    std::optional<bool> part2_low;
    std::optional<double> part1_free_mb;
    std::optional<bool> part1_low;
    std::optional<std::string> file;  // the log's absolute path
    std::optional<std::int64_t> file_size;
    std::optional<std::string> file_mtime;  // "2026-12-22T14:13:00.123456789Z"
};

// The evidence of `aps` consecutive APs of a run from row `first_row` on,
// compressed as one zstd frame (store/evidence_blocks.hpp makes and reads it).
// Engines store and return the bytes untouched.
struct EvidenceBlock {
    std::int64_t first_row = 1;
    std::int64_t aps = 0;
    std::int64_t raw_bytes = 0;  // the frame's size once decompressed
    std::string data;            // the frame (binary)
};

// One AP of a recorded run, as the queries use it.
struct ApRow {
    std::string name;
    std::string ip;
    std::optional<std::string> model;
    std::optional<int> procedure;  // index into kProcedureKeys
    std::string failures;          // codes, comma-separated
    std::string unverified;        // fact keys, comma-separated
    std::optional<std::string> boot_partition;
    std::optional<double> part1_free_mb, part2_free_mb;
    std::optional<std::string> primary_image, backup_image;
    std::optional<std::int64_t> integrity_failed;  // 1, 0 or absent
    std::optional<std::string> file;
};

// A run's row in an AP's history.
struct HistoryRow {
    RunRow run;
    std::optional<ApRow> ap;  // absent: the AP was not in that run of its site
};

// Where the AP of a name appears: the run and its row there.
struct ApHit {
    std::int64_t run_id = 0;
    std::int64_t row = 0;
    ApRow ap;
};

}  // namespace quarnel::store
