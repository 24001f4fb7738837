// One run into the store: its row and one row per AP of the status table,
// in one transaction.
//
// A site of 20,000 APs is 20,000 rows, and writing them costs about as much
// as the analysis of a site of small logs.  So each AP's row is made on the
// thread that read its log, and a writer thread puts the rows into the AP
// table while the analysis goes on, in a transaction that only the report's
// end commits; when it cannot hold the write lock that long, it keeps them
// in a temporary table of the connection's own (no lock on the database)
// and copies them into the AP table while the report is written.  What is
// left for the run's end is the run's row and a commit that finds the AP
// rows' pages in the write-ahead log already.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "analysis/walk.hpp"
#include "sys/system.hpp"
#include "report/explanation.hpp"
#include "report/json.hpp"
#include "report/texts.hpp"
#include "store/store.hpp"

namespace quarnel::store {

namespace {

using analysis::AnalysedAp;
using analysis::AnalysedFleet;

// "2026-12-22T14:13:00.123456789Z" from nanoseconds since the epoch: sorts
// as text, and SQLite's date functions read it.  Formatted by hand: one per
// AP of a large site, where strftime's locale and time zone machinery would
// cost more than the row's insertion.
void append_utc_text(std::string& out, std::int64_t ns, int digits) {
    std::int64_t secs = ns / 1000000000, frac = ns % 1000000000;
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    std::int64_t days = secs / 86400, rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    char buf[20];
    auto put = [&](int at, std::int64_t v, int width) {
        for (int i = at + width - 1; i >= at; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
    };
    put(0, y, 4), put(5, m, 2), put(8, d, 2), put(11, rest / 3600, 2), put(14, rest / 60 % 60, 2), put(17, rest % 60, 2);
    buf[4] = buf[7] = '-', buf[10] = 'T', buf[13] = buf[16] = ':';
    out.append(buf, sizeof buf - 1);
    if (digits > 0) {
        char f[16];
        for (int i = 8; i >= 0; --i, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
        out += '.';
        out.append(f, static_cast<std::size_t>(digits));
    }
    out += 'Z';
}

// The walk's paths start with LOG_DIR as given; stored absolute, they name
// the file whatever directory a query runs in.  The directory's absolute
// form is known already, so no AP costs a look at the working directory.
std::string absolute_log_path(const analysis::RunInfo& run, const std::string& fp) {
    const std::string& given = run.log_dir;
    if (given.empty() || fp.compare(0, given.size(), given) != 0) return analysis::absolute_path(fp);
    std::string_view rel = std::string_view(fp).substr(given.size());
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    else if (given.back() != '/') return analysis::absolute_path(fp);
    return analysis::join_path(run.absolute_dir, rel);
}

// One row's values by parameter position (from 1), its texts one after
// another in one buffer: a row costs one allocation, and it is a copy, so
// that it can be written on another thread whatever becomes of the fleet.
template <int N>
class Values {
public:
    static constexpr int kParameters = N;

    void integer(int i, std::int64_t v) {
        cells_[i].kind = Cell::integer;
        cells_[i].i = v;
    }
    void integer(int i, const std::optional<std::int64_t>& v) {
        if (v) integer(i, *v);
    }
    void real(int i, double v) {
        cells_[i].kind = Cell::real;
        cells_[i].d = v;
    }
    void text(int i, std::string_view v) {
        begin_text(i);
        texts_.append(v);
        end_text(i);
    }
    void opt_text(int i, const std::optional<std::string>& v) {
        if (v) text(i, *v);
    }
    // A text built in place: begin_text, appends to texts(), end_text.
    void begin_text(int i) { cells_[i].at = static_cast<std::uint32_t>(texts_.size()); }
    std::string& texts() { return texts_; }
    void end_text(int i) {
        cells_[i].kind = Cell::text;
        cells_[i].size = static_cast<std::uint32_t>(texts_.size() - cells_[i].at);
    }
    void reserve(std::size_t bytes) { texts_.reserve(bytes); }

    bool is_set(int i) const { return cells_[i].kind != Cell::null; }
    std::string_view text_at(int i) const { return std::string_view(texts_).substr(cells_[i].at, cells_[i].size); }

    // Binds values `from` to N, each as the parameter of its number; a
    // value never set is NULL.
    void bind(Stmt& st, int from) const {
        for (int i = from; i <= N; ++i) {
            const Cell& c = cells_[i];
            switch (c.kind) {
                case Cell::null: st.bind_null(i); break;
                case Cell::integer: st.bind(i, c.i); break;
                case Cell::real: st.bind(i, c.d); break;
                case Cell::text: st.bind(i, text_at(i)); break;
            }
        }
    }

private:
    struct Cell {
        enum Kind : std::uint8_t { null, integer, real, text } kind = null;
        std::uint32_t at = 0, size = 0;
        union {
            std::int64_t i = 0;
            double d;
        };
    };
    std::array<Cell, N + 1> cells_{};
    std::string texts_;
};

constexpr const char* kInsertRun = R"sql(
INSERT INTO run (started_utc, banner_local, site_dir, tool_version, options, summary_file, exit_status,
                 aps, exposed, unverified,
                 n_image_partition_swap, n_devshell, n_simple_archive_download,
                 n_image_integrity_failed, n_low_flash_cleanup, n_enable_mode_failed, id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)
)sql";
using RunValues = Values<17>;  // ?17, the id, bound when it is known

// An AP row's columns after run_id, in the order of its values' parameters
// (?2 on; ?1 is the run's id).
constexpr const char* kApColumns =
    "row, name, ip, model, procedure_id, failures, unverified, "
    "hostname, model_covered, cnss, primary_image, primary_buggy, backup_image, backup_buggy, "
    "boot_partition, boot_is_part1, integrity_failed, part2_free_mb, part2_low, part1_free_mb, part1_low, "
    "file, file_size, file_mtime, evidence";
using ApValues = Values<26>;

std::optional<std::int64_t> flag(const std::optional<bool>& b) {
    if (!b) return std::nullopt;
    return *b ? 1 : 0;
}

template <class T>
std::optional<std::int64_t> second_flag(const extract::Reading<T>& r) {
    if (!r) return std::nullopt;
    return r->second ? 1 : 0;
}

ApValues log_ap_row(const analysis::RunInfo& run, const AnalysedAp& ap, std::int64_t row) {
    const analysis::Facts& f = ap.facts;
    ApValues v;
    v.reserve(ap.line_text.empty() ? 256 : 1024);
    v.integer(2, row);
    v.text(3, ap.name());
    v.text(4, ap.ip());
    if (f.model) v.text(5, f.model->first);
    if (ap.verdict.recovery) v.integer(6, static_cast<std::int64_t>(*ap.verdict.recovery + 1));
    // Codes and fact keys, comma-separated.
    v.begin_text(7);
    for (const analysis::FailureCode& c : ap.verdict.failures) {
        if (&c != ap.verdict.failures.begin()) v.texts() += ',';
        v.texts() += report::code_name(c.code);
    }
    v.end_text(7);
    v.begin_text(8);
    const std::size_t facts_at = v.texts().size();
    ap.verdict.unverified.for_each([&](analysis::Fact fact) {
        if (v.texts().size() != facts_at) v.texts() += ',';
        v.texts() += report::fact_key(fact);
    });
    v.end_text(8);
    v.opt_text(9, f.hostname);
    v.integer(10, second_flag(f.model));
    v.integer(11, std::int64_t{f.cnss ? 1 : 0});
    auto image = [&](int col, const extract::ImageCheck& c) {
        v.opt_text(col, c.image);
        v.integer(col + 1, flag(c.buggy));
    };
    image(12, f.primary);
    image(14, f.backup);
    if (f.boot) v.text(16, f.boot->first);
    v.integer(17, second_flag(f.boot));
    v.integer(18, flag(f.integrity_failed));
    auto mb = [&](int col, const extract::Reading<double>& r) {
        if (r) v.real(col, r->first);
        v.integer(col + 1, second_flag(r));
    };
    mb(19, f.part2_free);
    mb(21, f.part1_free);
    v.text(23, absolute_log_path(run, ap.file.fp));
    if (ap.file.size >= 0) v.integer(24, ap.file.size);
    if (ap.file.mtime_ns >= 0) {
        v.begin_text(25);
        append_utc_text(v.texts(), ap.file.mtime_ns, 9);
        v.end_text(25);
    }
    // The evidence lines, when the run kept them (the command always does
    // with --db); NULL otherwise.  Made from the AP alone, so on the thread
    // that read its log.
    if (!ap.line_text.empty()) v.text(26, report::evidence_json(ap));
    return v;
}

// The facts stay NULL: no log was read for such an AP.
ApValues entry_row(const analysis::EnableFailedAp& ap, std::int64_t row) {
    ApValues v;
    v.integer(2, row);
    v.text(3, ap.name);
    v.text(4, ap.ip);
    v.opt_text(5, ap.model);
    v.integer(6, static_cast<std::int64_t>(analysis::kEnableModeFailed + 1));
    v.text(7, std::string_view());
    v.text(8, std::string_view());
    return v;
}

RunValues run_row(const AnalysedFleet& fleet, const RunOutcome& outcome) {
    RunValues v;
    const auto started_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(fleet.run.started.time_since_epoch()).count();
    v.begin_text(1);
    append_utc_text(v.texts(), started_ns, 6);
    v.end_text(1);
    if (!outcome.banner_time.empty()) v.text(2, outcome.banner_time);
    v.text(3, fleet.run.absolute_dir);
    v.text(4, outcome.tool_version);
    v.begin_text(5);
    v.texts() += '[';
    for (std::size_t i = 0; i < outcome.arguments.size(); ++i) {
        if (i > 0) v.texts() += ", ";
        report::append_json_string(v.texts(), outcome.arguments[i]);
    }
    v.texts() += ']';
    v.end_text(5);
    if (!outcome.summary_file.empty()) v.text(6, outcome.summary_file);
    v.integer(7, std::int64_t{outcome.exit_status});
    std::int64_t unverified = 0, exposed = static_cast<std::int64_t>(fleet.enable_failed.size());
    for (const AnalysedAp& ap : fleet.aps) {
        unverified += !ap.verdict.unverified.empty();
        exposed += ap.verdict.recovery.has_value();
    }
    v.integer(8, static_cast<std::int64_t>(fleet.aps.size() + fleet.enable_failed.size()));
    v.integer(9, exposed);
    v.integer(10, unverified);
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i)
        v.integer(11 + static_cast<int>(i), static_cast<std::int64_t>(fleet.recovery[i].size()));
    return v;
}

// The run's rows wait in a table of the connection's own (in memory, not
// in the database file: writing it takes no lock), filled as the APs are
// evaluated.  It is keyed like the AP table, so that the copy reads them in
// the AP table's key order (name, then place in the status table): each
// row then lands at the end of the table's newest pages, with no search
// down the tree and no half-empty pages left by splits.
std::string stage_sql() {
    std::string sql = "CREATE TEMP TABLE ap_rows (";
    sql += kApColumns;
    sql += ", PRIMARY KEY (name, row)) WITHOUT ROWID";
    return sql;
}

// One row's insertion, its values by parameter number from `first` on
// (?1 is the run's id, which the stage does not hold).
std::string insert_sql(const char* into, int first) {
    std::string sql = into;
    sql += kApColumns;
    sql += ") VALUES (";
    for (int i = first; i <= ApValues::kParameters; ++i) sql += (i > first ? ", ?" : "?") + std::to_string(i);
    return sql + ")";
}

std::string stage_row_sql() { return insert_sql("INSERT INTO temp.ap_rows (", 2); }

// A row straight into the AP table, for a run that holds the write lock
// while it is analysed (see Recorder::Impl::work).
std::string insert_row_sql() { return insert_sql("INSERT INTO main.ap (run_id, ", 1); }

std::string copy_rows_sql() {
    std::string sql = "INSERT INTO main.ap (run_id, ";
    sql += kApColumns;
    sql += ") SELECT ?1, ";
    sql += kApColumns;
    return sql + " FROM temp.ap_rows ORDER BY name, row";
}

// The run's id, under the write lock: the AP rows go in before the run's
// row, whose values are final only once the report is written.
std::int64_t next_run_id(Db& db) {
    Stmt st(db, "SELECT coalesce(max(id), 0) + 1 FROM run");
    return st.step() ? st.integer(0) : 1;
}

void copy_rows(Db& db, std::int64_t id) {
    Stmt st(db, copy_rows_sql().c_str());
    st.bind(1, id);
    st.step();
}

void write_run(Db& db, std::int64_t id, const RunValues& run) {
    Stmt st(db, kInsertRun);
    run.bind(st, 1);
    st.bind(RunValues::kParameters, id);
    st.step();
}

void roll_back(Db& db) noexcept {
    if (!sqlite3_get_autocommit(db.handle())) sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// Starts `body` on a thread with the host's signals held back, so that a
// stop signal still reaches the main thread's blocking calls; false when no
// thread can be started (or SQLite was built without threads).
template <class F>
bool start_thread(std::thread& t, F&& body) {
    if (sqlite3_threadsafe() == 0) return false;
    try {
        sys::SignalsHeldBack held;
        t = std::thread(std::forward<F>(body));
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
}

}  // namespace

struct Recorder::Impl {
    Db& db;
    int wait_ms;
    const LogCheckpoint* checkpoint;
    analysis::RunInfo run;
    std::size_t rows = 0;   // taken so far, entries included: the next row's place is rows + 1
    bool complete = false;  // all_in() was called

    // One row per AP log, made by judged() on the thread that read the log,
    // by the log's place in the walk.  How many logs there are is not known
    // while the workers run (the walk is still listing), so the rows go in
    // blocks made as the places reach them: a block never moves once made,
    // and a worker writing its row touches no other's.  A place past the
    // last block has its row made on the main thread instead.
    static constexpr std::size_t kBlock = 1024, kBlocks = std::size_t{1} << 16;
    std::unique_ptr<std::atomic<ApValues*>[]> made{new std::atomic<ApValues*>[kBlocks]()};

    // What the writer is to stage next: rows made above, by their place,
    // and rows made on the main thread (an AP that judged() did not see, an
    // enable-mode entry).  Handed over in batches, so that an AP costs the
    // main thread no wake-up of the writer.
    std::vector<std::uint32_t> pending_made;
    std::vector<ApValues> pending_rows;
    std::vector<ApValues> nothing;
    static constexpr std::size_t kBatch = 256;

    // The writer: it alone uses the connection from the first row on,
    // until the main thread has joined it.
    enum class Stage : std::uint8_t { staging, writing, written, committed, commit_failed, given_up };
    std::thread writer;
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::staging;
    bool all_in = false;             // no more rows will come
    std::optional<RunValues> claim;  // commit() hands over the run's row
    bool quit = false;               // the run ends without a record
    std::int64_t id = 0;
    std::exception_ptr error;  // the stage, or the early commit, failed

    Impl(Db& d, int wait, const LogCheckpoint* ckpt) : db(d), wait_ms(wait), checkpoint(ckpt) {
        db.exec("PRAGMA temp_store = MEMORY");
        db.exec(stage_sql().c_str());
    }

    std::int64_t next_row() const { return static_cast<std::int64_t>(rows) + 1; }

    ~Impl() {
        for (std::size_t b = 0; b < kBlocks; ++b) delete[] made[b].load(std::memory_order_relaxed);
    }

    // Place i's row, or null when its block is not there (nor made: `make`).
    ApValues* made_at(std::size_t i, bool make) {
        const std::size_t b = i / kBlock;
        if (b >= kBlocks) return nullptr;
        ApValues* block = made[b].load(std::memory_order_acquire);
        if (block == nullptr && make) {
            std::unique_ptr<ApValues[]> fresh(new ApValues[kBlock]);
            if (made[b].compare_exchange_strong(block, fresh.get(), std::memory_order_acq_rel,
                                                std::memory_order_acquire))
                block = fresh.release();
        }
        return block == nullptr ? nullptr : block + i % kBlock;
    }

    void judged(std::size_t i, const AnalysedAp& ap) noexcept {
        try {
            if (ApValues* slot = made_at(i, true)) *slot = log_ap_row(run, ap, static_cast<std::int64_t>(i) + 1);
        } catch (...) {
            // The main thread makes this row when the AP is evaluated.
        }
    }

    void unjudged(std::size_t first) noexcept {
        for (std::size_t b = first / kBlock; b < kBlocks; ++b) {
            ApValues* block = made[b].load(std::memory_order_acquire);
            if (block == nullptr) continue;
            for (std::size_t k = b == first / kBlock ? first % kBlock : 0; k < kBlock; ++k) block[k] = ApValues();
        }
    }

    void evaluated(const AnalysedAp& ap) {
        const std::size_t i = rows;
        // Place i's row was made before the walk-order loop took log i.
        if (const ApValues* slot = made_at(i, false); slot != nullptr && slot->is_set(2)) {
            ++rows;
            if (!writer.joinable()) return stage_rows(nothing, {static_cast<std::uint32_t>(i)});
            std::lock_guard lock(mutex);
            pending_made.push_back(static_cast<std::uint32_t>(i));
            if (pending_made.size() >= kBatch) changed.notify_all();
            return;
        }
        add(log_ap_row(run, ap, next_row()));
    }

    void add(ApValues&& row) {
        ++rows;
        if (!writer.joinable()) {
            std::vector<ApValues> one;
            one.push_back(std::move(row));
            return stage_rows(one);
        }
        std::lock_guard lock(mutex);
        pending_rows.push_back(std::move(row));
        if (pending_rows.size() >= kBatch) changed.notify_all();
    }

    void add_entries(const AnalysedFleet& fleet) {
        if (complete) return;
        // Observed or not, the rows are the fleet's, in status table order.
        if (rows == 0)
            for (const AnalysedAp& ap : fleet.aps) add(log_ap_row(fleet.run, ap, next_row()));
        for (const analysis::EnableFailedAp& ap : fleet.enable_failed) add(entry_row(ap, next_row()));
        complete = true;
        std::lock_guard lock(mutex);
        all_in = true;
        changed.notify_all();
    }

    // Into the stage, each row's memory returned as it goes in.
    void stage_rows(std::vector<ApValues>& batch, const std::vector<std::uint32_t>& places = {}) {
        if (error || (batch.empty() && places.empty())) return;
        try {
            // A deferred transaction, on the temporary table alone: the
            // database's own lock is never asked for.
            db.exec("BEGIN");
            Stmt st(db, stage_row_sql().c_str());
            auto put = [&](ApValues& row) {
                row.bind(st, 2);
                st.step();
                st.rewind();
                row = ApValues();
            };
            for (std::uint32_t i : places) put(*made_at(i, false));
            for (ApValues& row : batch) put(row);
            st.reset();
            db.exec("COMMIT");
        } catch (...) {
            roll_back(db);
            error = std::current_exception();
        }
    }

    // ----- straight into the AP table ---------------------------------
    //
    // Two copies of every row (into the stage while the logs are read, then
    // into the AP table at the end) cost more than the analysis of a site
    // of small logs, and the second one comes after it.  So when the write
    // lock is free as the first rows come, the writer takes it and puts the
    // rows into the AP table itself, in the run's transaction, as they come:
    // the end of the run then finds them written.  The lock is held so only
    // for a bounded time (kHoldMost, or half of what another recording waits
    // for a lock): a run still being analysed by then rolls its rows back,
    // lets the lock go and stages them instead, as a run that found the lock
    // taken does from the start.  The rows stay in memory until then.
    static constexpr std::chrono::milliseconds kHoldMost{1000};
    bool direct = false;
    std::chrono::steady_clock::time_point held_since;
    std::optional<Stmt> insert;
    std::vector<std::uint32_t> written_places;  // rows in the AP table, kept for a roll-back
    std::vector<ApValues> written_rows;

    std::chrono::milliseconds hold_most() const {
        return std::min<std::chrono::milliseconds>(kHoldMost, std::chrono::milliseconds(wait_ms / 2));
    }

    // Begins the run's transaction if the write lock is free at once: a run
    // that would wait for another process waits at its end, as it always has.
    bool lock_if_free() {
        db.busy_timeout(0);
        const int rc = sqlite3_exec(db.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        db.busy_timeout(wait_ms);
        return rc == SQLITE_OK;
    }

    // Every page of the transaction into the log, before the commit.
    void flush_pages() {
        const int rc = sqlite3_db_cacheflush(db.handle());
        if (rc != SQLITE_OK) db.fail(rc, "cannot be written");
    }

    // Takes the write lock if it is free at once, for the rows to come.
    void try_direct() noexcept {
        if (hold_most().count() <= 0) return;
        try {
            if (!lock_if_free()) return;
            held_since = std::chrono::steady_clock::now();
            direct = true;
            id = next_run_id(db);
            insert.emplace(db, insert_row_sql().c_str());
            insert->bind(1, id);
        } catch (...) {
            insert.reset();
            direct = false;
            roll_back(db);
        }
    }

    void write_direct(std::vector<ApValues>& batch, const std::vector<std::uint32_t>& places) {
        if (error) return;
        try {
            auto put = [&](ApValues& row) {
                row.bind(*insert, 2);
                insert->step();
                insert->rewind();
            };
            for (std::uint32_t i : places) {
                put(*made_at(i, false));
                written_places.push_back(i);
            }
            for (ApValues& row : batch) {
                put(row);
                written_rows.push_back(std::move(row));
            }
        } catch (...) {
            insert.reset();
            direct = false;
            roll_back(db);
            error = std::current_exception();
        }
    }

    // Rolls the run's transaction back; rows written straight into the AP
    // table go to the stage, for commit() to write at the end.
    void undo() noexcept {
        roll_back(db);
        if (!direct) return;
        insert.reset();
        direct = false;
        stage_rows(written_rows, written_places);
        written_rows = std::vector<ApValues>();
        written_places = std::vector<std::uint32_t>();
    }

    bool held_too_long() const { return direct && std::chrono::steady_clock::now() - held_since > hold_most(); }

    void set(Stage state) {
        std::lock_guard lock(mutex);
        stage = state;
        changed.notify_all();
    }

    void work() noexcept {
        // Not a row is written before the log is copied back: the run's first
        // write then starts the log again from its beginning, instead of
        // adding to its end.  The rows wait in memory meanwhile.
        if (checkpoint) checkpoint->wait();
        {
            std::lock_guard lock(mutex);
            if (quit) return;
        }
        try_direct();
        std::vector<ApValues> batch;
        std::vector<std::uint32_t> places;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                auto more = [&] {
                    return quit || all_in || pending_made.size() >= kBatch || pending_rows.size() >= kBatch;
                };
                if (direct) {
                    // Woken in time to let the lock go.
                    if (!changed.wait_until(lock, held_since + hold_most(), more)) {
                        lock.unlock();
                        undo();
                        continue;
                    }
                } else {
                    changed.wait(lock, more);
                }
                if (quit) {
                    lock.unlock();
                    if (direct) roll_back(db);
                    return;
                }
                batch.swap(pending_rows);
                places.swap(pending_made);
            }
            if (held_too_long()) undo();
            if (direct) write_direct(batch, places);
            else stage_rows(batch, places);
            batch.clear();
            places.clear();
            std::lock_guard lock(mutex);
            if (all_in && pending_rows.empty() && pending_made.empty()) break;
        }
        if (error) return set(Stage::given_up);
        if (direct) return finish_direct();
        write_early();
    }

    // Every row in the AP table: the pages into the log now, then the run's
    // row once commit() hands it over, as write_early() below.
    void finish_direct() noexcept {
        try {
            const auto begun = std::chrono::steady_clock::now();
            insert.reset();
            set(Stage::writing);
            flush_pages();
            await_claim(std::chrono::steady_clock::now() - begun);
        } catch (...) {
            undo();
            return set(Stage::given_up);
        }
    }

    // The stage into the AP table, in a transaction that commit() finishes.
    void write_early() noexcept {
        try {
            const auto begun = std::chrono::steady_clock::now();
            if (!lock_if_free()) return set(Stage::given_up);
            set(Stage::writing);
            id = next_run_id(db);
            copy_rows(db, id);
            // Every page into the log now, while the report is written.
            flush_pages();
            const auto took = std::chrono::steady_clock::now() - begun;

            await_claim(took);
        } catch (...) {
            roll_back(db);
            return set(Stage::given_up);
        }
    }

    // The run's rows are written, in a transaction under the write lock; it
    // is committed with the run's row if commit() claims it in time.
    void await_claim(std::chrono::steady_clock::duration took) {
        {
            // The lock is kept for the report's end only for a moment: a run
            // held up (a trace into a pipe nobody reads) lets it go, and
            // writes its rows again at the end.
            std::unique_lock lock(mutex);
            stage = Stage::written;
            changed.notify_all();
            const auto patience =
                std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250), 2 * took);
            changed.wait_for(lock, patience, [&] { return claim.has_value() || quit; });
            if (!claim) {
                lock.unlock();
                undo();
                return set(Stage::given_up);
            }
        }
        try {
            write_run(db, id, *claim);
        } catch (...) {
            undo();
            return set(Stage::given_up);
        }
        // A failed commit is final: the run is reported as not recorded.
        const int rc = sqlite3_exec(db.handle(), "COMMIT", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return set(Stage::committed);
        try {
            db.fail(rc, "cannot be written");
        } catch (...) {
            error = std::current_exception();
        }
        roll_back(db);
        set(Stage::commit_failed);
    }

    void stop_writer() noexcept {
        if (!writer.joinable()) return;
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        changed.notify_all();
        writer.join();
    }
};

Recorder::Recorder(Db& db, int wait_ms, const LogCheckpoint* checkpoint)
    : impl_(std::make_unique<Impl>(db, wait_ms, checkpoint)) {
    Impl& r = *impl_;
    start_thread(r.writer, [&r] { r.work(); });
}

Recorder::~Recorder() { impl_->stop_writer(); }

void Recorder::finish() noexcept { impl_->stop_writer(); }

void Recorder::on_caller_started(const analysis::RunInfo& run) { impl_->run = run; }

void Recorder::on_caller_evaluated(const AnalysedAp& ap) {
    if (!impl_->complete) impl_->evaluated(ap);
}

void Recorder::on_worker_judged(std::size_t i, const AnalysedAp& ap) noexcept { impl_->judged(i, ap); }
void Recorder::on_caller_unjudged(std::size_t first) noexcept { impl_->unjudged(first); }

void Recorder::all_in(const AnalysedFleet& fleet) { impl_->add_entries(fleet); }

std::int64_t Recorder::commit(const AnalysedFleet& fleet, const RunOutcome& outcome) {
    Impl& r = *impl_;
    r.add_entries(fleet);
    RunValues run = run_row(fleet, outcome);
    if (r.writer.joinable()) {
        {
            std::unique_lock lock(r.mutex);
            if (r.stage == Impl::Stage::staging || r.stage == Impl::Stage::writing || r.stage == Impl::Stage::written) {
                r.claim = std::move(run);
                r.changed.notify_all();
                r.changed.wait(lock, [&] { return r.stage > Impl::Stage::written; });
            }
        }
        r.writer.join();
        if (r.stage == Impl::Stage::committed) return r.id;
        if (r.claim) run = std::move(*r.claim);
    }
    if (r.error) std::rethrow_exception(r.error);
    // No early transaction (the lock was taken, or it was given up): the
    // whole run now, waiting for the lock.
    std::int64_t id = 0;
    in_transaction(r.db, [&] {
        id = next_run_id(r.db);
        copy_rows(r.db, id);
        write_run(r.db, id, run);
    });
    return id;
}

// ----- the log's checkpoint ----------------------------------------------

struct LogCheckpoint::Impl {
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool finished = false;
};

LogCheckpoint::LogCheckpoint(const std::string& path) : impl_(std::make_unique<Impl>()) {
    auto copy_back = [path, &r = *impl_] {
        try {
            Db db(path, true, false);
            sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            // A connection learns that the database is in write-ahead mode
            // from its first read; until then a checkpoint does nothing.
            db.exec("SELECT count(*) FROM sqlite_schema");
            // Passive: it never waits for, nor holds up, a reader or a writer.
            sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        } catch (...) {
        }
        std::lock_guard lock(r.mutex);
        r.finished = true;
        r.changed.notify_all();
    };
    if (!start_thread(impl_->thread, copy_back)) copy_back();
}

void LogCheckpoint::wait() const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [this] { return impl_->finished; });
}

LogCheckpoint::~LogCheckpoint() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace quarnel::store
