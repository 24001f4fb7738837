/* The floor of recording a run in SQLite: the same rows and bytes a
 * recorded run wrote, written again with nothing else around them.
 *
 *   store_floor SOURCE_DB RUN_ID TARGET_DB
 *
 * Reads run RUN_ID of SOURCE_DB (its run row, AP rows and evidence blocks)
 * into memory, then, timed, opens TARGET_DB (of the same schema) as the
 * command does for recording (write-ahead log, synchronous = FULL, foreign
 * keys on), writes the run in one transaction of one prepared INSERT per row
 * (the APs in their table's key order, as the command writes them),
 * commits, copies the log back into the file with a TRUNCATE checkpoint and
 * closes: the database file then complete, as the command must leave it.
 * Prints the timed part's seconds.  Compiled by bench/bench_store.py at
 * benchmark time against the system's SQLite. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct rows {
    int columns;
    int count;
    sqlite3_value **values; /* count * columns */
};

static void die(sqlite3 *db, const char *what) {
    fprintf(stderr, "store_floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
    exit(1);
}

static void read_rows(sqlite3 *db, const char *sql, sqlite3_int64 run, struct rows *out) {
    sqlite3_stmt *st;
    if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) != SQLITE_OK) die(db, sql);
    sqlite3_bind_int64(st, 1, run);
    out->columns = sqlite3_column_count(st);
    out->count = 0;
    int cap = 1024;
    out->values = malloc(sizeof(sqlite3_value *) * (size_t)cap * (size_t)out->columns);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (out->count == cap) {
            cap *= 2;
            out->values = realloc(out->values, sizeof(sqlite3_value *) * (size_t)cap * (size_t)out->columns);
        }
        for (int c = 0; c < out->columns; ++c)
            out->values[(size_t)out->count * (size_t)out->columns + (size_t)c] = sqlite3_value_dup(sqlite3_column_value(st, c));
        out->count++;
    }
    if (rc != SQLITE_DONE) die(db, sql);
    sqlite3_finalize(st);
}

/* INSERT INTO table VALUES (?1, ..., ?n) for every row, with column
 * `id_column` bound to `id` instead (the run's new id), or left out of the
 * run row itself (id_column -1: the first column, the id, takes NULL). */
static void write_rows(sqlite3 *db, const char *table, const struct rows *r, int id_column, sqlite3_int64 id) {
    char sql[4096];
    int n = snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (", table);
    for (int c = 0; c < r->columns; ++c) n += snprintf(sql + n, sizeof sql - (size_t)n, c ? ", ?%d" : "?%d", c + 1);
    snprintf(sql + n, sizeof sql - (size_t)n, ")");
    sqlite3_stmt *st;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, NULL) != SQLITE_OK) die(db, sql);
    for (int i = 0; i < r->count; ++i) {
        for (int c = 0; c < r->columns; ++c) {
            if (c == id_column) sqlite3_bind_int64(st, c + 1, id);
            else if (id_column < 0 && c == 0) sqlite3_bind_null(st, c + 1);
            else sqlite3_bind_value(st, c + 1, r->values[(size_t)i * (size_t)r->columns + (size_t)c]);
        }
        if (sqlite3_step(st) != SQLITE_DONE) die(db, table);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

static void exec(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) die(db, sql);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: store_floor SOURCE_DB RUN_ID TARGET_DB\n");
        return 2;
    }
    const sqlite3_int64 run = atoll(argv[2]);
    sqlite3 *src;
    if (sqlite3_open_v2(argv[1], &src, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) die(src, argv[1]);
    struct rows run_row, aps, evidence;
    read_rows(src, "SELECT * FROM run WHERE id = ?1", run, &run_row);
    read_rows(src, "SELECT * FROM ap WHERE run_id = ?1 ORDER BY name, row", run, &aps);
    read_rows(src, "SELECT * FROM evidence WHERE run_id = ?1 ORDER BY first_row", run, &evidence);
    if (run_row.count != 1) die(src, "no such run");

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    sqlite3 *db;
    if (sqlite3_open_v2(argv[3], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) die(db, argv[3]);
    sqlite3_busy_timeout(db, 10000);
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db, "PRAGMA synchronous = FULL");
    exec(db, "PRAGMA cache_size = -262144");
    exec(db, "PRAGMA foreign_keys = ON");
    exec(db, "BEGIN IMMEDIATE");
    write_rows(db, "run", &run_row, -1, 0);
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    write_rows(db, "ap", &aps, 0, id);
    write_rows(db, "evidence", &evidence, 0, id);
    exec(db, "COMMIT");
    if (sqlite3_wal_checkpoint_v2(db, NULL, SQLITE_CHECKPOINT_TRUNCATE, NULL, NULL) != SQLITE_OK) die(db, "checkpoint");
    sqlite3_close(db);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%.6f\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    return 0;
}
