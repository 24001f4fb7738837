"""What the --csv and --metrics files cost the run.

Usage: python3 bench/bench_outputs.py [--aps N] [--size BYTES] [--repeat R] [--seed S] [--jobs J]

Generates a site (default 20,000 logs of 16 KB), warms the page cache, then
times `quarnel --quiet LOG_DIR`, `quarnel --quiet --csv FILE LOG_DIR` and
`quarnel --quiet --metrics FILE LOG_DIR` in turn, R runs each, and prints
their medians, the ratio of each to the plain run and the CSV file's bytes
per AP.  The yardstick is the plain run beside them: both files are drawn
from the analysed fleet the run has anyway, so what they add should stay
within the noise of a shared machine.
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


def timed(argv: list[str]) -> float:
    t = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    gen_site.site_arguments(parser, aps=20000, size=16 * 1024, repeat=9, jobs=True)
    args = parser.parse_args()

    exe = gen_site.quarnel_on_path()
    with tempfile.TemporaryDirectory(prefix="quarnel-bench-") as tmp:
        site = os.path.join(tmp, "site")
        gen_site.make_site(site, args.aps, args.size, args.seed)
        table, metrics = os.path.join(tmp, "run.csv"), os.path.join(tmp, "run.prom")
        base = [exe, "--quiet", "-j", str(args.jobs)]
        sides = {
            "--quiet": base + [site],
            "--quiet --csv": base + ["--csv", table, site],
            "--quiet --metrics": base + ["--metrics", metrics, site],
        }
        timed(base + [site])  # page cache
        times: dict[str, list[float]] = {name: [] for name in sides}
        for _ in range(args.repeat):
            for name, argv in sides.items():
                times[name].append(timed(argv))
        plain = statistics.median(times["--quiet"])
        print(f"{args.aps} APs of {args.size} bytes, -j {args.jobs}, median of {args.repeat} interleaved runs")
        for name, values in times.items():
            m = statistics.median(values)
            print(f"  {name:18s} {m:8.3f} s   ratio {m / plain:.3f}")
        size = os.path.getsize(table)
        print(f"  CSV file           {size:8d} bytes, {size / args.aps:.1f} per AP; metrics file "
              f"{os.path.getsize(metrics)} bytes")


if __name__ == "__main__":
    main()
