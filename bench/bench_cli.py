"""The quarnel command against the module on a generated site.

Usage: python3 bench/bench_cli.py [--aps N] [--size BYTES] [--repeat R] [--seed S]

Generates a site (default 2,000 logs of 200 KB), warms the page cache, then
times, best of R runs each: reading every log once with
open(path, encoding="utf-8", errors="ignore").read(); `quarnel --quiet -j 1`;
`quarnel --quiet` with as many jobs as analyze_logs has readers (one per
core, at least 2 and at most 4) and with one job per core; and
Quarnel.analyze_logs with its trace sent to os.devnull.  Every figure is also
given as a ratio to the read.

Targets: all cores at least 0.8 x the core count faster than one job, up to
the point where reading the files is the bound; the command no slower than
analyze_logs with as many readers.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_site  # noqa: E402
import Quarnel  # noqa: E402


def best(repeat: int, run) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        run()
        times.append(time.perf_counter() - t)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    gen_site.site_arguments(parser, aps=2000, size=200 * 1024, repeat=3)
    args = parser.parse_args()

    exe = gen_site.quarnel_on_path()
    cores = os.cpu_count() or 1
    # analyze_logs reads on this many worker threads.
    readers = min(max(cores, 2), 4)
    with tempfile.TemporaryDirectory(prefix="quarnel-bench-") as tmp:
        site = os.path.join(tmp, "site")
        gen_site.make_site(site, args.aps, args.size, args.seed)
        logs = [os.path.join(site, n) for n in os.listdir(site)]

        def read_all() -> None:
            for p in logs:
                with open(p, encoding="utf-8", errors="ignore") as f:
                    f.read()

        def command(jobs: int):
            # The generated site has logs without integrity statuses, each
            # one a warning line: those go with the trace.
            return lambda: subprocess.run([exe, "--quiet", "-j", str(jobs), site], check=False,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def module() -> None:
            with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
                Quarnel.analyze_logs(site)

        read_all()
        t_read = best(args.repeat, read_all)
        t_one = best(args.repeat, command(1))
        t_readers = best(args.repeat, command(readers))
        t_all = best(args.repeat, command(cores))
        t_mod = best(args.repeat, module)

    total_mb = args.aps * args.size / (1024 * 1024)
    print(f"site: {args.aps} logs, {total_mb:.1f} MB, {cores} cores")
    for label, t in [("read every log once", t_read), ("quarnel --quiet -j 1", t_one),
                     (f"quarnel --quiet -j {readers}", t_readers), (f"quarnel --quiet -j {cores}", t_all),
                     ("analyze_logs", t_mod)]:
        print(f"  {label:<28} {t:8.3f} s   ratio to read {t / t_read:5.2f}")
    speedup = t_one / t_all
    print(f"speed-up with {cores} jobs: {speedup:.2f} (target >= {0.8 * cores:.1f} unless the read is the bound)")
    print(f"{readers} jobs vs analyze_logs ({readers} readers): {t_readers / t_mod:.2f} (target <= 1.00)")


if __name__ == "__main__":
    main()
