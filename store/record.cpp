// One run into the store: its row, then one row per AP of the status table,
// in one transaction.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <string>
#include <vector>

#include "analysis/walk.hpp"
#include "report/explain.hpp"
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
std::string utc_text(std::int64_t ns, int digits) {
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
    std::string out(buf, sizeof buf - 1);
    if (digits > 0) {
        char f[16];
        for (int i = 8; i >= 0; --i, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
        out += '.';
        out.append(f, static_cast<std::size_t>(digits));
    }
    out += 'Z';
    return out;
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

std::string joined_codes(const analysis::FailureList& failures) {
    std::string s;
    for (const analysis::FailureCode& f : failures) {
        if (!s.empty()) s += ',';
        s += report::code_name(f.code);
    }
    return s;
}

std::string joined_facts(analysis::FactSet set) {
    std::string s;
    set.for_each([&](analysis::Fact f) {
        if (!s.empty()) s += ',';
        s += report::fact_key(f);
    });
    return s;
}

std::optional<std::int64_t> flag(const std::optional<bool>& b) {
    if (!b) return std::nullopt;
    return *b ? 1 : 0;
}

template <class T>
std::optional<std::int64_t> second_flag(const extract::Reading<T>& r) {
    if (!r) return std::nullopt;
    return r->second ? 1 : 0;
}

constexpr const char* kInsertRun = R"sql(
INSERT INTO run (started_utc, banner_local, site_dir, tool_version, options, summary_file, exit_status,
                 aps, exposed, unverified,
                 n_image_partition_swap, n_devshell, n_simple_archive_download,
                 n_image_integrity_failed, n_low_flash_cleanup, n_enable_mode_failed)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)
)sql";

constexpr const char* kInsertAp = R"sql(
INSERT INTO ap (run_id, row, name, ip, model, procedure_id, failures, unverified,
                hostname, model_covered, cnss, primary_image, primary_buggy, backup_image, backup_buggy,
                boot_partition, boot_is_part1, integrity_failed, part2_free_mb, part2_low, part1_free_mb, part1_low,
                file, file_size, file_mtime, evidence)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22,
        ?23, ?24, ?25, ?26)
)sql";

void bind_log_ap(Stmt& st, const AnalysedAp& ap, const std::string& failures, const std::string& unverified,
                 const std::string& path, const std::string& mtime) {
    const analysis::Facts& f = ap.facts;
    st.bind(3, ap.name()).bind(4, ap.ip());
    if (f.model) st.bind(5, std::string_view(f.model->first));
    else st.bind_null(5);
    if (ap.verdict.recovery) st.bind(6, static_cast<std::int64_t>(*ap.verdict.recovery + 1));
    else st.bind_null(6);
    st.bind(7, std::string_view(failures)).bind(8, std::string_view(unverified));
    if (f.hostname) st.bind(9, std::string_view(*f.hostname));
    else st.bind_null(9);
    st.bind(10, second_flag(f.model)).bind(11, std::int64_t{f.cnss ? 1 : 0});
    auto image = [&](int col, const extract::ImageCheck& c) {
        if (c.image) st.bind(col, std::string_view(*c.image));
        else st.bind_null(col);
        st.bind(col + 1, flag(c.buggy));
    };
    image(12, f.primary);
    image(14, f.backup);
    if (f.boot) st.bind(16, std::string_view(f.boot->first));
    else st.bind_null(16);
    st.bind(17, second_flag(f.boot)).bind(18, flag(f.integrity_failed));
    auto mb = [&](int col, const extract::Reading<double>& r) {
        if (r) st.bind(col, r->first);
        else st.bind_null(col);
        st.bind(col + 1, second_flag(r));
    };
    mb(19, f.part2_free);
    mb(21, f.part1_free);
    st.bind(23, std::string_view(path));
    if (ap.file.size >= 0) st.bind(24, ap.file.size);
    else st.bind_null(24);
    if (ap.file.mtime_ns >= 0) st.bind(25, std::string_view(mtime));
    else st.bind_null(25);
}

// The evidence lines, when the run kept them (the command always does with
// --db); NULL otherwise.
void bind_evidence(Stmt& st, const AnalysedAp& ap, std::string& evidence) {
    if (ap.line_text.empty()) {
        st.bind_null(26);
        return;
    }
    evidence = report::evidence_json(ap);
    st.bind(26, std::string_view(evidence));
}

}  // namespace

std::int64_t record(Db& db, const AnalysedFleet& fleet, const RunOutcome& outcome) {
    std::string options = "[";
    for (const std::string& a : outcome.arguments) {
        if (options.size() > 1) options += ", ";
        report::append_json_string(options, a);
    }
    options += ']';
    const auto started_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                fleet.run.started.time_since_epoch()).count();
    const std::string started = utc_text(started_ns, 6);
    std::int64_t unverified = 0;
    for (const AnalysedAp& ap : fleet.aps) unverified += !ap.verdict.unverified.empty();
    std::int64_t exposed = 0;
    for (const AnalysedAp& ap : fleet.aps) exposed += ap.verdict.recovery.has_value();
    exposed += static_cast<std::int64_t>(fleet.enable_failed.size());

    std::int64_t id = 0;
    in_transaction(db, [&] {
        Stmt run(db, kInsertRun);
        run.bind(1, std::string_view(started));
        if (outcome.banner_time.empty()) run.bind_null(2);
        else run.bind(2, std::string_view(outcome.banner_time));
        run.bind(3, std::string_view(fleet.run.absolute_dir))
            .bind(4, std::string_view(outcome.tool_version))
            .bind(5, std::string_view(options));
        if (outcome.summary_file.empty()) run.bind_null(6);
        else run.bind(6, std::string_view(outcome.summary_file));
        run.bind(7, std::int64_t{outcome.exit_status})
            .bind(8, static_cast<std::int64_t>(fleet.aps.size() + fleet.enable_failed.size()))
            .bind(9, exposed)
            .bind(10, unverified);
        for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i)
            run.bind(11 + static_cast<int>(i), static_cast<std::int64_t>(fleet.recovery[i].size()));
        run.step();
        id = db.last_insert_id();

        Stmt ap_row(db, kInsertAp);
        std::int64_t row = 0;
        std::string failures, unverified_facts, path, mtime, evidence;
        // Rows go in in key order (name, then place in the status table), so
        // each lands at the end of the table's newest pages: no search
        // down the tree and no half-empty pages left by splits.
        std::vector<std::pair<std::string_view, std::uint32_t>> order(fleet.aps.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = {fleet.aps[i].name(), i};
        std::sort(order.begin(), order.end());
        for (auto [name, i] : order) {
            const AnalysedAp& ap = fleet.aps[i];
            failures = joined_codes(ap.verdict.failures);
            unverified_facts = joined_facts(ap.verdict.unverified);
            path = absolute_log_path(fleet.run, ap.file.fp);
            if (ap.file.mtime_ns >= 0) mtime = utc_text(ap.file.mtime_ns, 9);
            ap_row.bind(1, id).bind(2, static_cast<std::int64_t>(i) + 1);
            bind_log_ap(ap_row, ap, failures, unverified_facts, path, mtime);
            bind_evidence(ap_row, ap, evidence);
            ap_row.step();
            ap_row.rewind();
        }
        row = static_cast<std::int64_t>(fleet.aps.size());
        ap_row.reset();
        for (const analysis::EnableFailedAp& ap : fleet.enable_failed) {
            ap_row.bind(1, id).bind(2, ++row).bind(3, std::string_view(ap.name)).bind(4, std::string_view(ap.ip));
            if (ap.model) ap_row.bind(5, std::string_view(*ap.model));
            else ap_row.bind_null(5);
            ap_row.bind(6, static_cast<std::int64_t>(analysis::kEnableModeFailed + 1))
                .bind(7, std::string_view())
                .bind(8, std::string_view());
            // The facts stay NULL: no log was read for such an AP.
            ap_row.step();
            ap_row.reset();
        }
    });
    return id;
}

}  // namespace quarnel::store
