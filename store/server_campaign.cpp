// The campaign in the PostgreSQL engine: three statements, whatever the
// number of sites.  Each site's latest run and the one before it come from
// the (site, id) index; the two runs' APs are matched by name through the
// (name, run, row) index, answered from the index alone.  The server's LIKE
// takes the command's pattern as it is: "\" is its escape already, and it
// matches case-sensitively.
#include "store/server_campaign.hpp"

#include <string>

#include "report/texts.hpp"
#include "store/urgency_sql.hpp"
#include "store/server_text.hpp"

namespace quarnel::store {

namespace {

// A null $1 takes in every site; the cast gives the server a type for a parameter that may arrive
// as NULL. The site statement and the urgent one both start from this piece, so they pick the same
// runs.
constexpr const char* kLatest =
    "latest AS (SELECT site, max(id) AS id FROM run WHERE $1::text IS NULL OR site LIKE $1 GROUP BY site)";

// A run's APs once per name: a name listed twice counts its last row, as
// between two runs in `changes`.
constexpr const char* kSites = R"sql(
, pair AS (
    SELECT l.id AS now_id, (SELECT max(p.id) FROM run p WHERE p.site = l.site AND p.id < l.id) AS prev_id
    FROM latest l),
now_ap AS (
    SELECT id, name, procedure_id, unverified FROM (
        SELECT p.now_id AS id, n.name, n.procedure_id, n.unverified,
               row_number() OVER (PARTITION BY n.run_id, n.name ORDER BY n."row" DESC) AS last
        FROM pair p JOIN ap n ON n.run_id = p.now_id) x
    WHERE last = 1),
prev_ap AS (
    SELECT id, name, procedure_id, unverified FROM (
        SELECT p.now_id AS id, o.name, o.procedure_id, o.unverified,
               row_number() OVER (PARTITION BY o.run_id, o.name ORDER BY o."row" DESC) AS last
        FROM pair p JOIN ap o ON o.run_id = p.prev_id) x
    WHERE last = 1),
news AS (
    SELECT n.id,
           count(*) FILTER (WHERE n.procedure_id IS NOT NULL AND o.procedure_id IS NULL) AS newly_exposed,
           count(*) FILTER (WHERE o.procedure_id IS NOT NULL AND n.procedure_id IS NULL) AS no_longer_exposed,
           count(*) FILTER (WHERE n.unverified <> '' AND (o.id IS NULL OR o.unverified = '')) AS newly_unverified
    FROM now_ap n LEFT JOIN prev_ap o ON o.id = n.id AND o.name = n.name
    GROUP BY n.id)
SELECT r.site, r.id, r.started_utc, r.host, r.site_dir, r.exit_status, r.aps, r.exposed, r.unverified,
       r.n_image_partition_swap, r.n_devshell, r.n_simple_archive_download, r.n_image_integrity_failed,
       r.n_low_flash_cleanup, r.n_enable_mode_failed, p.prev_id,
       coalesce(s.newly_exposed, 0), coalesce(s.no_longer_exposed, 0), coalesce(s.newly_unverified, 0)
FROM pair p JOIN run r ON r.id = p.now_id LEFT JOIN news s ON s.id = p.now_id
ORDER BY r.id
)sql";

// Ranks the exposed APs inside each latest run: by urgency, then least free space with unknown
// sizes last, then row, so that ties are cut the same way every time. The outer order by run is
// what the merge in server_campaign relies on.
std::string urgent_sql() {
    return std::string("WITH ") + kLatest +
           " SELECT run_id, name, ip, procedure_id, target FROM ("
           " SELECT a.run_id, a.name, a.ip, a.procedure_id, " + kTargetFreeSql + " AS target,"
           " row_number() OVER (PARTITION BY a.run_id ORDER BY " + urgency_case("a.procedure_id") + ", " +
           kTargetFreeSql + " ASC NULLS LAST, a.\"row\") AS k"
           " FROM latest l JOIN ap a ON a.run_id = l.id WHERE a.procedure_id IS NOT NULL) u"
           " WHERE k <= " + std::to_string(report::kCampaignUrgentAps) + " ORDER BY run_id, k";
}

// DISTINCT ON keeps the first row of each site and UTC day, and id DESC makes that the day's last
// recorded run: of runs 7 and 9 on 2026-12-22, only 9's exposed count comes back. Its ORDER BY has
// to begin with the same expressions, so sorting by day needs the outer query.
constexpr const char* kDays = R"sql(
SELECT site, day, exposed FROM (
    SELECT DISTINCT ON (site, substr(started_utc, 1, 10)) site, substr(started_utc, 1, 10) AS day, exposed
    FROM run WHERE $1::text IS NULL OR site LIKE $1
    ORDER BY site, substr(started_utc, 1, 10), id DESC) d
ORDER BY day
)sql";

}  // namespace

// The connection must not be inside a transaction already, since this opens and ends its own. A
// failure in any statement reaches the caller as an exception, never as partial rows.
CampaignRows server_campaign(PgConn& conn, const std::optional<std::string>& site_like) {
    // A name the server could not hold went in as server_text made it; the
    // pattern goes the same way, so it matches what was stored.
    std::string pattern;
    std::vector<PgParam> params(1);
    if (site_like) {
        pattern = server_text(*site_like);
        // The parameter only views the text, so `pattern` is declared outside this block to
        // outlive all three queries.
        params[0] = {std::string_view(pattern)};
    }
    CampaignRows out;
    // At the default level each statement would see its own snapshot: a run committed after the
    // first query would become its site's latest in the second, and the merge below would drop
    // that site's urgent APs.
    conn.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    try {
        {
            const std::string sql = std::string("WITH ") + kLatest + kSites;
            PgResult r = conn.query(sql.c_str(), params);
            out.sites.reserve(static_cast<std::size_t>(r.rows()));
            for (int i = 0; i < r.rows(); ++i) {
                report::CampaignSite s;
                // Columns are read strictly in the order of the SELECT list in kSites; a column
                // added there needs its read at the same place here.
                int c = 0;
                s.site = r.text(i, c++);
                s.run = r.integer(i, c++);
                s.started_utc = r.text(i, c++);
                s.host = r.text(i, c++);
                s.site_dir = r.text(i, c++);
                s.exit_status = static_cast<int>(r.integer(i, c++));
                s.aps = r.integer(i, c++);
                s.exposed = r.integer(i, c++);
                s.unverified = r.integer(i, c++);
                for (std::size_t k = 0; k < analysis::kRecoveryCount; ++k) s.per_procedure[k] = r.integer(i, c++);
                // Absent for a site's first run. Every exposed name then counts as newly exposed,
                // having no earlier row to match.
                s.previous_run = r.opt_integer(i, c++);
                s.newly_exposed = r.integer(i, c++);
                s.no_longer_exposed = r.integer(i, c++);
                s.newly_unverified = r.integer(i, c++);
                out.sites.push_back(std::move(s));
            }
        }
        {
            PgResult r = conn.query(urgent_sql().c_str(), params);
            // Both lists ascend by run id, so one forward pass pairs them: with sites at runs 4, 7
            // and 9, a row of run 7 moves `at` from 0 to 1, and further rows of 7 stay there.
            std::size_t at = 0;
            for (int i = 0; i < r.rows(); ++i) {
                const std::int64_t run = r.integer(i, 0);
                while (at < out.sites.size() && out.sites[at].run < run) ++at;
                if (at == out.sites.size() || out.sites[at].run != run) continue;
                const std::int64_t p = r.integer(i, 3);
                // Ids are stored as index + 1, so 1 becomes index 0; an id outside the known
                // procedures is skipped rather than turned into a bad index.
                if (p < 1 || p > static_cast<std::int64_t>(analysis::kRecoveryCount)) continue;
                report::CampaignAp a;
                a.name = r.text(i, 1);
                a.ip = r.text(i, 2);
                a.procedure = static_cast<int>(p - 1);
                a.target_free_mb = r.opt_real(i, 4);
                out.sites[at].urgent.push_back(std::move(a));
            }
        }
        {
            PgResult r = conn.query(kDays, params);
            out.days.reserve(static_cast<std::size_t>(r.rows()));
            // The texts are copied because they point into the result, which is freed at the end
            // of this block.
            for (int i = 0; i < r.rows(); ++i)
                out.days.push_back({std::string(r.text(i, 0)), std::string(r.text(i, 1)), r.integer(i, 2)});
        }
        conn.exec("COMMIT");
    } catch (...) {
        // A lost connection makes the rollback throw too; that second error is swallowed so the
        // caller gets the first.
        try {
            conn.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
    return out;
}

}  // namespace quarnel::store
