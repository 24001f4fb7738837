#include "store/server_schema.hpp"

#include <string>

#include "report/texts.hpp"

namespace quarnel::store {

namespace {

// A database is ours once it holds this table, whose one row is the schema
// version its tables are of.  Step v brings a database of version v to
// v + 1; the first tables on a server are of version 3, the version the
// file engine had reached with the same columns, so both engines count
// versions alike.  A later schema adds a step and never edits an earlier
// one.
constexpr int kFirstServerVersion = 3;
constexpr const char* kSteps[kSchemaVersion - kFirstServerVersion + 1] = {
    // (none) -> 3: the first tables.
    R"sql(
CREATE TABLE quarnel_schema (
    version integer NOT NULL
);
CREATE TABLE procedure (
    id       smallint PRIMARY KEY,
    key      text NOT NULL UNIQUE,
    title    text NOT NULL,
    recovery text NOT NULL
);
CREATE TABLE run (
    id           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    started_utc  text NOT NULL,
    banner_local text,
    site         text NOT NULL,
    host         text NOT NULL,
    site_dir     text NOT NULL,
    tool_version text NOT NULL,
    options      text NOT NULL,
    summary_file text,
    exit_status  integer NOT NULL,
    aps          bigint NOT NULL,
    exposed      bigint NOT NULL,
    unverified   bigint NOT NULL,
    n_image_partition_swap    bigint NOT NULL,
    n_devshell                bigint NOT NULL,
    n_simple_archive_download bigint NOT NULL,
    n_image_integrity_failed  bigint NOT NULL,
    n_low_flash_cleanup       bigint NOT NULL,
    n_enable_mode_failed      bigint NOT NULL
);
CREATE INDEX run_by_site ON run (site, id);
CREATE TABLE ap (
    run_id           bigint NOT NULL REFERENCES run (id) ON DELETE CASCADE,
    "row"            integer NOT NULL,
    name             text NOT NULL,
    ip               text NOT NULL,
    model            text,
    -- A procedure's id, as the procedure table lists them.  Checked by
    -- value rather than by reference: a reference is looked up row by row
    -- and made a run's COPY take a fifth longer.
    procedure_id     smallint CHECK (procedure_id BETWEEN 1 AND 6),
    failures         text NOT NULL,
    unverified       text NOT NULL,
    hostname         text,
    model_covered    boolean,
    cnss             boolean,
    primary_image    text,
    primary_buggy    boolean,
    backup_image     text,
    backup_buggy     boolean,
    boot_partition   text,
    boot_is_part1    boolean,
    integrity_failed boolean,
    part2_free_mb    double precision,
    part2_low        boolean,
    part1_free_mb    double precision,
    part1_low        boolean,
    file             text,
    file_size        bigint,
    file_mtime       text,
    -- The key carries every column a comparison of two runs reads, so that
    -- it is answered from the index alone.
    PRIMARY KEY (run_id, "row") INCLUDE (name, ip, model, procedure_id, failures, unverified, boot_partition,
                                         part1_free_mb, part2_free_mb, primary_image, backup_image,
                                         integrity_failed, file)
);
CREATE INDEX ap_by_name ON ap (name, run_id, "row");
CREATE TABLE evidence (
    run_id    bigint NOT NULL REFERENCES run (id) ON DELETE CASCADE,
    first_row integer NOT NULL,
    aps       integer NOT NULL,
    raw_bytes bigint NOT NULL,
    data      bytea NOT NULL,
    PRIMARY KEY (run_id, first_row)
);
INSERT INTO quarnel_schema (version) VALUES (3);
)sql",
};

int version_of(PgConn& conn) {
    // to_regclass finds the table on the connection's search path, as every
    // statement of ours does, and gives NULL rather than an error without it.
    PgResult r = conn.query("SELECT to_regclass('quarnel_schema') IS NOT NULL, "
                            "to_regclass('run') IS NOT NULL OR to_regclass('ap') IS NOT NULL");
    if (r.text(0, 0) == "f") {
        if (r.text(0, 1) == "t") throw StoreError(StoreError::foreign, "holds tables of another program, not runs of ours");
        return 0;
    }
    PgResult v = conn.query("SELECT max(version) FROM quarnel_schema");
    if (v.is_null(0, 0)) throw StoreError(StoreError::foreign, "is damaged (no schema version)");
    return static_cast<int>(v.integer(0, 0));
}

void check_known(int version) {
    if (version > kSchemaVersion)
        throw StoreError(StoreError::too_new, "was written by a newer quarnel (schema version " + std::to_string(version) +
                                                  ", this one knows up to " + std::to_string(kSchemaVersion) + ")");
}

void fill_procedures(PgConn& conn) {
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) {
        const std::string id = std::to_string(i + 1);
        conn.query("INSERT INTO procedure (id, key, title, recovery) VALUES ($1, $2, $3, $4) "
                   "ON CONFLICT (id) DO UPDATE SET key = EXCLUDED.key, title = EXCLUDED.title, "
                   "recovery = EXCLUDED.recovery",
                   {{id}, {kProcedureKeys[i]}, {report::kProcedures[i].section_title},
                    {report::kProcedures[i].record_text}});
    }
}

}  // namespace

void ready_server_schema(PgConn& conn, Access access, int wait_ms) {
    if (access == Access::read) {
        const int version = version_of(conn);
        if (version == 0) throw StoreError(StoreError::missing, "holds no recorded run (no tables of ours)");
        check_known(version);
        return;
    }
    // A lock not had within the wait ends the statement that waits for it;
    // no wait at all is asked for by a try, since a lock_timeout of 0 would
    // mean waiting for ever.
    const std::string timeout = "SET lock_timeout = " + std::to_string(wait_ms);
    conn.exec(timeout.c_str());
    conn.exec("BEGIN");
    try {
        const std::string key = std::to_string(kSchemaLockKey);
        if (wait_ms > 0) {
            try {
                conn.query("SELECT pg_advisory_xact_lock($1)", {{key}});
            } catch (const StoreError& e) {
                if (e.kind() != StoreError::busy) throw;
                throw StoreError(StoreError::busy, "is being set up by another recorder, past --db-wait");
            }
        } else if (conn.query("SELECT pg_try_advisory_xact_lock($1)", {{key}}).text(0, 0) != "t") {
            throw StoreError(StoreError::busy, "is being set up by another recorder (--db-wait 0)");
        }
        const int version = version_of(conn);
        check_known(version);
        if (version < kSchemaVersion) {
            try {
                for (int v = version < kFirstServerVersion ? kFirstServerVersion - 1 : version; v < kSchemaVersion; ++v)
                    conn.exec(kSteps[v - (kFirstServerVersion - 1)]);
                fill_procedures(conn);
            } catch (const StoreError& e) {
                throw StoreError(e.kind(), std::string(version == 0 ? "cannot get its tables made: "
                                                                    : "cannot get its tables brought forward: ") +
                                               e.what());
            }
        }
        // Proves the login may write every table a run goes into, before
        // the run; nothing is left of the test.
        PgResult w = conn.query("SELECT has_table_privilege('run', 'INSERT') AND has_table_privilege('ap', 'INSERT') "
                                "AND has_table_privilege('evidence', 'INSERT') "
                                "AND NOT pg_catalog.current_setting('transaction_read_only')::boolean");
        if (w.text(0, 0) != "t") throw StoreError(StoreError::read_only, "cannot be written with this login");
        conn.exec("COMMIT");
    } catch (...) {
        // The connection may be gone; the server rolls back then.
        try {
            conn.exec("ROLLBACK");
        } catch (const StoreError&) {
        }
        throw;
    }
    conn.exec("RESET lock_timeout");
}

}  // namespace quarnel::store
