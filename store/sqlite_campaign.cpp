// The campaign in the SQLite engine: three statements, whatever the number
// of sites.  Each site's latest run and the one before it come from the
// (site, id) index; the two runs' APs are matched by name through the AP
// table's key (run, name, row), so the comparison reads the rows of two
// runs per site and nothing else.
#include "store/sqlite_campaign.hpp"

#include <string>

#include "report/texts.hpp"
#include "store/urgency_sql.hpp"

namespace quarnel::store {

namespace {

// A run's APs once per name: a name listed twice counts its last row, as
// between two runs in `changes`.
constexpr const char* kLatest =
    "latest AS (SELECT site, max(id) AS id FROM run WHERE ?1 IS NULL OR site GLOB ?1 GROUP BY site)";

constexpr const char* kSites = R"sql(
, pair AS (
    SELECT l.id AS now_id, (SELECT max(p.id) FROM run p WHERE p.site = l.site AND p.id < l.id) AS prev_id
    FROM latest l),
news AS (
    SELECT p.now_id AS id,
           sum(n.procedure_id IS NOT NULL AND o.procedure_id IS NULL) AS newly_exposed,
           sum(o.procedure_id IS NOT NULL AND n.procedure_id IS NULL) AS no_longer_exposed,
           sum(n.unverified <> '' AND (o.run_id IS NULL OR o.unverified = '')) AS newly_unverified
    FROM pair p
    JOIN ap n ON n.run_id = p.now_id
         AND n.row = (SELECT max(n2.row) FROM ap n2 WHERE n2.run_id = n.run_id AND n2.name = n.name)
    LEFT JOIN ap o ON o.run_id = p.prev_id AND o.name = n.name
         AND o.row = (SELECT max(o2.row) FROM ap o2 WHERE o2.run_id = o.run_id AND o2.name = o.name)
    GROUP BY p.now_id)
SELECT r.site, r.id, r.started_utc, r.host, r.site_dir, r.exit_status, r.aps, r.exposed, r.unverified,
       r.n_image_partition_swap, r.n_devshell, r.n_simple_archive_download, r.n_image_integrity_failed,
       r.n_low_flash_cleanup, r.n_enable_mode_failed, p.prev_id,
       coalesce(s.newly_exposed, 0), coalesce(s.no_longer_exposed, 0), coalesce(s.newly_unverified, 0)
FROM pair p JOIN run r ON r.id = p.now_id LEFT JOIN news s ON s.id = p.now_id
ORDER BY r.id
)sql";

std::string urgent_sql() {
    return std::string("WITH ") + kLatest +
           " SELECT run_id, name, ip, procedure_id, target FROM ("
           " SELECT a.run_id, a.name, a.ip, a.procedure_id, " + kTargetFreeSql + " AS target,"
           " row_number() OVER (PARTITION BY a.run_id ORDER BY " + urgency_case("a.procedure_id") + ", " +
           kTargetFreeSql + " IS NULL, " + kTargetFreeSql + ", a.row) AS k"
           " FROM latest l JOIN ap a ON a.run_id = l.id WHERE a.procedure_id IS NOT NULL)"
           " WHERE k <= " + std::to_string(report::kCampaignUrgentAps) + " ORDER BY run_id, k";
}

constexpr const char* kDays = R"sql(
SELECT site, day, exposed FROM (
    SELECT site, substr(started_utc, 1, 10) AS day, exposed,
           row_number() OVER (PARTITION BY site, substr(started_utc, 1, 10) ORDER BY id DESC) AS k
    FROM run WHERE ?1 IS NULL OR site GLOB ?1)
WHERE k = 1 ORDER BY day
)sql";

void bind_pattern(Stmt& st, const std::optional<std::string>& glob) {
    if (glob) st.bind(1, std::string_view(*glob));
    else st.bind_null(1);
}

}  // namespace

std::string like_as_glob(std::string_view like) {
    std::string out;
    out.reserve(like.size() + 8);
    for (std::size_t i = 0; i < like.size(); ++i) {
        char c = like[i];
        if (c == '\\' && i + 1 < like.size()) {
            c = like[++i];
        } else if (c == '%') {
            out += '*';
            continue;
        } else if (c == '_') {
            out += '?';
            continue;
        }
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

CampaignRows sqlite_campaign(Db& db, const std::optional<std::string>& site_like) {
    std::optional<std::string> glob;
    if (site_like) glob = like_as_glob(*site_like);
    CampaignRows out;
    // One snapshot for the three statements: a deferred transaction reads
    // the database as it stood at its first read.
    db.exec("BEGIN");
    try {
        {
            Stmt st(db, (std::string("WITH ") + kLatest + kSites).c_str());
            bind_pattern(st, glob);
            while (st.step()) {
                report::CampaignSite s;
                int c = 0;
                s.site = st.text(c++);
                s.run = st.integer(c++);
                s.started_utc = st.text(c++);
                s.host = st.text(c++);
                s.site_dir = st.text(c++);
                s.exit_status = static_cast<int>(st.integer(c++));
                s.aps = st.integer(c++);
                s.exposed = st.integer(c++);
                s.unverified = st.integer(c++);
                for (std::size_t i = 0; i < analysis::kRecoveryCount; ++i) s.per_procedure[i] = st.integer(c++);
                s.previous_run = st.opt_integer(c++);
                s.newly_exposed = st.integer(c++);
                s.no_longer_exposed = st.integer(c++);
                s.newly_unverified = st.integer(c++);
                out.sites.push_back(std::move(s));
            }
        }
        {
            // Both come by run id: the urgent APs are handed to their
            // sites in one pass.
            Stmt st(db, urgent_sql().c_str());
            bind_pattern(st, glob);
            std::size_t at = 0;
            while (st.step()) {
                const std::int64_t run = st.integer(0);
                while (at < out.sites.size() && out.sites[at].run < run) ++at;
                if (at == out.sites.size() || out.sites[at].run != run) continue;
                report::CampaignAp a;
                a.name = st.text(1);
                a.ip = st.text(2);
                const std::int64_t p = st.integer(3);
                if (p < 1 || p > static_cast<std::int64_t>(analysis::kRecoveryCount)) continue;
                a.procedure = static_cast<int>(p - 1);
                a.target_free_mb = st.opt_real(4);
                out.sites[at].urgent.push_back(std::move(a));
            }
        }
        {
            Stmt st(db, kDays);
            bind_pattern(st, glob);
            while (st.step()) out.days.push_back({st.text(0), st.text(1), st.integer(2)});
        }
        db.exec("COMMIT");
    } catch (...) {
        try {
            db.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
    return out;
}

}  // namespace quarnel::store
