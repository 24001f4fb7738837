"""What recording a run in the store costs against SQLite's own floor, what
a run takes on disk, and how fast `changes` answers.

Usage: python3 bench/bench_store.py [--aps N] [--size BYTES] [--repeat R] [--seed S] [--jobs J]

Generates a site (default 20,000 logs of 32 KB), warms the page cache and
records it once.  The floor program (bench/store_floor.c, compiled here with
`cc -O2` against the system's SQLite) then writes that run's very rows and
evidence bytes again, into a database of the same schema, in one transaction
of one prepared INSERT per row with the command's durability (write-ahead
log, synchronous = FULL), and checkpoints so that the file is complete, as
the command leaves it.  R rounds follow, each of three in turns of order:
`quarnel --quiet LOG_DIR`, `quarnel --quiet --db FILE LOG_DIR` (one
database that grows by a run each round) and the floor (its own database,
growing alike).  What recording adds is the recorded run less the plain
one; reported as a ratio to the floor, by the medians and as the median of
the rounds' own ratios, which a drift in the machine's load moves less.

Then the bytes per AP on disk (the file alone, after the command exits),
table by table where SQLite has its dbstat table; the evidence blocks of a
run compressed with zstd level 3 and with zlib level 1 (with pyzstd
installed); and `quarnel changes --json` between two runs.

Targets: recording adds at most 1.1x the floor; at most 300 bytes per AP.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_site  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(argv: list[str]) -> tuple[float, subprocess.CompletedProcess]:
    t = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    elapsed = time.perf_counter() - t
    if r.returncode not in (0, 1, 4):
        sys.exit(f"{' '.join(argv)}: exit status {r.returncode}")
    return elapsed, r


def compile_floor(tmp: str) -> str:
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        sys.exit("no C compiler (cc) on PATH: the floor is compiled at benchmark time")
    exe = os.path.join(tmp, "store_floor")
    subprocess.run([cc, "-O2", "-o", exe, os.path.join(HERE, "store_floor.c"), "-lsqlite3"], check=True)
    return exe


def spread(xs: list[float]) -> str:
    q = statistics.quantiles(xs, n=4) if len(xs) > 1 else [xs[0]] * 3
    return f"quartiles {q[0]:.3f}..{q[2]:.3f}, range {min(xs):.3f}..{max(xs):.3f}"


def unpack(raw: bytes, aps: int) -> list[bytes | None]:
    out, at = [], 0
    for _ in range(aps):
        n = int.from_bytes(raw[at:at + 4], "little")
        at += 4
        if n == 0xFFFFFFFF:
            out.append(None)
        else:
            out.append(raw[at:at + n])
            at += n
    return out


def codecs(db: str) -> None:
    try:
        import pyzstd
    except ImportError:
        print("codecs: pyzstd not installed (pip install pyzstd) - skipped")
        return
    con = sqlite3.connect(db)
    blocks = con.execute("SELECT aps, data FROM evidence WHERE run_id = 1 ORDER BY first_row").fetchall()
    con.close()
    raws = [pyzstd.decompress(data) for _, data in blocks]
    total = sum(len(r) for r in raws)
    aps = sum(a for a, _ in blocks)
    texts = sum(len(t) for r, (a, _) in zip(raws, blocks) for t in unpack(r, a) if t)
    print(f"evidence of one run: {aps} APs, {texts / aps:.0f} bytes of text per AP raw, in {len(raws)} blocks")
    for name, pack in (("zstd level 3", lambda r: pyzstd.compress(r, 3)), ("zstd level 5", lambda r: pyzstd.compress(r, 5)),
                       ("zlib level 1", lambda r: zlib.compress(r, 1)), ("zlib level 6", lambda r: zlib.compress(r, 6))):
        best = None
        for _ in range(5):
            t = time.perf_counter()
            size = sum(len(pack(r)) for r in raws)
            took = time.perf_counter() - t
            best = took if best is None else min(best, took)
        print(f"  {name}: {size / aps:6.1f} bytes per AP ({total / size:.1f}x smaller), "
              f"{best * 1000:.1f} ms for the run on one thread")


def on_disk(db: str, runs: int, aps: int) -> None:
    size = os.path.getsize(db)
    print(f"on disk: {size} bytes for {runs} runs of {aps} APs: {size / (runs * aps):.0f} bytes per AP "
          f"(target <= 300)")
    con = sqlite3.connect(db)
    try:
        tables = con.execute("SELECT name, sum(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC").fetchall()
    except sqlite3.Error:
        print("  (no dbstat table in this SQLite: no breakdown)")
        return
    finally:
        pass
    con.close()
    print("  " + ", ".join(f"{name} {bytes_ / (runs * aps):.0f}" for name, bytes_ in tables if bytes_ >= size / 200))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    gen_site.site_arguments(parser, aps=20000, size=32 * 1024, repeat=11, jobs=True)
    args = parser.parse_args()

    exe = gen_site.quarnel_on_path()
    with tempfile.TemporaryDirectory(prefix="quarnel-bench-") as tmp:
        floor_exe = compile_floor(tmp)
        site = os.path.join(tmp, "site")
        facts = gen_site.make_site(site, args.aps, args.size, args.seed)
        db = os.path.join(tmp, "runs.db")
        floor_db = os.path.join(tmp, "floor.db")
        plain_argv = [exe, "--quiet", "-j", str(args.jobs), site]
        recorded_argv = [exe, "--quiet", "-j", str(args.jobs), "--db", db, site]
        floor_argv = [floor_exe, db, "1", floor_db]
        timed(plain_argv)  # page cache
        timed(recorded_argv)  # the database's first run creates it
        shutil.copy(db, floor_db)  # the same schema, page size and first run
        runs = 1

        def floor() -> float:
            r = subprocess.run(floor_argv, stdout=subprocess.PIPE, check=True, text=True)
            return float(r.stdout)

        plain, recorded, floors = [], [], []
        sides = [lambda: plain.append(timed(plain_argv)[0]),
                 lambda: recorded.append(timed(recorded_argv)[0]),
                 lambda: floors.append(floor())]
        for i in range(args.repeat):
            for k in range(3):
                sides[(i + k) % 3]()
            runs += 1

        print(f"site: {args.aps} logs of {args.size} bytes, {os.cpu_count()} cores, -j {args.jobs}, "
              f"{args.repeat} rounds")
        t_plain, t_rec, t_floor = (statistics.median(x) for x in (plain, recorded, floors))
        added = [r - p for p, r in zip(plain, recorded)]
        print(f"  quarnel --quiet                {t_plain:8.3f} s   ({spread(plain)})")
        print(f"  quarnel --quiet --db FILE      {t_rec:8.3f} s   ({spread(recorded)})")
        print(f"  floor (same rows, commit, checkpoint) {t_floor:8.3f} s   ({spread(floors)})")
        print(f"  recording adds {statistics.median(added):.3f} s ({spread(added)})")
        print(f"recording adds {(t_rec - t_plain) / t_floor:.2f}x the floor (medians), "
              f"{statistics.median(a / f for a, f in zip(added, floors)):.2f}x (rounds) (target <= 1.1x)")
        on_disk(db, runs, args.aps)
        codecs(db)

        # Another collection: a tenth of the APs now critically low on part2.
        for f in facts[::10]:
            with open(f.path, "rb") as log:
                data = log.read()
            data = re.sub(rb"(/dev/ubivol/part2 +\S+ +\S+ +)\S+", rb"\g<1>12.0M", data, count=1)
            with open(f.path, "wb") as log:
                log.write(data)
        timed([exe, "--quiet", "--db", db, site])
        answers = []
        for _ in range(args.repeat):
            t, r = timed([exe, "changes", "--db", db, site, "--json"])
            answers.append(t)
        counts = json.loads(r.stdout)["counts"]
        t_changes = statistics.median(answers)
        print(f"  quarnel changes --json         {t_changes:8.3f} s   ({', '.join(f'{k} {v}' for k, v in counts.items())})")
        print(f"changes answers in {t_changes:.3f} s (target < 0.5 s)")


if __name__ == "__main__":
    main()
