"""What `quarnel campaign` costs over a large store, against the one SQL query
that computes the same table.

Usage: python3 bench/bench_campaign.py [--sites N] [--runs R] [--aps A] [--repeat K] [--quick]
                                       [--engine sqlite|postgresql|both]

Generates a store of N sites x R runs x A APs (default 1,000 x 30 x 200:
6,000,000 AP rows), the same rows on both engines: the schema is the
command's own (a first run recorded by it, then removed), the rows are
written straight in by the engines' bulk paths (Python's sqlite3 in key
order; COPY into the server), as many hosts recording for a month would
have left them: a run a day per site, runs of all sites interleaved, a few
APs changing state from one run to the next.

Then K interleaved pairs (in turns of order) of:

  campaign   quarnel campaign --db STORE --json > /dev/null
  query      the one SQL statement, written apart here, that computes the
             same sites table (latest run, the run before, newly exposed /
             no longer exposed / newly unverified by name, the five most
             urgent APs), from a fresh connection to the fetched rows

and prints the medians, their spread and the median of the pairs' ratios
(target: at most 2).  The two are checked to give the same table first.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import gen_site  # noqa: E402

KEYS = ["image_partition_swap", "devshell", "simple_archive_download", "image_integrity_failed",
        "low_flash_cleanup", "enable_mode_failed"]
# Store ids (position + 1) most urgent first: devshell, integrity, swap,
# archive, cleanup, enable mode.
URGENCY = [2, 4, 1, 3, 5, 6]

RUN_COLUMNS = ("id, started_utc, banner_local, site, host, site_dir, tool_version, options, summary_file, "
               "exit_status, aps, exposed, unverified, n_image_partition_swap, n_devshell, "
               "n_simple_archive_download, n_image_integrity_failed, n_low_flash_cleanup, n_enable_mode_failed")
AP_COLUMNS = ("run_id, {row}, name, ip, model, procedure_id, failures, unverified, boot_partition, "
              "part1_free_mb, part2_free_mb, file")


# ---------------------------------------------------------------------------
# the store
# ---------------------------------------------------------------------------

def ap_state(rnd_site, j, epoch):
    """An AP's (procedure id or None, unverified, boot, part1, part2) in one
    epoch of runs: most are fine, a few exposed, a few unverified."""
    r = random.Random(rnd_site * 1_000_003 + j * 7919 + epoch)
    x = r.random()
    part1, part2 = round(r.uniform(8, 300), 1), round(r.uniform(8, 300), 1)
    boot = "part2" if r.random() < 0.2 else "part1"
    if x < 0.80:
        return None, "", boot, part1, part2
    if x < 0.86:
        return None, "integrity", boot, part1, part2
    return r.choice([1, 2, 2, 3, 4, 5, 6]), "", boot, part1, part2


def generate(sites, runs, aps):
    """Yields per run (its row, its AP rows in (name, row) order), the same
    every time: each engine's store is filled from a fresh pass, so the
    rows are never all held at once."""
    states = [{} for _ in range(sites)]
    for k in range(runs):
        for s in range(sites):
            rid = k * sites + s + 1
            day = 1 + k
            month, day = ("2026-12", day) if day <= 31 else ("2027-01", day - 31)
            started = f"{month}-{day:02d}T{(s % 20) + 2:02d}:{s % 60:02d}:00.000000Z"
            counts = [0] * 6
            unverified = 0
            rows = []
            for j in range(aps):
                # Each AP keeps its state for ten runs, the APs' epochs
                # staggered: a tenth change from one run to the next.
                epoch = (k + j) // 10
                state = states[s].get((j, epoch))
                if state is None:
                    state = states[s][(j, epoch)] = ap_state(s, j, epoch)
                proc, unv, boot, p1, p2 = state
                if proc is not None:
                    counts[proc - 1] += 1
                elif unv:
                    unverified += 1
                name = f"ap-{j:04d}"
                rows.append((rid, j + 1, name, f"10.{s // 250}.{s % 250}.{j % 250}", "(zr4ma)", proc,
                             "PARTITION_SWAP" if proc == 1 else "", unv, boot, p1, p2, f"{name}.log"))
            status = 1 if sum(counts) else (4 if unverified else 0)
            yield ((rid, started, None, f"site-{s:04d}", f"collector-{s % 4}", f"/srv/logs/site-{s:04d}",
                    "bench", "[]", None, status, aps, sum(counts), unverified, *counts), rows)


def seed_schema(exe, db, tmp):
    """The command's own schema: one run recorded, then taken out again."""
    site = os.path.join(tmp, "seed")
    gen_site.make_site(site, 3, 4096, 1)
    r = subprocess.run([exe, "--quiet", "--db", db, site], capture_output=True, text=True)
    if r.returncode not in (0, 1, 4):
        sys.exit(f"bench: seeding {db}: {r.stderr}")


def fill_sqlite(path, runs):
    con = sqlite3.connect(path)
    run_sql = f"INSERT INTO run ({RUN_COLUMNS}) VALUES ({', '.join('?' * 19)})"
    ap_sql = f"INSERT INTO ap ({AP_COLUMNS.format(row='row')}) VALUES ({', '.join('?' * 12)})"
    with con:
        con.execute("DELETE FROM evidence")
        con.execute("DELETE FROM ap")
        con.execute("DELETE FROM run")
        for run, rows in runs:
            con.execute(run_sql, run)
            con.executemany(ap_sql, rows)
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


def copy_field(v):
    if v is None:
        return "\\N"
    return str(v)


def fill_server(server, dbname, runs, again):
    """`runs` and `again`: two passes of the same rows, the runs' first (the
    APs refer to them)."""
    with server.connect(dbname, autocommit=True) as c:
        c.execute("TRUNCATE evidence, ap, run")
        with c.cursor().copy(f"COPY run ({RUN_COLUMNS}) FROM STDIN") as cp:
            cp.write("".join("\t".join(map(copy_field, run)) + "\n" for run, _ in runs))
        with c.cursor().copy(f"COPY ap ({AP_COLUMNS.format(row=chr(34) + 'row' + chr(34))}) FROM STDIN") as cp:
            for _, rows in again:
                cp.write("".join("\t".join(map(copy_field, r)) + "\n" for r in rows))
        # As the store stands once its recorders' vacuums (and the server's)
        # have been by.
        c.execute("VACUUM ANALYZE")


# ---------------------------------------------------------------------------
# the yardstick: one statement per engine
# ---------------------------------------------------------------------------

def urgency_case(col):
    return "CASE " + col + "".join(f" WHEN {p} THEN {k}" for k, p in enumerate(URGENCY)) + " ELSE 6 END"


TARGET = "CASE WHEN a.boot_partition = 'part2' THEN a.part1_free_mb ELSE a.part2_free_mb END"

SQLITE_QUERY = f"""
WITH cur AS (SELECT site, max(id) AS id FROM run GROUP BY site),
two AS (SELECT c.site, c.id, (SELECT max(id) FROM run r WHERE r.site = c.site AND r.id < c.id) AS prev FROM cur c),
cmp AS (
    SELECT t.id,
           total(n.procedure_id IS NOT NULL AND o.procedure_id IS NULL) AS ne,
           total(n.procedure_id IS NULL AND o.procedure_id IS NOT NULL) AS nl,
           total(n.unverified <> '' AND coalesce(o.unverified, '') = '') AS nu
    FROM two t
    JOIN ap n ON n.run_id = t.id
         AND n.row = (SELECT max(x.row) FROM ap x WHERE x.run_id = n.run_id AND x.name = n.name)
    LEFT JOIN ap o ON o.run_id = t.prev AND o.name = n.name
         AND o.row = (SELECT max(y.row) FROM ap y WHERE y.run_id = o.run_id AND y.name = o.name)
    GROUP BY t.id),
urgent AS (
    SELECT run_id, group_concat(name, ' ') AS names FROM (
        SELECT a.run_id, a.name,
               row_number() OVER (PARTITION BY a.run_id
                                  ORDER BY {urgency_case('a.procedure_id')}, {TARGET} IS NULL, {TARGET}, a.row) AS k
        FROM cur c JOIN ap a ON a.run_id = c.id WHERE a.procedure_id IS NOT NULL)
    WHERE k <= 5 GROUP BY run_id)
SELECT r.site, r.id, r.started_utc, r.host, r.exit_status, r.aps, r.exposed, r.unverified,
       r.n_image_partition_swap, r.n_devshell, r.n_simple_archive_download, r.n_image_integrity_failed,
       r.n_low_flash_cleanup, r.n_enable_mode_failed, t.prev,
       coalesce(m.ne, 0), coalesce(m.nl, 0), coalesce(m.nu, 0), u.names
FROM two t JOIN run r ON r.id = t.id
LEFT JOIN cmp m ON m.id = t.id LEFT JOIN urgent u ON u.run_id = t.id
ORDER BY r.site
"""

SERVER_QUERY = f"""
WITH cur AS (SELECT site, max(id) AS id FROM run GROUP BY site),
two AS (SELECT c.site, c.id, (SELECT max(id) FROM run r WHERE r.site = c.site AND r.id < c.id) AS prev FROM cur c),
now_ap AS (
    SELECT DISTINCT ON (a.run_id, a.name) a.run_id AS id, a.name, a.procedure_id, a.unverified
    FROM two t JOIN ap a ON a.run_id = t.id ORDER BY a.run_id, a.name, a."row" DESC),
prev_ap AS (
    SELECT DISTINCT ON (a.run_id, a.name) t.id, a.name, a.procedure_id, a.unverified
    FROM two t JOIN ap a ON a.run_id = t.prev ORDER BY a.run_id, a.name, a."row" DESC),
cmp AS (
    SELECT n.id,
           count(*) FILTER (WHERE n.procedure_id IS NOT NULL AND o.procedure_id IS NULL) AS ne,
           count(*) FILTER (WHERE n.procedure_id IS NULL AND o.procedure_id IS NOT NULL) AS nl,
           count(*) FILTER (WHERE n.unverified <> '' AND coalesce(o.unverified, '') = '') AS nu
    FROM now_ap n LEFT JOIN prev_ap o ON o.id = n.id AND o.name = n.name
    GROUP BY n.id),
urgent AS (
    SELECT run_id, string_agg(name, ' ' ORDER BY k) AS names FROM (
        SELECT a.run_id, a.name,
               row_number() OVER (PARTITION BY a.run_id
                                  ORDER BY {urgency_case('a.procedure_id')}, {TARGET} ASC NULLS LAST, a."row") AS k
        FROM cur c JOIN ap a ON a.run_id = c.id WHERE a.procedure_id IS NOT NULL) x
    WHERE k <= 5 GROUP BY run_id)
SELECT r.site, r.id, r.started_utc, r.host, r.exit_status, r.aps, r.exposed, r.unverified,
       r.n_image_partition_swap, r.n_devshell, r.n_simple_archive_download, r.n_image_integrity_failed,
       r.n_low_flash_cleanup, r.n_enable_mode_failed, t.prev,
       coalesce(m.ne, 0), coalesce(m.nl, 0), coalesce(m.nu, 0), u.names
FROM two t JOIN run r ON r.id = t.id
LEFT JOIN cmp m ON m.id = t.id LEFT JOIN urgent u ON u.run_id = t.id
ORDER BY r.site COLLATE "C"
"""


def query_sqlite(path):
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return con.execute(SQLITE_QUERY).fetchall()
    finally:
        con.close()


def query_server(server, dbname):
    with server.connect(dbname) as c:
        # The statement at its best: a plan this size is not worth the
        # server's compiling it (a third of a second on this store).
        c.execute("SET jit = off")
        return c.execute(SERVER_QUERY).fetchall()


def same_table(doc, rows):
    """Whether the command's sites are the query's rows."""
    if len(doc["sites"]) != len(rows):
        return f"{len(doc['sites'])} sites against {len(rows)} rows"
    for s, r in zip(doc["sites"], rows):
        mine = (s["site"], s["run"], s["started_utc"], s["host"], s["exit_status"], s["aps"], s["exposed"],
                s["unverified"], *[s["procedures"][k] for k in KEYS], s["previous_run"],
                s["newly_exposed"], s["no_longer_exposed"], s["newly_unverified"],
                " ".join(a["name"] for a in s["urgent"]) or None)
        theirs = tuple(int(v) if isinstance(v, float) else v for v in r)
        if mine != theirs:
            return f"{mine} != {theirs}"
    return None


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def measure(name, command, yardstick, repeat):
    cmd_t, yard_t, ratios = [], [], []
    command(), yardstick()  # caches warm
    for i in range(repeat):
        pair = [("c", command), ("y", yardstick)]
        if i % 2:
            pair.reverse()
        got = {}
        for key, fn in pair:
            got[key] = timed(fn)[0]
        cmd_t.append(got["c"])
        yard_t.append(got["y"])
        ratios.append(got["c"] / got["y"])

    def spread(xs):
        q = statistics.quantiles(xs, n=4) if len(xs) > 1 else [xs[0]] * 3
        return f"median {statistics.median(xs):.3f} s (quartiles {q[0]:.3f}..{q[2]:.3f})"

    print(f"{name}: campaign {spread(cmd_t)}; query {spread(yard_t)}")
    print(f"{name}: ratio campaign / query: median of pairs {statistics.median(ratios):.2f} "
          f"(medians' ratio {statistics.median(cmd_t) / statistics.median(yard_t):.2f}; target <= 2)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sites", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--aps", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--engine", choices=["sqlite", "postgresql", "both"], default="both")
    parser.add_argument("--quick", action="store_true", help="100 sites, 5 pairs: about a minute")
    args = parser.parse_args()
    if args.quick:
        args.sites, args.repeat = min(args.sites, 100), min(args.repeat, 5)
    exe = gen_site.quarnel_on_path()
    print(f"store: {args.sites} sites x {args.runs} runs x {args.aps} APs "
          f"({args.sites * args.runs * args.aps} AP rows)")

    with tempfile.TemporaryDirectory(prefix="quarnel-bench-") as tmp:
        def command_of(db, env=None):
            def run():
                r = subprocess.run([exe, "campaign", "--db", db, "--json"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
                if r.returncode not in (0, 1):
                    sys.exit(f"bench: campaign: exit status {r.returncode}: {r.stderr.decode(errors='replace')}")
                return r.stdout
            return run

        def check(name, command, yardstick):
            problem = same_table(json.loads(command()), yardstick())
            if problem:
                sys.exit(f"bench: {name}: the command and the query disagree: {problem}")

        if args.engine in ("sqlite", "both"):
            path = os.path.join(tmp, "runs.db")
            seed_schema(exe, path, tmp)
            t = time.perf_counter()
            fill_sqlite(path, generate(args.sites, args.runs, args.aps))
            print(f"sqlite: store filled in {time.perf_counter() - t:.1f} s, {os.path.getsize(path) >> 20} MiB")
            command, yardstick = command_of(path), (lambda: query_sqlite(path))
            check("sqlite", command, yardstick)
            measure("sqlite", command, yardstick, args.repeat)

        if args.engine in ("postgresql", "both"):
            import postgres
            server = postgres.start_server()
            try:
                dbname = server.new_database("bench")
                seed_schema(exe, server.uri(dbname), tmp)
                t = time.perf_counter()
                fill_server(server, dbname, generate(args.sites, args.runs, args.aps),
                            generate(args.sites, args.runs, args.aps))
                print(f"postgresql: store filled in {time.perf_counter() - t:.1f} s")
                command, yardstick = command_of(server.uri(dbname)), (lambda: query_server(server, dbname))
                check("postgresql", command, yardstick)
                measure("postgresql", command, yardstick, args.repeat)
            finally:
                postgres.remove(server)


if __name__ == "__main__":
    main()
