"""What recording a run in the store costs, and how fast `changes` answers.

Usage: python3 bench/bench_store.py [--aps N] [--size BYTES] [--repeat R] [--seed S]

Generates a site (default 20,000 logs of 32 KB), warms the page cache, then
times R pairs of runs, `quarnel --quiet LOG_DIR` and `quarnel --quiet --db
FILE LOG_DIR` (into one database that grows by a run each time), the two of
a pair back to back and in turns which goes first, so that both see the
same machine.  The machine may be shared: what is reported is the median
of each and its spread, and the median of the pairs' own ratios, which a
drift in the machine's load over the benchmark does not move.  Medians, not
the best: a recording whose work falls to another moment (the next run's
copy of the write-ahead log into the database, say) counts as often as it
happens, as the means show too.  A tenth of the logs is then given a
critically low part2 and recorded once more, and `quarnel changes --db FILE
LOG_DIR --json` is timed between the last two runs.

Targets: recording adds at most 10% to the --quiet run; changes between two
runs of the site answers in under 0.5 s.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_site  # noqa: E402


def timed(argv: list[str]) -> tuple[float, subprocess.CompletedProcess]:
    t = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    elapsed = time.perf_counter() - t
    if r.returncode not in (0, 1, 4):
        sys.exit(f"{' '.join(argv)}: exit status {r.returncode}")
    return elapsed, r


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    gen_site.site_arguments(parser, aps=20000, size=32 * 1024, repeat=11, jobs=True)
    args = parser.parse_args()

    exe = gen_site.quarnel_on_path()
    with tempfile.TemporaryDirectory(prefix="quarnel-bench-") as tmp:
        site = os.path.join(tmp, "site")
        facts = gen_site.make_site(site, args.aps, args.size, args.seed)
        db = os.path.join(tmp, "runs.db")
        plain, recorded = [], []
        plain_argv = [exe, "--quiet", "-j", str(args.jobs), site]
        recorded_argv = [exe, "--quiet", "-j", str(args.jobs), "--db", db, site]
        timed(plain_argv)  # page cache
        timed(recorded_argv)  # the database's first run creates it
        for i in range(args.repeat):
            if i % 2 == 0:
                plain.append(timed(plain_argv)[0])
                recorded.append(timed(recorded_argv)[0])
            else:
                recorded.append(timed(recorded_argv)[0])
                plain.append(timed(plain_argv)[0])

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

    t_plain, t_rec, t_changes = (statistics.median(x) for x in (plain, recorded, answers))
    paired = statistics.median(r / p for p, r in zip(plain, recorded))

    def spread(xs: list[float]) -> str:
        q = statistics.quantiles(xs, n=4) if len(xs) > 1 else [xs[0]] * 3
        return f"quartiles {q[0]:.3f}..{q[2]:.3f}, range {min(xs):.3f}..{max(xs):.3f}, mean {statistics.fmean(xs):.3f}"

    print(f"site: {args.aps} logs of {args.size} bytes, {os.cpu_count()} cores, -j {args.jobs}, "
          f"{args.repeat} interleaved pairs")
    print(f"  quarnel --quiet                {t_plain:8.3f} s   ({spread(plain)})")
    print(f"  quarnel --quiet --db FILE      {t_rec:8.3f} s   ({spread(recorded)})")
    print(f"  ratio of the medians {t_rec / t_plain:5.3f}, median of the pairs' ratios {paired:5.3f}")
    print(f"recording adds {100 * (paired - 1):.1f}% (pairs), {100 * (t_rec / t_plain - 1):.1f}% (medians) "
          f"(target <= 10%)")
    print(f"  quarnel changes --json         {t_changes:8.3f} s   ({', '.join(f'{k} {v}' for k, v in counts.items())})")
    print(f"changes answers in {t_changes:.3f} s (target < 0.5 s)")


if __name__ == "__main__":
    main()
