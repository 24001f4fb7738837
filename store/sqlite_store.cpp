// The SQLite engine: one file for the runs of one collecting host.
#include <sqlite3.h>

#include <algorithm>

#include "store/sqlite_campaign.hpp"
#include "store/sqlite_schema.hpp"
#include "store/store.hpp"

namespace quarnel::store {

namespace {

constexpr const char* kRunColumns =
    "id, started_utc, banner_local, site, host, site_dir, tool_version, options, summary_file, exit_status, aps, "
    "exposed, unverified, n_image_partition_swap, n_devshell, n_simple_archive_download, n_image_integrity_failed, "
    "n_low_flash_cleanup, n_enable_mode_failed";

RunRow run_row(const Stmt& st) {
    RunRow r;
    int c = 0;
    r.id = st.integer(c++);
    r.started_utc = st.text(c++);
    r.banner_local = st.text(c++);
    r.site = st.text(c++);
    r.host = st.text(c++);
    r.site_dir = st.text(c++);
    r.tool_version = st.text(c++);
    r.options = st.text(c++);
    r.summary_file = st.text(c++);
    r.exit_status = static_cast<int>(st.integer(c++));
    r.aps = st.integer(c++);
    r.exposed = st.integer(c++);
    r.unverified = st.integer(c++);
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) r.per_procedure[i] = st.integer(c++);
    return r;
}

// A log under the run's directory is stored by its path below it (a
// recorded run's largest text, written out in full once in the run's row);
// any other path as it is, absolute.
constexpr const char* kApColumns =
    "ap.name, ap.ip, ap.model, ap.procedure_id, ap.failures, ap.unverified, ap.boot_partition, ap.part1_free_mb, "
    "ap.part2_free_mb, ap.primary_image, ap.backup_image, ap.integrity_failed, "
    "CASE WHEN substr(ap.file, 1, 1) = '/' THEN ap.file ELSE run.site_dir || '/' || ap.file END";

// Reads the columns of kApColumns from `first` on.
ApRow ap_row(const Stmt& st, int first) {
    ApRow a;
    int c = first;
    a.name = st.text(c++);
    a.ip = st.text(c++);
    a.model = st.opt_text(c++);
    if (auto p = st.opt_integer(c++); p && *p >= 1 && *p <= static_cast<std::int64_t>(analysis::kRecoveryCount))
        a.procedure = static_cast<int>(*p - 1);
    a.failures = st.text(c++);
    a.unverified = st.text(c++);
    a.boot_partition = st.opt_text(c++);
    a.part1_free_mb = st.opt_real(c++);
    a.part2_free_mb = st.opt_real(c++);
    a.primary_image = st.opt_text(c++);
    a.backup_image = st.opt_text(c++);
    a.integrity_failed = st.opt_integer(c++);
    a.file = st.opt_text(c++);
    return a;
}

constexpr const char* kInsertRun = R"sql(
INSERT INTO run (started_utc, banner_local, site, host, site_dir, tool_version, options, summary_file, exit_status,
                 aps, exposed, unverified,
                 n_image_partition_swap, n_devshell, n_simple_archive_download,
                 n_image_integrity_failed, n_low_flash_cleanup, n_enable_mode_failed)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)
)sql";

constexpr const char* kInsertAp = R"sql(
INSERT INTO ap (run_id, row, name, ip, model, procedure_id, failures, unverified,
                hostname, model_covered, cnss, primary_image, primary_buggy, backup_image, backup_buggy,
                boot_partition, boot_is_part1, integrity_failed, part2_free_mb, part2_low, part1_free_mb, part1_low,
                file, file_size, file_mtime)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22,
        ?23, ?24, ?25)
)sql";

constexpr const char* kInsertEvidence =
    "INSERT INTO evidence (run_id, first_row, aps, raw_bytes, data) VALUES (?1, ?2, ?3, ?4, ?5)";

std::optional<std::int64_t> flag(const std::optional<bool>& b) {
    if (!b) return std::nullopt;
    return *b ? 1 : 0;
}

void bind_text(Stmt& st, int i, const std::optional<std::string>& v) {
    if (v) st.bind(i, std::string_view(*v));
    else st.bind_null(i);
}

// An AP row in the AP table's key order: the name's first 16 bytes as two
// numbers beside the row, so that sorting a site's rows compares numbers in
// one array and reads a row's name only when two names share those bytes
// (sorting the rows themselves by name measured 4-5 ms of the recording of
// 20,000 APs: every comparison a miss in the cache).
struct ByKey {
    std::uint64_t head[2];
    const ApRecord* rec;
};

std::vector<ByKey> in_key_order(const std::vector<const ApRecord*>& aps) {
    std::vector<ByKey> keys;
    keys.reserve(aps.size());
    for (const ApRecord* a : aps) {
        // Big-endian, short names padded with zero bytes: the numbers order
        // as the names' bytes do (unsigned), and a name ordered before its
        // own extensions; equal numbers fall back to the names themselves.
        ByKey k{{0, 0}, a};
        for (std::size_t i = 0; i < 16; ++i) {
            const auto byte = i < a->name.size() ? static_cast<unsigned char>(a->name[i]) : 0u;
            k.head[i / 8] = k.head[i / 8] << 8 | byte;
        }
        keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end(), [](const ByKey& x, const ByKey& y) {
        if (x.head[0] != y.head[0]) return x.head[0] < y.head[0];
        if (x.head[1] != y.head[1]) return x.head[1] < y.head[1];
        const ApRecord &a = *x.rec, &b = *y.rec;
        return a.name != b.name ? a.name < b.name : a.row < b.row;
    });
    return keys;
}

class SqliteStore final : public Store {
public:
    SqliteStore(std::unique_ptr<Db> db, std::string path, bool created)
        : db_(std::move(db)), path_(std::move(path)), created_(created) {}

    std::int64_t record(const RunData& data) override {
        std::int64_t id = 0;
        try {
            in_transaction(conn(), [&] {
                id = write(data);
            });
        } catch (const StoreError&) {
            forget_if_made();
            throw;
        }
        if (several_)
            unsettled_ = true;
        else
            settle();
        created_ = false;
        return id;
    }

    void record_several() noexcept override { several_ = true; }

    ~SqliteStore() override {
        if (unsettled_) settle();
    }

    std::vector<RunRow> runs(const std::optional<std::string>& site) override {
        std::string sql = std::string("SELECT ") + kRunColumns + " FROM run";
        sql += site ? " WHERE site = ?1 ORDER BY id" : " ORDER BY id";
        Stmt st(conn(), sql.c_str());
        if (site) st.bind(1, std::string_view(*site));
        std::vector<RunRow> out;
        while (st.step()) out.push_back(run_row(st));
        return out;
    }

    std::optional<RunRow> run(std::int64_t id) override {
        std::string sql = std::string("SELECT ") + kRunColumns + " FROM run WHERE id = ?1";
        Stmt st(conn(), sql.c_str());
        st.bind(1, id);
        if (!st.step()) return std::nullopt;
        return run_row(st);
    }

    std::vector<ApRow> aps_of_run(std::int64_t run_id) override {
        std::string sql =
            std::string("SELECT ") + kApColumns + " FROM ap JOIN run ON run.id = ap.run_id WHERE ap.run_id = ?1 ORDER BY ap.row";
        Stmt st(conn(), sql.c_str());
        st.bind(1, run_id);
        std::vector<ApRow> out;
        while (st.step()) out.push_back(ap_row(st, 0));
        return out;
    }

    std::vector<EvidenceBlock> evidence_blocks(std::int64_t run_id) override {
        Stmt st(conn(), "SELECT first_row, aps, raw_bytes, data FROM evidence WHERE run_id = ?1 ORDER BY first_row");
        st.bind(1, run_id);
        std::vector<EvidenceBlock> out;
        while (st.step()) {
            EvidenceBlock b;
            b.first_row = st.integer(0);
            b.aps = st.integer(1);
            b.raw_bytes = st.integer(2);
            b.data = st.blob(3);
            out.push_back(std::move(b));
        }
        return out;
    }

    std::vector<ApHit> ap_in_runs(std::string_view name) override {
        // Each run's rows are found by (run, name): the AP table's key.
        std::string sql = std::string("SELECT ap.run_id, ap.row, ") + kApColumns +
                          " FROM run CROSS JOIN ap ON ap.run_id = run.id AND ap.name = ?1 ORDER BY run.id, ap.row";
        Stmt st(conn(), sql.c_str());
        st.bind(1, name);
        std::vector<ApHit> out;
        while (st.step()) out.push_back({st.integer(0), st.integer(1), ap_row(st, 2)});
        return out;
    }

    CampaignRows campaign(const std::optional<std::string>& site_like) override {
        return sqlite_campaign(conn(), site_like);
    }

private:
    // The connection, gone once a file this process made was removed.
    Db& conn() {
        if (!db_) throw StoreError(StoreError::missing, "was removed: the run could not be recorded in it");
        return *db_;
    }


    std::int64_t write(const RunData& data) {
        const RunRow& r = data.run;
        {
            Stmt st(*db_, kInsertRun);
            st.bind(1, std::string_view(r.started_utc));
            if (r.banner_local.empty()) st.bind_null(2);
            else st.bind(2, std::string_view(r.banner_local));
            st.bind(3, std::string_view(r.site)).bind(4, std::string_view(r.host)).bind(5, std::string_view(r.site_dir));
            st.bind(6, std::string_view(r.tool_version)).bind(7, std::string_view(r.options));
            if (r.summary_file.empty()) st.bind_null(8);
            else st.bind(8, std::string_view(r.summary_file));
            st.bind(9, std::int64_t{r.exit_status}).bind(10, r.aps).bind(11, r.exposed).bind(12, r.unverified);
            for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i)
                st.bind(13 + static_cast<int>(i), r.per_procedure[i]);
            st.step();
        }
        const std::int64_t id = db_->last_insert_id();
        {
            // In the AP table's key order (name, then place): each row then
            // lands at the end of the newest page, with no search down the
            // tree and no half-empty pages left by splits (a quarter less
            // file for the same rows than in status table order).
            const std::vector<ByKey> by_key = in_key_order(data.aps);
            const std::string under = r.site_dir + "/";
            Stmt st(*db_, kInsertAp);
            st.bind(1, id);
            for (const ByKey& k : by_key) {
                const ApRecord* a = k.rec;
                st.bind(2, a->row).bind(3, std::string_view(a->name)).bind(4, std::string_view(a->ip));
                bind_text(st, 5, a->model);
                st.bind(6, a->procedure ? std::optional<std::int64_t>(*a->procedure + 1) : std::nullopt);
                st.bind(7, std::string_view(a->failures)).bind(8, std::string_view(a->unverified));
                bind_text(st, 9, a->hostname);
                st.bind(10, flag(a->model_covered)).bind(11, std::int64_t{a->cnss ? 1 : 0});
                bind_text(st, 12, a->primary_image);
                st.bind(13, flag(a->primary_buggy));
                bind_text(st, 14, a->backup_image);
                st.bind(15, flag(a->backup_buggy));
                bind_text(st, 16, a->boot_partition);
                st.bind(17, flag(a->boot_is_part1)).bind(18, flag(a->integrity_failed));
                st.bind(19, a->part2_free_mb).bind(20, flag(a->part2_low));
                st.bind(21, a->part1_free_mb).bind(22, flag(a->part1_low));
                if (a->file && a->file->size() > under.size() && a->file->starts_with(under))
                    st.bind(23, std::string_view(*a->file).substr(under.size()));
                else
                    bind_text(st, 23, a->file);
                st.bind(24, a->file_size);
                bind_text(st, 25, a->file_mtime);
                st.step();
                st.rewind();
            }
        }
        {
            Stmt st(*db_, kInsertEvidence);
            st.bind(1, id);
            for (const EvidenceBlock& b : data.evidence) {
                st.bind(2, b.first_row).bind(3, b.aps).bind(4, b.raw_bytes).bind_blob(5, b.data);
                st.step();
                st.rewind();
            }
        }
        return id;
    }

    // A file this process made, that never took a run, goes with the run
    // that could not be recorded in it.
    void forget_if_made() noexcept {
        if (!created_) return;
        try {
            Stmt st(*db_, "SELECT count(*) FROM run");
            if (!st.step() || st.integer(0) != 0) return;
        } catch (...) {
            return;
        }
        db_.reset();
        remove_database_files(path_);
        created_ = false;
    }

    // The log back into the database file and emptied: the file alone is
    // then complete, to be copied or backed up as it is.  A reader holding
    // the log open may keep it from being emptied; the runs are safe in the
    // log all the same, synced at their commits.
    void settle() noexcept {
        sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        unsettled_ = false;
    }

    std::unique_ptr<Db> db_;
    std::string path_;
    bool created_;
    bool several_ = false;    // record_several: the log emptied once, at the close
    bool unsettled_ = false;  // a run recorded since the log was last emptied
};

}  // namespace

std::unique_ptr<Store> open_file_store(const std::string& path, Access access, int wait_ms) {
    bool created = false;
    auto db = open_sqlite(path, access, wait_ms, created);
    return std::make_unique<SqliteStore>(std::move(db), path, created);
}

}  // namespace quarnel::store
