"""What a run of many sites costs against one run over the same logs as one
tree, and against one process per site.

Usage: python3 bench/bench_sites.py [--sites N] [--aps N] [--size BYTES] [--repeat R] [--quick]
                                    [--quarnel CMD] [--against CMD]

Generates N sites (default 40) of A small logs each (default 500 of 2 KB),
side by side under one directory, and warms the page cache.  Then R rounds
(default 15) of, for each configuration (-j 1 and the default jobs, each
with and without --db), in turns of order:

  sites     quarnel --quiet [--db F] ROOT/site-0 ... ROOT/site-N-1   one process, N sites
  tree      quarnel --quiet [--db F] ROOT                            one process, the same logs as one site
  apart     one quarnel --quiet [--db F] ROOT/site-k per site          N processes (the cost before)
  unkept    the "sites" run with QUARNEL_PLAIN=spares                 no site reuses the large pages of
                                                                    the records of a site before it
  unlapped  the "sites" run with QUARNEL_PLAIN=overlap                no site's logs are read while the
                                                                    site before it is reported
  against   the "sites" run of another build (--against CMD)          e.g. the main branch's command
  ag-tree   the "tree" run of that build

Every summary file and database is removed before each timed run, so each
run appends to nothing and records into a new database.  Reported per
configuration: the medians, their spread, and the median of the rounds'
own ratios sites/tree (which a drift in the machine's load moves less).

Target: sites within 1.25x of tree.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_site  # noqa: E402


def timed(argv: list[str], env: dict[str, str] | None = None) -> float:
    t = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, env=env)
    elapsed = time.perf_counter() - t
    if r.returncode not in (0, 1, 4):
        sys.exit(f"{' '.join(argv[:6])} ...: exit status {r.returncode}")
    return elapsed


def clean(root: str, db: str | None) -> None:
    for dirpath, _, files in os.walk(root):
        for f in files:
            if f.startswith("Status_check_results_"):
                os.unlink(os.path.join(dirpath, f))
    if db:
        for suffix in ("", "-wal", "-shm"):
            try:
                os.unlink(db + suffix)
            except FileNotFoundError:
                pass


def spread(xs: list[float]) -> str:
    q = statistics.quantiles(xs, n=4) if len(xs) > 1 else [xs[0]] * 3
    return f"quartiles {q[0]:.3f}..{q[2]:.3f}"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sites", type=int, default=40)
    ap.add_argument("--aps", type=int, default=500)
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--quick", action="store_true", help="about a minute: 5 rounds, no 'apart' runs")
    ap.add_argument("--quarnel", default="quarnel")
    ap.add_argument("--against", help="another build's command, its \"sites\" run timed beside")
    a = ap.parse_args()
    if a.quick:
        a.repeat = 5

    with tempfile.TemporaryDirectory(prefix="bench-sites-") as tmp:
        root = os.path.join(tmp, "campaign")
        sites = [os.path.join(root, f"site-{k}") for k in range(a.sites)]
        for k, site in enumerate(sites):
            gen_site.make_site(site, a.aps, a.size, seed=k + 1)
        db = os.path.join(tmp, "runs.db")
        print(f"{a.sites} sites x {a.aps} logs of {a.size} bytes ({a.sites * a.aps} logs), "
              f"{os.cpu_count()} cores, {a.repeat} rounds")
        q = [a.quarnel, "--quiet"]
        for warm in range(2):
            clean(root, None)
            timed(q + sites)

        for jobs in ("1", None):
            for recorded in (False, True):
                opts = q + (["-j", jobs] if jobs else []) + (["--db", db] if recorded else [])
                runs = {
                    "sites": lambda: timed(opts + sites),
                    "tree": lambda: timed(opts + [root]),
                    "unkept": lambda: timed(opts + sites, {**os.environ, "QUARNEL_PLAIN": "spares"}),
                    "unlapped": lambda: timed(opts + sites, {**os.environ, "QUARNEL_PLAIN": "overlap"}),
                }
                if a.against:
                    runs["against"] = lambda: timed([a.against] + opts[1:] + sites)
                    runs["ag-tree"] = lambda: timed([a.against] + opts[1:] + [root])
                if not a.quick:
                    runs["apart"] = lambda: sum(timed(opts + [s]) for s in sites)
                times: dict[str, list[float]] = {k: [] for k in runs}
                order = list(runs)
                for r in range(a.repeat):
                    for name in order[r % len(order):] + order[:r % len(order)]:
                        clean(root, db)
                        times[name].append(runs[name]())
                clean(root, db)
                label = f"-j {jobs or 'default'}, {'--db' if recorded else 'no --db'}"
                med = {k: statistics.median(v) for k, v in times.items()}
                ratios = [s / t for s, t in zip(times["sites"], times["tree"])]
                print(f"\n{label}")
                for k, v in times.items():
                    print(f"  {k:8s} median {med[k]:.3f} s ({spread(v)})")
                print(f"  sites/tree: {med['sites'] / med['tree']:.2f}x by the medians, "
                      f"{statistics.median(ratios):.2f}x the median of the rounds' ratios (target 1.25x)")
                print(f"  sites/unkept: {statistics.median([s / u for s, u in zip(times['sites'], times['unkept'])]):.2f}x"
                      " the median of the rounds' ratios (the pages kept against none)")
                print(f"  sites/unlapped: {statistics.median([s / u for s, u in zip(times['sites'], times['unlapped'])]):.2f}x"
                      " the median of the rounds' ratios (the next site read during a report against not)")
                if "against" in med:
                    print(f"  sites/against: {statistics.median([s / u for s, u in zip(times['sites'], times['against'])]):.2f}x"
                          f" the median of the rounds' ratios (against {a.against})")
                    print(f"  tree/ag-tree: {statistics.median([s / u for s, u in zip(times['tree'], times['ag-tree'])]):.2f}x"
                          " the median of the rounds' ratios (one tree, this build against that one)")
                if "apart" in med:
                    print(f"  apart/sites: {med['apart'] / med['sites']:.1f}x")


if __name__ == "__main__":
    main()
