// Recorded runs and APs read back for the queries.
#include <unordered_map>

#include "store/store.hpp"

namespace quarnel::store {

namespace {

// run_row() reads these by position, so a column added or moved here shifts every index there; the
// six n_ counts stay last because they are read as one block.
constexpr const char* kRunColumns =
    "id, started_utc, banner_local, site_dir, tool_version, options, summary_file, exit_status, aps, exposed, "
    "unverified, n_image_partition_swap, n_devshell, n_simple_archive_download, n_image_integrity_failed, "
    "n_low_flash_cleanup, n_enable_mode_failed";

RunRow run_row(const Stmt& st) {
    RunRow r;
    r.id = st.integer(0);
    r.started_utc = st.text(1);
    r.banner_local = st.text(2);
    r.site_dir = st.text(3);
    r.tool_version = st.text(4);
    r.options = st.text(5);
    r.summary_file = st.text(6);
    r.exit_status = static_cast<int>(st.integer(7));
    r.aps = st.integer(8);
    r.exposed = st.integer(9);
    r.unverified = st.integer(10);
    // Column 11 holds the count of procedure index 0, column 12 that of index 1, and so on, so
    // kRecoveryCount must not exceed the number of n_ columns selected.
    for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) r.per_procedure[i] = st.integer(11 + static_cast<int>(i));
    return r;
}

// The ap. prefix is needed in history(), whose join also brings in the run table with an
// unverified column of its own.
constexpr const char* kApColumns =
    "ap.name, ap.ip, ap.model, ap.procedure_id, ap.failures, ap.unverified, ap.boot_partition, ap.part1_free_mb, "
    "ap.part2_free_mb, ap.primary_image, ap.backup_image, ap.integrity_failed, ap.file";

// Reads the columns of kApColumns from `first` on.
ApRow ap_row(const Stmt& st, int first) {
    ApRow a;
    int c = first;
    a.name = st.text(c++);
    a.ip = st.text(c++);
    a.model = st.opt_text(c++);
    // The store numbers procedures from 1 and ApRow from 0, so a stored 1 becomes 0. NULL or a
    // number out of range leaves the field as ApRow initialises it, while the column is still
    // counted and the later fields stay aligned.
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

}  // namespace

std::vector<RunRow> runs(Db& db, const std::optional<std::string>& site) {
    std::string sql = std::string("SELECT ") + kRunColumns + " FROM run";
    // ?1 exists only in the filtered form, so it is bound only when a site is given. history()
    // passes on this order by id.
    sql += site ? " WHERE site_dir = ?1 ORDER BY id" : " ORDER BY id";
    Stmt st(db, sql.c_str());
    if (site) st.bind(1, std::string_view(*site));
    std::vector<RunRow> out;
    while (st.step()) out.push_back(run_row(st));
    return out;
}

std::optional<RunRow> run(Db& db, std::int64_t id) {
    std::string sql = std::string("SELECT ") + kRunColumns + " FROM run WHERE id = ?1";
    Stmt st(db, sql.c_str());
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return run_row(st);
}

std::vector<ApRow> aps_of_run(Db& db, std::int64_t run_id) {
    // The row number is the AP's place in the status table, counted from 1.
    std::string sql = std::string("SELECT ") + kApColumns + " FROM ap WHERE run_id = ?1 ORDER BY row";
    Stmt st(db, sql.c_str());
    st.bind(1, run_id);
    std::vector<ApRow> out;
    while (st.step()) out.push_back(ap_row(st, 0));
    return out;
}

std::vector<std::optional<std::string>> evidence_of_run(Db& db, std::int64_t run_id) {
    std::vector<std::optional<std::string>> out;
    {
        // A database with a schema version below 2 gives an empty vector, whereas a row with NULL
        // evidence still gives an element holding nullopt.
        Stmt version(db, "PRAGMA user_version");
        if (!version.step() || version.integer(0) < 2) return out;
    }
    // Same filter and order as aps_of_run(), so element k belongs to the k-th AP there, as long as
    // the result is not the empty one above.
    Stmt st(db, "SELECT evidence FROM ap WHERE run_id = ?1 ORDER BY row");
    st.bind(1, run_id);
    while (st.step()) out.push_back(st.opt_text(0));
    return out;
}

std::vector<HistoryRow> history(Db& db, std::string_view name) {
    // Each run's rows are found by (run, name), so a run's index entries go
    // in at the end of the index instead of among every earlier run's; the
    // runs of a site are few next to their APs.  A run that lists the name
    // twice counts its last row, as the summary's partition information does.
    std::string sql = std::string("SELECT run.id, ") + kApColumns +
                      " FROM run CROSS JOIN ap ON ap.run_id = run.id AND ap.name = ?1 ORDER BY run.id, ap.row";
    // Keyed by run id. As rows arrive in ascending ap.row, overwriting keeps the last: of rows 4
    // and 9, row 9 stays.
    std::unordered_map<std::int64_t, ApRow> seen;
    {
        Stmt st(db, sql.c_str());
        st.bind(1, name);
        while (st.step()) seen.insert_or_assign(st.integer(0), ap_row(st, 1));
    }
    std::vector<HistoryRow> out;
    if (seen.empty()) return out;
    // Only the keys matter: the sites where at least one run lists the name.
    std::unordered_map<std::string, bool> site_seen;
    std::vector<RunRow> all = runs(db, std::nullopt);
    for (const RunRow& r : all)
        if (seen.contains(r.id)) site_seen[r.site_dir] = true;
    // A second pass, because a site's runs from before the name first appeared count too. If runs
    // 1 to 3 share a site and only run 2 lists the name, all three are returned, 1 and 3 without
    // an AP.
    for (RunRow& r : all) {
        if (!site_seen.contains(r.site_dir)) continue;
        HistoryRow h;
        if (auto it = seen.find(r.id); it != seen.end()) h.ap = std::move(it->second);
        h.run = std::move(r);
        out.push_back(std::move(h));
    }
    return out;
}

}  // namespace quarnel::store
