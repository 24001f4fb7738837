// The database's tables, how a file is recognised as ours, and how an older
// one is brought forward.
#include <sqlite3.h>

#include <string>

#include <sys/stat.h>

#include "report/texts.hpp"
#include "store/evidence_blocks.hpp"
#include "store/sqlite_schema.hpp"

namespace quarnel::store {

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
    // 2 -> 3: runs name their site and the host that collected it, and the
    // evidence moves out of the AP rows into compressed blocks of its own
    // (done by move_evidence below, between this step and the column's
    // removal).  A run recorded before names its site by its directory's
    // own name, as the summary file is named, and no host.  A log under the
    // run's directory is named by its path below it.
    R"sql(
ALTER TABLE run ADD COLUMN site TEXT NOT NULL DEFAULT '';
ALTER TABLE run ADD COLUMN host TEXT NOT NULL DEFAULT '';
UPDATE run SET site = substr(site_dir, length(rtrim(site_dir, replace(site_dir, '/', ''))) + 1);
UPDATE ap SET file = substr(ap.file, length(run.site_dir) + 2) FROM run
 WHERE run.id = ap.run_id AND length(ap.file) > length(run.site_dir) + 1
   AND substr(ap.file, 1, length(run.site_dir) + 1) = run.site_dir || '/';
DROP INDEX run_by_site;
CREATE INDEX run_by_site_name ON run (site, id);
CREATE TABLE evidence (
    run_id    INTEGER NOT NULL REFERENCES run (id) ON DELETE CASCADE,
    first_row INTEGER NOT NULL,
    aps       INTEGER NOT NULL,
    raw_bytes INTEGER NOT NULL,
    data      BLOB NOT NULL,
    PRIMARY KEY (run_id, first_row)
);
)sql",
};

// What the 2 -> 3 step leaves to code: each run's evidence column packed
// into blocks as a recording makes them, then the column dropped.
void move_evidence(Db& db) {
    Stmt read(db, "SELECT run_id, row, evidence FROM ap ORDER BY run_id, row");
    Stmt put(db, "INSERT INTO evidence (run_id, first_row, aps, raw_bytes, data) VALUES (?1, ?2, ?3, ?4, ?5)");
    std::int64_t run = 0, first = 0;
    std::vector<std::optional<std::string>> texts;
    bool any = false;
    auto flush = [&] {
        if (any) {
            EvidenceBlock b = pack_evidence(first, texts.begin(), texts.end());
            put.bind(1, run).bind(2, b.first_row).bind(3, b.aps).bind(4, b.raw_bytes).bind_blob(5, b.data);
            put.step();
            put.reset();
        }
        texts.clear();
        any = false;
    };
    while (read.step()) {
        const std::int64_t r = read.integer(0), row = read.integer(1);
        // Blocks hold the rows of one run, kEvidenceBlock rows at a time
        // from row 1, with no gaps (a row with no evidence is held as such).
        if (r != run || (row - 1) / static_cast<std::int64_t>(kEvidencePerBlock) != (first - 1) / static_cast<std::int64_t>(kEvidencePerBlock) ||
            row != first + static_cast<std::int64_t>(texts.size())) {
            flush();
            run = r;
            first = row;
        }
        std::optional<std::string> t = read.opt_text(2);
        any |= t.has_value();
        texts.push_back(std::move(t));
    }
    flush();
    read.reset();
    db.exec("ALTER TABLE ap DROP COLUMN evidence");
}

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


// Whether the path names something already: a file made by this process
// is removed again if the store is refused.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::unique_ptr<Db> open_for_recording(const std::string& path, int wait_ms, bool& made_tables) {
    auto db = std::make_unique<Db>(path, true, true);
    db->busy_timeout(wait_ms);
    if (db->read_only()) throw StoreError(StoreError::read_only, "is read-only");
    // Runs are written in bulk, one whole site at a time: the largest pages
    // mean the fewest frames to write into the log, checksum and copy back.
    // Only a new, empty file takes the setting; an older database keeps the
    // size it was made with.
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
        made_tables = version == 0;
        for (; version < kSchemaVersion; ++version) {
            db->exec(kSteps[version]);
            if (version == 2) move_evidence(*db);
        }
        if (h.user_version < kSchemaVersion) {
            fill_procedures(*db);
            // PRAGMA takes no parameters; both numbers are the constants above.
            static_assert(kApplicationId == 1364348492 && kSchemaVersion == 3);
            db->exec("PRAGMA application_id = 1364348492");
            db->exec("PRAGMA user_version = 3");
        }
    }, true);
    // Two processes may record at once: readers never wait for the writer,
    // and a writer waits for the other's commit instead of failing.
    Stmt st(*db, "PRAGMA journal_mode = WAL");
    if (!st.step() || st.text(0) != "wal")
        throw StoreError(StoreError::other, "cannot be switched to write-ahead logging");
    // A run the command reports as recorded survives a power cut: every
    // commit syncs the log.  The recording then copies the log back into the
    // database file and empties it (store/sqlite_store.cpp), so the file
    // alone holds every run once the command has exited.
    db->exec("PRAGMA synchronous = FULL");
    // A run of a large site touches every page of the AP table's newest end:
    // with the default cache of 2 MB those pages would be spilled to the log
    // and read back again before the commit.  Memory is taken only as pages
    // are used.
    db->exec("PRAGMA cache_size = -262144");
    // The run's row goes in first, so every AP row and evidence block can be
    // checked against it.
    db->exec("PRAGMA foreign_keys = ON");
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
    Header h = read_header(*db);
    if (!check_header(h)) throw StoreError(StoreError::foreign, "holds no recorded run");
    // An older database is read as it is, but its evidence and site names
    // are where the current schema keeps them only once a recording has
    // brought it forward.
    if (h.user_version < kSchemaVersion)
        throw StoreError(StoreError::other, "is of an older schema (version " + std::to_string(h.user_version) +
                                                  "); record a run into it to bring it forward");
    check_tables(*db);
    return db;
}

}  // namespace

std::unique_ptr<Db> open_sqlite(const std::string& path, Access access, int wait_ms, bool& created) {
    if (access == Access::read) return open_for_reading(path, wait_ms);
    // What this process made goes again if the store is refused: a file
    // that was not there, whose tables it wrote (another process may have
    // made the same new file a moment before, and be using it).
    const bool was_there = exists(path);
    bool made_tables = false;
    try {
        auto db = open_for_recording(path, wait_ms, made_tables);
        created = made_tables && !was_there;
        return db;
    } catch (...) {
        // The connection is closed by now.
        if (!was_there && made_tables) remove_database_files(path);
        throw;
    }
}

void remove_database_files(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

}  // namespace quarnel::store
