// The run store in a PostgreSQL server, which many collecting hosts record
// into at once.  A run goes in as one transaction: its row, its APs by
// COPY (one statement per row would cost many times the run), its evidence
// blocks as binary parameters, then the commit, which the server makes
// durable by its own settings.  A connection that breaks, or a recorder
// that dies, before the commit leaves nothing of the run: the server rolls
// the transaction back.
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "store/server_campaign.hpp"
#include "store/server_conn.hpp"
#include "store/server_schema.hpp"
#include "store/server_text.hpp"
#include "store/store.hpp"

namespace quarnel::store {

namespace {

// COPY's rows are sent in pieces of about this size: large enough that
// the calls cost nothing next to the bytes, small enough that the rows of a
// large site are never all held twice.
constexpr std::size_t kCopyPiece = 1 << 20;

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_real(std::string& out, double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void field_sep(std::string& out) { out += '\t'; }

void text_field(std::string& out, std::string_view v) {
    field_sep(out);
    append_copy_field(out, v);
}

void opt_text_field(std::string& out, const std::optional<std::string>& v) {
    field_sep(out);
    if (v) append_copy_field(out, *v);
    else append_copy_null(out);
}

void opt_bool_field(std::string& out, const std::optional<bool>& v) {
    field_sep(out);
    if (v) out += *v ? 't' : 'f';
    else append_copy_null(out);
}

void opt_real_field(std::string& out, const std::optional<double>& v) {
    field_sep(out);
    if (v) append_real(out, *v);
    else append_copy_null(out);
}

void opt_int_field(std::string& out, const std::optional<std::int64_t>& v) {
    field_sep(out);
    if (v) append_int(out, *v);
    else append_copy_null(out);
}

constexpr const char* kCopyAps =
    "COPY ap (run_id, \"row\", name, ip, model, procedure_id, failures, unverified, hostname, model_covered, cnss, "
    "primary_image, primary_buggy, backup_image, backup_buggy, boot_partition, boot_is_part1, integrity_failed, "
    "part2_free_mb, part2_low, part1_free_mb, part1_low, file, file_size, file_mtime) FROM STDIN";

void append_ap(std::string& out, const std::string& run_id, const ApRecord& ap) {
    out += run_id;
    field_sep(out);
    append_int(out, ap.row);
    text_field(out, ap.name);
    text_field(out, ap.ip);
    opt_text_field(out, ap.model);
    opt_int_field(out, ap.procedure ? std::optional<std::int64_t>(*ap.procedure + 1) : std::nullopt);
    text_field(out, ap.failures);
    text_field(out, ap.unverified);
    opt_text_field(out, ap.hostname);
    opt_bool_field(out, ap.model_covered);
    opt_bool_field(out, ap.cnss);
    opt_text_field(out, ap.primary_image);
    opt_bool_field(out, ap.primary_buggy);
    opt_text_field(out, ap.backup_image);
    opt_bool_field(out, ap.backup_buggy);
    opt_text_field(out, ap.boot_partition);
    opt_bool_field(out, ap.boot_is_part1);
    opt_bool_field(out, ap.integrity_failed);
    opt_real_field(out, ap.part2_free_mb);
    opt_bool_field(out, ap.part2_low);
    opt_real_field(out, ap.part1_free_mb);
    opt_bool_field(out, ap.part1_low);
    opt_text_field(out, ap.file);
    opt_int_field(out, ap.file_size);
    opt_text_field(out, ap.file_mtime);
    out += '\n';
}

// A text parameter the server can hold (see server_text.hpp), kept alive
// for the statement by `held`.
PgParam text_param(std::vector<std::string>& held, std::string_view v) {
    if (server_can_hold(v)) return {v};
    held.push_back(server_text(v));
    return {std::string_view(held.back())};
}

constexpr const char* kRunColumns =
    "id, started_utc, banner_local, site, host, site_dir, tool_version, options, summary_file, exit_status, "
    "aps, exposed, unverified, n_image_partition_swap, n_devshell, n_simple_archive_download, "
    "n_image_integrity_failed, n_low_flash_cleanup, n_enable_mode_failed";

RunRow run_row(const PgResult& r, int i) {
    RunRow run;
    run.id = r.integer(i, 0);
    run.started_utc = r.text(i, 1);
    run.banner_local = r.opt_text(i, 2).value_or("");
    run.site = r.text(i, 3);
    run.host = r.text(i, 4);
    run.site_dir = r.text(i, 5);
    run.tool_version = r.text(i, 6);
    run.options = r.text(i, 7);
    run.summary_file = r.opt_text(i, 8).value_or("");
    run.exit_status = static_cast<int>(r.integer(i, 9));
    run.aps = r.integer(i, 10);
    run.exposed = r.integer(i, 11);
    run.unverified = r.integer(i, 12);
    for (std::size_t k = 0; k < analysis::kRecoveryCount; ++k)
        run.per_procedure[k] = r.integer(i, 13 + static_cast<int>(k));
    return run;
}

// The columns of ApRow, read from the key's index alone for one run.
constexpr const char* kApRowColumns =
    "name, ip, model, procedure_id, failures, unverified, boot_partition, part1_free_mb, part2_free_mb, "
    "primary_image, backup_image, integrity_failed, file";

ApRow ap_row(const PgResult& r, int i, int c) {
    ApRow ap;
    ap.name = r.text(i, c);
    ap.ip = r.text(i, c + 1);
    ap.model = r.opt_text(i, c + 2);
    if (auto p = r.opt_integer(i, c + 3)) ap.procedure = static_cast<int>(*p - 1);
    ap.failures = r.text(i, c + 4);
    ap.unverified = r.text(i, c + 5);
    ap.boot_partition = r.opt_text(i, c + 6);
    ap.part1_free_mb = r.opt_real(i, c + 7);
    ap.part2_free_mb = r.opt_real(i, c + 8);
    ap.primary_image = r.opt_text(i, c + 9);
    ap.backup_image = r.opt_text(i, c + 10);
    if (auto f = r.opt_bool(i, c + 11)) ap.integrity_failed = *f ? 1 : 0;
    ap.file = r.opt_text(i, c + 12);
    return ap;
}

std::int64_t big_endian(std::string_view bytes) {
    std::int64_t v = 0;
    for (unsigned char b : bytes) v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << 8 | b);
    // A 4-byte integer's sign.
    if (bytes.size() == 4 && (v & 0x80000000)) v -= std::int64_t{1} << 32;
    return v;
}

class ServerStore final : public Store {
public:
    ServerStore(const std::string& uri, Access access, int wait_ms) : conn_(uri) {
        ready_server_schema(conn_, access, wait_ms);
    }

    std::int64_t record(const RunData& data) override {
        try {
            return record_whole(data);
        } catch (...) {
            rollback();
            throw;
        }
    }

    std::vector<RunRow> runs(const std::optional<std::string>& site) override {
        std::vector<RunRow> out;
        std::vector<std::string> held;
        const std::string sql = std::string("SELECT ") + kRunColumns + " FROM run" +
                                (site ? " WHERE site = $1" : "") + " ORDER BY id";
        std::vector<PgParam> params;
        if (site) params.push_back(text_param(held, *site));
        PgResult r = conn_.query(sql.c_str(), params);
        out.reserve(static_cast<std::size_t>(r.rows()));
        for (int i = 0; i < r.rows(); ++i) out.push_back(run_row(r, i));
        return out;
    }

    std::optional<RunRow> run(std::int64_t id) override {
        const std::string sql = std::string("SELECT ") + kRunColumns + " FROM run WHERE id = $1";
        const std::string key = std::to_string(id);
        PgResult r = conn_.query(sql.c_str(), {{key}});
        if (r.rows() == 0) return std::nullopt;
        return run_row(r, 0);
    }

    std::vector<ApRow> aps_of_run(std::int64_t run_id) override {
        const std::string sql = std::string("SELECT ") + kApRowColumns + " FROM ap WHERE run_id = $1 ORDER BY \"row\"";
        const std::string key = std::to_string(run_id);
        PgResult r = conn_.query(sql.c_str(), {{key}});
        std::vector<ApRow> out;
        out.reserve(static_cast<std::size_t>(r.rows()));
        for (int i = 0; i < r.rows(); ++i) out.push_back(ap_row(r, i, 0));
        return out;
    }

    std::vector<EvidenceBlock> evidence_blocks(std::int64_t run_id) override {
        // In binary form, so that the blocks come back as their bytes.
        const std::string key = std::to_string(run_id);
        PgResult r = conn_.query("SELECT first_row, aps, raw_bytes, data FROM evidence WHERE run_id = $1 "
                                 "ORDER BY first_row",
                                 {{key}}, true);
        std::vector<EvidenceBlock> out;
        out.reserve(static_cast<std::size_t>(r.rows()));
        for (int i = 0; i < r.rows(); ++i) {
            EvidenceBlock b;
            b.first_row = big_endian(r.text(i, 0));
            b.aps = big_endian(r.text(i, 1));
            b.raw_bytes = big_endian(r.text(i, 2));
            b.data = r.text(i, 3);
            out.push_back(std::move(b));
        }
        return out;
    }

    std::vector<ApHit> ap_in_runs(std::string_view name) override {
        std::vector<std::string> held;
        const std::string sql = std::string("SELECT run_id, \"row\", ") + kApRowColumns +
                                " FROM ap WHERE name = $1 ORDER BY run_id, \"row\"";
        // A name the server cannot hold was stored as server_text made it.
        PgResult r = conn_.query(sql.c_str(), {text_param(held, name)});
        std::vector<ApHit> out;
        out.reserve(static_cast<std::size_t>(r.rows()));
        for (int i = 0; i < r.rows(); ++i) out.push_back({r.integer(i, 0), r.integer(i, 1), ap_row(r, i, 2)});
        return out;
    }

    CampaignRows campaign(const std::optional<std::string>& site_like) override {
        return server_campaign(conn_, site_like);
    }

private:
    std::int64_t record_whole(const RunData& data) {
        const RunRow& run = data.run;
        begin();
        in_transaction_ = true;

        std::vector<std::string> held;
        held.reserve(16);
        std::vector<PgParam> params;
        params.push_back(text_param(held, run.started_utc));
        params.push_back(run.banner_local.empty() ? PgParam{} : text_param(held, run.banner_local));
        params.push_back(text_param(held, run.site));
        params.push_back(text_param(held, run.host));
        params.push_back(text_param(held, run.site_dir));
        params.push_back(text_param(held, run.tool_version));
        params.push_back(text_param(held, run.options));
        params.push_back(run.summary_file.empty() ? PgParam{} : text_param(held, run.summary_file));
        std::vector<std::string> numbers;
        numbers.reserve(4 + analysis::kRecoveryCount);
        numbers.push_back(std::to_string(run.exit_status));
        numbers.push_back(std::to_string(run.aps));
        numbers.push_back(std::to_string(run.exposed));
        numbers.push_back(std::to_string(run.unverified));
        for (std::int64_t n : run.per_procedure) numbers.push_back(std::to_string(n));
        for (const std::string& n : numbers) params.push_back({std::string_view(n)});
        PgResult id_result = conn_.query(
            "INSERT INTO run (started_utc, banner_local, site, host, site_dir, tool_version, options, summary_file, "
            "exit_status, aps, exposed, unverified, n_image_partition_swap, n_devshell, n_simple_archive_download, "
            "n_image_integrity_failed, n_low_flash_cleanup, n_enable_mode_failed) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) RETURNING id",
            params);
        const std::string run_id(id_result.text(0, 0));
        const std::int64_t id = id_result.integer(0, 0);

        if (!data.aps.empty()) {
            conn_.copy_begin(kCopyAps);
            std::string piece;
            piece.reserve(kCopyPiece + 4096);
            for (const ApRecord* ap : data.aps) {
                append_ap(piece, run_id, *ap);
                if (piece.size() >= kCopyPiece) {
                    conn_.copy_send(piece);
                    piece.clear();
                }
            }
            if (!piece.empty()) conn_.copy_send(piece);
            conn_.copy_end();
        }

        for (const EvidenceBlock& b : data.evidence) {
            const std::string first = std::to_string(b.first_row), aps = std::to_string(b.aps),
                              raw = std::to_string(b.raw_bytes);
            conn_.query("INSERT INTO evidence (run_id, first_row, aps, raw_bytes, data) VALUES ($1, $2, $3, $4, $5)",
                        {{run_id}, {first}, {aps}, {raw}, {std::string_view(b.data), true}});
        }
        commit(run_id);
        mark_visible();
        return id;
    }

    // The run is committed.  A comparison of two runs reads its APs from the
    // key's index alone only where the table's pages are marked visible to
    // all, which a vacuum does; a fresh run's pages are not, until the
    // server's own vacuum comes by, long after the run is compared.  So the
    // new pages are vacuumed now (only they are read: the rest are marked
    // already): measured, about 15 ms a run of 20,000 APs, and the comparison's
    // query of that run takes a quarter of the time.  Best effort: a vacuum
    // that another one holds up, or that this login may not run, is left to
    // the server; the queries' answers are the same either way.
    void mark_visible() noexcept {
        try {
            conn_.exec("VACUUM (SKIP_LOCKED) ap");
        } catch (...) {
        }
    }

    // The connection was opened before the analysis, which may have taken
    // long enough for the server to restart or to drop an idle session; one
    // new connection is tried then, before anything of the run is sent.
    void begin() {
        try {
            conn_.exec("BEGIN");
        } catch (const StoreError& e) {
            if (e.kind() != StoreError::lost || !conn_.reconnect()) throw;
            conn_.exec("BEGIN");
        }
    }

    // A COMMIT sent and never answered may have taken effect on the server
    // before the connection went: the run is then recorded, and saying that
    // it was not would have the operator record it a second time.  So the
    // loss is said as an outcome not known, with the id the run holds if it
    // was committed.
    void commit(const std::string& run_id) {
        try {
            conn_.exec("COMMIT");
        } catch (const StoreError& e) {
            in_transaction_ = false;
            if (e.kind() != StoreError::lost) throw;
            throw StoreError(StoreError::unsure, std::string(e.what()) + "; the server may have recorded it as run " +
                                                     run_id + " before the connection went");
        }
        in_transaction_ = false;
    }

    void rollback() noexcept {
        if (!in_transaction_) return;
        in_transaction_ = false;
        try {
            conn_.exec("ROLLBACK");
        } catch (...) {
            // A connection that is gone leaves the server to roll back.
        }
    }

    PgConn conn_;
    bool in_transaction_ = false;
};

}  // namespace

std::unique_ptr<Store> open_server_store(const std::string& uri, Access access, int wait_ms) {
    return std::make_unique<ServerStore>(uri, access, wait_ms);
}

}  // namespace quarnel::store
