// The run store: every recorded run of the command, so that what changed
// between two runs of a site, and one AP's story over all of them, can be
// asked later without the logs.
//
// One interface, two engines: an SQLite file for one collecting host, and a
// PostgreSQL server that several hosts record into.  The command's jobs see
// only `Store`; whatever is not the engine's own business (making the rows,
// compressing the evidence, an AP's history, the comparison of two runs)
// is done above it, once, so both engines give the same answers.
//
// The store is a sink over the analysed fleet like every other output: it
// is handed the product and the run's outcome and never reads a log or
// judges an AP itself.  A run goes in as one transaction, so a store holds
// whole runs only, whatever happens to the process writing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/fleet.hpp"
#include "report/campaign.hpp"
#include "store/error.hpp"
#include "store/evidence_blocks.hpp"
#include "store/rows.hpp"

namespace quarnel::store {

// The procedures' keys in the store, in their fixed order: ap.procedure_id
// is the position plus one, and the run's count columns are "n_" + key.
extern const std::string_view kProcedureKeys[analysis::kRecoveryCount];

// The schema version both engines write.
inline constexpr int kSchemaVersion = 3;

// The campaign as an engine computes it, in one read of one snapshot:
// every site's latest run with its change since the run before it and its
// most urgent APs (stale and age_seconds left for above the engines), in
// any order; and for each site and day (UTC) that had a run, the exposed
// count of that day's last run, by day.
struct SiteDay {
    std::string site;
    std::string day;  // "2027-01-04"
    std::int64_t exposed = 0;
};
struct CampaignRows {
    std::vector<report::CampaignSite> sites;
    std::vector<SiteDay> days;
};

// One run as it goes in: its row, its APs in status table order (row
// 1, 2, ...; the pointers stay valid for the call), and its evidence blocks
// in row order (none when the run kept no evidence), which may still be
// being made when record() starts: reading them waits.
struct RunData {
    RunRow run;  // id ignored
    std::vector<const ApRecord*> aps;
    EvidenceBlocks evidence;
};

class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    virtual ~Store() = default;

    // Writes the run in one transaction (the run's row, then its APs, then
    // its evidence blocks, commit), durably, and returns its id.  A
    // StoreError when it cannot, with nothing of the run stored.  Called on
    // the main thread once the report is written.
    virtual std::int64_t record(const RunData& run) = 0;
    // Several runs are to be recorded one after another on this connection
    // (the sites of one command).  Each stays durable at its own commit; what
    // then makes the database whole without anything beside it (an SQLite
    // file's log emptied into it, a few syncs more) is done once, when the
    // store is closed, instead of after every run.
    virtual void record_several() noexcept {}

    // The runs, oldest (smallest id) first; of one site (by name) when given.
    virtual std::vector<RunRow> runs(const std::optional<std::string>& site) = 0;
    virtual std::optional<RunRow> run(std::int64_t id) = 0;
    // The APs of one run, in status table order.
    virtual std::vector<ApRow> aps_of_run(std::int64_t run_id) = 0;
    // The run's evidence blocks, by first row; none for a run that kept no
    // evidence.
    virtual std::vector<EvidenceBlock> evidence_blocks(std::int64_t run_id) = 0;
    // Every row of every run holding an AP of this exact name, by run id
    // and then row.
    virtual std::vector<ApHit> ap_in_runs(std::string_view name) = 0;
    // The campaign over every site, or those whose name matches `site_like`:
    // an SQL LIKE pattern ("%" any run of characters, "_" one character,
    // "\\" before either or before itself for the character itself; well
    // formed, as the command checks), matched case-sensitively.  Set-based:
    // a few statements whatever the number of sites.
    virtual CampaignRows campaign(const std::optional<std::string>& site_like) = 0;
};

enum class Access {
    record,  // created when missing, brought forward to kSchemaVersion, checked writable
    read,    // must exist and be ours; nothing is written
};

// Whether a --db value names a PostgreSQL server ("postgresql://" or
// "postgres://") rather than an SQLite file.
bool is_server_uri(std::string_view where);

// The --db value as it may be shown or recorded: a URI's password masked
// ("postgresql://user:***@host/db"), anything else unchanged.
std::string shown_location(std::string_view where);

// Opens the store the --db value names, before any analysis, so that a run
// that cannot be recorded never starts: a StoreError otherwise (exit 2).
// `wait_ms` is how long a lock held by another process is waited for.
// A refused open leaves no file behind that it created.
std::unique_ptr<Store> open_store(const std::string& where, Access access, int wait_ms);

// The engines behind open_store.  open_server_store is store/server.cpp's
// (PostgreSQL) when the command is built with libpq, otherwise it throws
// StoreError::not_built.
std::unique_ptr<Store> open_file_store(const std::string& path, Access access, int wait_ms);
std::unique_ptr<Store> open_server_store(const std::string& uri, Access access, int wait_ms);

// ----- above the engines -------------------------------------------------

// The evidence of a run's APs, in status table order: the JSON array
// evidence_json gives, or absent (an enable-mode entry, or a run recorded
// without evidence).  Empty when the run kept none.
std::vector<std::optional<std::string>> evidence_of_run(Store& store, std::int64_t run_id);

// Every run of every site the AP was ever recorded in, oldest first; a run
// that lists the name twice counts its last row, as the summary's partition
// information does.
std::vector<HistoryRow> history(Store& store, std::string_view name);

// The campaign as of `now_ns` (Unix time, nanoseconds): the engine's rows
// with each site's age and stale flag (older than `stale_after_seconds`),
// the totals, and the progress over every day from the first to the last.
report::Campaign campaign(Store& store, const std::optional<std::string>& site_like, std::int64_t stale_after_seconds,
                          std::int64_t now_ns);

}  // namespace quarnel::store
