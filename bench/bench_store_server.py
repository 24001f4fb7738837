"""What recording a run into a PostgreSQL server costs, against a COPY floor.

Usage: python3 bench/bench_store_server.py [--aps N] [--size BYTES] [--repeat R] [--seed S] [--jobs JOBS]

Starts a throwaway server (the tests' own, tests/postgres.py: initdb into a
temporary directory, a Unix socket only, the server's durable defaults),
generates a site (default 20,000 logs of 32 KB) and warms the page cache.
Then R rounds, in turns of order, of three things side by side:

  plain     quarnel --quiet LOG_DIR
  recorded  quarnel --quiet --db URI LOG_DIR
  floor     psql, in one transaction: the run's row, the same AP rows by
            \\copy from a file and the same evidence blocks by \\copy,
            then the commit: the least a recording of those bytes can cost
            the server and its client (written apart from the command: the
            rows are the command's own, dumped from its first run).

What recording adds is recorded - plain; the ratio printed is that over the
floor (medians, and the median of the rounds' own ratios).  Then four
recorders at once, the same logs under four --site names into the one
server, against one alone; `quarnel changes` between the last two runs, and
the plan of its AP query (an index-only scan of the key); bytes per AP the
server keeps.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import gen_site  # noqa: E402
import postgres  # noqa: E402

AP_COLUMNS = ('"row", name, ip, model, procedure_id, failures, unverified, hostname, model_covered, cnss, '
              "primary_image, primary_buggy, backup_image, backup_buggy, boot_partition, boot_is_part1, "
              "integrity_failed, part2_free_mb, part2_low, part1_free_mb, part1_low, file, file_size, file_mtime")

FLOOR_TABLES = """
CREATE TABLE floor_run (LIKE run INCLUDING ALL);
CREATE TABLE floor_ap (LIKE ap INCLUDING ALL);
ALTER TABLE floor_ap ADD FOREIGN KEY (run_id) REFERENCES floor_run (id) ON DELETE CASCADE;
CREATE TABLE floor_evidence (LIKE evidence INCLUDING ALL);
ALTER TABLE floor_evidence ADD FOREIGN KEY (run_id) REFERENCES floor_run (id) ON DELETE CASCADE;
"""


def timed(argv, env=None, ok=(0, 1, 4)):
    t = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, check=False)
    elapsed = time.perf_counter() - t
    if r.returncode not in ok:
        sys.exit(f"{' '.join(map(str, argv))}: exit status {r.returncode}: {r.stderr.decode(errors='replace')}")
    return elapsed


def spread(xs):
    q = statistics.quantiles(xs, n=4) if len(xs) > 1 else [xs[0]] * 3
    return f"quartiles {q[0]:.3f}..{q[2]:.3f}, range {min(xs):.3f}..{max(xs):.3f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    gen_site.site_arguments(parser, aps=20000, size=32 * 1024, repeat=7, jobs=True)
    args = parser.parse_args()
    exe = gen_site.quarnel_on_path()
    psql = os.path.join(postgres._bindir() or "", "psql")
    if not os.access(psql, os.X_OK):
        psql = shutil.which("psql") or sys.exit("bench: no psql")

    server = postgres.start_server()
    try:
        with tempfile.TemporaryDirectory(prefix="quarnel-bench-") as tmp:
            db = server.new_database("bench")
            uri = server.uri(db)
            env = {**os.environ, **server.env(db)}
            site = os.path.join(tmp, "site")
            gen_site.make_site(site, args.aps, args.size, args.seed)
            plain_argv = [exe, "--quiet", "-j", str(args.jobs), site]
            rec_argv = [exe, "--quiet", "-j", str(args.jobs), "--db", uri, site]
            timed(plain_argv)  # page cache
            timed(rec_argv)    # the schema, and the rows the floor copies

            # The floor's input: run 1's rows and blocks, as COPY's text form.
            with server.connect(db, autocommit=True) as c:
                for stmt in FLOOR_TABLES.strip().split(";\n"):
                    c.execute(stmt)
                with c.cursor().copy(f"COPY (SELECT {AP_COLUMNS} FROM ap WHERE run_id = 1 ORDER BY \"row\") "
                                     "TO STDOUT") as cp:
                    ap_rows = b"".join(bytes(chunk) for chunk in cp)
                with c.cursor().copy("COPY (SELECT first_row, aps, raw_bytes, data FROM evidence "
                                     "WHERE run_id = 1 ORDER BY first_row) TO STDOUT") as cp:
                    ev_rows = b"".join(bytes(chunk) for chunk in cp)
                run_cols = [r[0] for r in c.execute(
                    "SELECT column_name FROM information_schema.columns WHERE table_name = 'run' "
                    "AND column_name <> 'id' ORDER BY ordinal_position")]
                run_values = c.execute(f"SELECT {', '.join(run_cols)} FROM run WHERE id = 1").fetchone()
            def floor_script(k):
                # The run's row with its id, and every AP row and block with
                # that id first, as the command's COPY carries it (the files
                # made before the clock starts): one transaction, committed
                # as the server commits.
                values = ", ".join("NULL" if v is None else
                                   ("'" + str(v).replace("'", "''") + "'") for v in run_values)
                prefix = f"{k}\t".encode()
                files = []
                for name, rows in (("aps", ap_rows), ("evidence", ev_rows)):
                    files.append(os.path.join(tmp, f"{name}-{k}.copy"))
                    with open(files[-1], "wb") as f:
                        f.write(b"".join(prefix + line + b"\n" for line in rows.split(b"\n") if line))
                path = os.path.join(tmp, f"floor-{k}.sql")
                with open(path, "w") as f:
                    f.write("\\set ON_ERROR_STOP on\nBEGIN;\n"
                            f"INSERT INTO floor_run (id, {', '.join(run_cols)}) OVERRIDING SYSTEM VALUE "
                            f"VALUES ({k}, {values});\n"
                            f"\\copy floor_ap (run_id, {AP_COLUMNS}) FROM '{files[0]}'\n"
                            f"\\copy floor_evidence (run_id, first_row, aps, raw_bytes, data) FROM '{files[1]}'\n"
                            "COMMIT;\n")
                return [psql, "-X", "-q", "-f", path]

            plain, recorded, floor = [], [], []
            timed(floor_script(1), env=env, ok=(0,))
            for i in range(args.repeat):
                steps = [(plain, plain_argv, None), (recorded, rec_argv, None),
                         (floor, floor_script(i + 2), env)]
                if i % 2:
                    steps.reverse()
                for into, argv, e in steps:
                    into.append(timed(argv, env=e, ok=(0,) if e else (0, 1, 4)))

            t_plain, t_rec, t_floor = (statistics.median(x) for x in (plain, recorded, floor))
            paired = statistics.median((r - p) / f for p, r, f in zip(plain, recorded, floor))

            # Four recorders at once, four site names over the same logs.
            one = timed([exe, "--quiet", "-j", str(args.jobs), "--db", uri, "--site", "alone", site])
            t = time.perf_counter()
            procs = [subprocess.Popen([exe, "--quiet", "-j", str(args.jobs), "--db", uri, "--site", f"four-{n}", site],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for n in range(4)]
            statuses = [p.wait() for p in procs]
            four = time.perf_counter() - t
            if any(s not in (0, 1, 4) for s in statuses):
                sys.exit(f"bench: four recorders: {statuses}")

            with server.connect(db, autocommit=True) as c:
                whole = c.execute("SELECT count(*) FROM run r WHERE r.aps <> "
                                  "(SELECT count(*) FROM ap WHERE run_id = r.id)").fetchone()[0]
                runs, aps = c.execute("SELECT count(*), sum(aps) FROM run").fetchone()
                size = c.execute("SELECT pg_total_relation_size('run') + pg_total_relation_size('ap') "
                                 "+ pg_total_relation_size('evidence')").fetchone()[0]
                last = c.execute("SELECT max(id) FROM run WHERE site = 'site'").fetchone()[0]
                query = ("EXPLAIN (ANALYZE, BUFFERS) SELECT name, ip, model, procedure_id, failures, unverified, "
                         "boot_partition, part1_free_mb, part2_free_mb, primary_image, backup_image, "
                         f"integrity_failed, file FROM ap WHERE run_id = {last} ORDER BY \"row\"")
                before = [r[0] for r in c.execute(query)]
                t = time.perf_counter()
                c.execute("VACUUM ap")
                t_vacuum = time.perf_counter() - t
                after = [r[0] for r in c.execute(query)]
            answers = [timed([exe, "changes", "--db", uri, "site", "--json"]) for _ in range(args.repeat)]
    finally:
        postgres.remove(server)

    print(f"site: {args.aps} logs of {args.size} bytes, {os.cpu_count()} cores, -j {args.jobs}, "
          f"{args.repeat} rounds, PostgreSQL on a Unix socket")
    print(f"  quarnel --quiet                {t_plain:8.3f} s   ({spread(plain)})")
    print(f"  quarnel --quiet --db URI       {t_rec:8.3f} s   ({spread(recorded)})")
    print(f"  floor: psql, row + \\copy + commit {t_floor:8.3f} s   ({spread(floor)})")
    print(f"recording adds {t_rec - t_plain:.3f} s: {(t_rec - t_plain) / t_floor:.2f}x the COPY floor (medians), "
          f"{paired:.2f}x (median of the rounds)")
    print(f"four recorders at once: {four:.3f} s against one alone {one:.3f} s ({four / one:.2f}x); "
          f"runs not whole: {whole}")
    print(f"on the server: {size / aps:.0f} bytes per AP over {runs} runs of {aps} APs")
    print(f"  changes --json                 {statistics.median(answers):8.3f} s")
    print(f"  VACUUM ap after the runs        {t_vacuum:8.3f} s")
    for label, plan in (("before VACUUM", before), ("after VACUUM", after)):
        print(f"  AP query of run {last}, {label}:")
        for line in plan:
            if "Scan" in line or "Heap Fetches" in line or "Execution Time" in line:
                print(f"    {line.strip()}")


if __name__ == "__main__":
    main()
