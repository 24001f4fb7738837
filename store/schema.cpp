// The database's tables, how a file is recognised as ours, and how an older
// one is brought forward.
#include <sqlite3.h>

#include <string>

#include "report/texts.hpp"
#include "store/store.hpp"

namespace quarnel::store {

const std::string_view kProcedureKeys[analysis::kRecoveryCount] = {
    "image_partition_swap",   "devshell",          "simple_archive_download",
    "image_integrity_failed", "low_flash_cleanup", "enable_mode_failed",
};

namespace {

// Step i brings a database of version i to version i + 1.  A later schema
// adds a step here and never edits an earlier one: every database ever
// written walks the same path forward.
constexpr const char* kSteps[kSchemaVersion] = {
    // 0 -> 1: the first tables.
    R"sql(
CREATE TABLE procedure (
    id       INTEGER PRIMARY KEY,
    key      TEXT NOT NULL UNIQUE,
    title    TEXT NOT NULL,
    recovery TEXT NOT NULL
);
CREATE TABLE run (
    id           INTEGER PRIMARY KEY,
    started_utc  TEXT NOT NULL,
    banner_local TEXT,
    site_dir     TEXT NOT NULL,
    tool_version TEXT NOT NULL,
    options      TEXT NOT NULL,
    summary_file TEXT,
    exit_status  INTEGER NOT NULL,
    aps          INTEGER NOT NULL,
    exposed      INTEGER NOT NULL,
    unverified   INTEGER NOT NULL,
    n_image_partition_swap    INTEGER NOT NULL,
    n_devshell                INTEGER NOT NULL,
    n_simple_archive_download INTEGER NOT NULL,
    n_image_integrity_failed  INTEGER NOT NULL,
    n_low_flash_cleanup       INTEGER NOT NULL,
    n_enable_mode_failed      INTEGER NOT NULL
);
CREATE INDEX run_by_site ON run (site_dir, id);
CREATE TABLE ap (
    run_id           INTEGER NOT NULL REFERENCES run (id) ON DELETE CASCADE,
    row              INTEGER NOT NULL,
    name             TEXT NOT NULL,
    ip               TEXT NOT NULL,
    model            TEXT,
    procedure_id     INTEGER REFERENCES procedure (id),
    failures         TEXT NOT NULL,
    unverified       TEXT NOT NULL,
    hostname         TEXT,
    model_covered    INTEGER,
    cnss             INTEGER,
    primary_image    TEXT,
    primary_buggy    INTEGER,
    backup_image     TEXT,
    backup_buggy     INTEGER,
    boot_partition   TEXT,
    boot_is_part1    INTEGER,
    integrity_failed INTEGER,
    part2_free_mb    REAL,
    part2_low        INTEGER,
    part1_free_mb    REAL,
    part1_low        INTEGER,
    file             TEXT,
    file_size        INTEGER,
    file_mtime       TEXT,
    PRIMARY KEY (run_id, name, row)
) WITHOUT ROWID;
)sql",
    // 1 -> 2: each AP's evidence, for the report page of a recorded run:
    // per fact [line, line text] as evidence_json writes it, NULL for an
    // enable-mode entry and for every AP of a run recorded before.
    R"sql(
ALTER TABLE ap ADD COLUMN evidence TEXT;
)sql",
};

struct Header {
    std::int64_t application_id = 0;
    std::int64_t user_version = 0;
    std::int64_t objects = 0;  // tables, indexes, views, triggers
};

std::int64_t single_integer(Db& db, const char* sql) {
    Stmt st(db, sql);
    return st.step() ? st.integer(0) : 0;
}

Header read_header(Db& db) {
    Header h;
    h.application_id = single_integer(db, "PRAGMA application_id");
    h.user_version = single_integer(db, "PRAGMA user_version");
    h.objects = single_integer(db, "SELECT count(*) FROM sqlite_schema");
    return h;
}

// Ours, of a version this tool can read; or empty, to be made ours.
bool check_header(const Header& h) {
    if (h.application_id == 0 && h.user_version == 0 && h.objects == 0) return false;
    if (h.application_id != kApplicationId) throw StoreError(StoreError::foreign, "is not a quarnel database");
    if (h.user_version > kSchemaVersion)
        throw StoreError(StoreError::too_new, "was written by a newer quarnel (schema version " +
                                                  std::to_string(h.user_version) + ", this one knows up to " +
                                                  std::to_string(kSchemaVersion) + ")");
    if (h.user_version < 1) throw StoreError(StoreError::not_sqlite, "is damaged (no schema version)");
    return true;
}

// The tables a query needs must be there, whatever the version says.
void check_tables(Db& db) {
    Stmt st(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('procedure', 'run', 'ap')");
    if (!st.step() || st.integer(0) != 3) throw StoreError(StoreError::not_sqlite, "is damaged (tables missing)");
}

void fill_procedures(Db& db) {
    Stmt st(db, "INSERT OR REPLACE INTO procedure (id, key, title, recovery) VALUES (?1, ?2, ?3, ?4)");
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
        st.bind(1, static_cast<std::int64_t>(i + 1))
            .bind(2, kProcedureKeys[i])
            .bind(3, report::kProcedures[i].section_title)
            .bind(4, report::kProcedures[i].record_text);
        st.step();
        st.reset();
    }
}

}  // namespace

std::unique_ptr<Db> open_for_recording(const std::string& path, int wait_ms) {
    auto db = std::make_unique<Db>(path, true, true);
    db->busy_timeout(wait_ms);
    if (db->read_only()) throw StoreError(StoreError::read_only, "is read-only");
    // Runs are written in bulk, one whole site at a time: the largest pages
    // mean the fewest frames to write into the log, checksum and copy back
    // (recording a run of 20,000 APs costs about a quarter less than with
    // 16 KiB pages).  Only a new, empty file takes the setting; an older database
    // keeps the size it was made with.
    db->exec("PRAGMA page_size = 65536");
    // The file is read, checked and made ours under the write lock, which
    // also proves before the analysis that the run can be written.  A new
    // file gets its tables in the plain journal mode first: in write-ahead
    // mode its first pages would sit in the log file only, and a second
    // process opening the still empty main file at that moment would take
    // it for a fresh one of its own.
    in_transaction(*db, [&] {
        Header h = read_header(*db);
        std::int64_t version = check_header(h) ? h.user_version : 0;
        if (version > 0) check_tables(*db);
        for (; version < kSchemaVersion; ++version) db->exec(kSteps[version]);
        if (h.user_version < kSchemaVersion) {
            fill_procedures(*db);
            // PRAGMA takes no parameters; both numbers are the constants above.
            static_assert(kApplicationId == 1364348492 && kSchemaVersion == 2);
            db->exec("PRAGMA application_id = 1364348492");
            db->exec("PRAGMA user_version = 2");
        }
    }, true);
    // Two processes may record at once: readers never wait for the writer,
    // and a writer waits for the other's commit instead of failing.
    Stmt st(*db, "PRAGMA journal_mode = WAL");
    if (!st.step() || st.text(0) != "wal")
        throw StoreError(StoreError::other, "cannot be switched to write-ahead logging");
    db->exec("PRAGMA synchronous = NORMAL");
    // A run of a large site touches every page of the AP table's newest end
    // and of its name index: with the default cache of 2 MB those pages
    // would be spilled to the log and read back again several times over
    // before the commit.  Memory is taken only as pages are used.
    db->exec("PRAGMA cache_size = -262144");
    // A run's end pays for its own pages and no more: copying the log back
    // into the database file (and the two syncs that takes) is left to the
    // next recording's LogCheckpoint, which does it while that run is
    // analysed, instead of falling to whichever commit fills the log or to
    // the close of the last connection.  With synchronous = NORMAL a commit
    // was never synced anyway; a power cut may take the latest runs, never
    // part of one.
    db->exec("PRAGMA wal_autocheckpoint = 0");
    // Once copied back, the log starts again from its beginning; a large
    // run's log file is cut back to this size then, not kept at its largest.
    db->exec("PRAGMA journal_size_limit = 67108864");
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The run's row goes in after its APs' rows (its values are final only
    // once the report is written): a connection that enforced the keys
    // would refuse those first.  Nothing is ever deleted here.
    db->exec("PRAGMA foreign_keys = OFF");
    return db;
}

std::unique_ptr<Db> open_for_reading(const std::string& path, int wait_ms) {
    std::unique_ptr<Db> db;
    try {
        db = std::make_unique<Db>(path, false, false);
    } catch (const StoreError& e) {
        if (e.kind() == StoreError::cannot_open) throw StoreError(StoreError::missing, e.what());
        throw;
    }
    db->busy_timeout(wait_ms);
    if (!check_header(read_header(*db))) throw StoreError(StoreError::foreign, "holds no recorded run");
    check_tables(*db);
    return db;
}

}  // namespace quarnel::store
