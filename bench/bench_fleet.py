"""Time and peak memory of a whole-site analysis.

Usage: python3 bench/bench_fleet.py [--aps N] [--size BYTES] [--repeat R] [--seed S]

Generates a site of N AP logs (default 2,000 logs of 200 KB) in a temporary
directory and compares Quarnel.analyze_logs with the least an interpreter
tool could do with the same site: open every log once and read it with
open(path, encoding="utf-8", errors="ignore").read().  Both are timed in
this process, best of R runs, after one untimed pass that warms the page
cache.  The debug trace goes to os.devnull, as it would for a tool that
does not show it; its cost is still counted.

Peak memory is the maximum resident set size of a fresh subprocess per
measurement, since the analysis allocates natively, where tracemalloc sees
nothing.  The child reads it from ru_maxrss, or on Linux from VmHWM in
/proc/self/status: there ru_maxrss survives exec, so a child would report
at least the benchmark's own footprint.  Three children: one only reads every log, one
analyses the whole site, one analyses a tenth of it (the same files,
linked into a smaller directory).  The analysis holds one log at a time
plus a few short records per AP, so its peak should not depend on the size
of the site: the full-site and tenth-of-site figures should be close.

Targets: time ratio <= 2; peak memory independent of total size.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_site  # noqa: E402
import Quarnel  # noqa: E402

MB = 1024 * 1024
RATIO_TARGET = 2.0

# Run in a fresh interpreter; prints its own peak RSS in KB as JSON.
_CHILD = r"""
import json, os, resource, sys
mode, log_dir = sys.argv[1], sys.argv[2]
if mode == "read":
    for name in os.listdir(log_dir):
        if not name.endswith(".log") or name.startswith("Status_check_results_"):
            continue
        with open(os.path.join(log_dir, name), encoding="utf-8", errors="ignore") as f:
            f.read()
else:
    import Quarnel
    out = sys.stdout
    with open(os.devnull, "w") as devnull:
        sys.stdout = devnull
        try:
            records, _ = Quarnel.analyze_logs(log_dir)
        finally:
            sys.stdout = out
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if sys.platform == "darwin":
    peak //= 1024  # reported in bytes there, in KB on Linux
try:
    # Linux carries ru_maxrss over exec, so a child starts with its parent's
    # high-water mark; VmHWM is the same peak for this process image alone.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1])
except OSError:
    pass
print(json.dumps({"peak_kb": peak}))
"""


def log_paths(log_dir: str) -> list[str]:
    return [os.path.join(log_dir, n) for n in os.listdir(log_dir) if n.endswith(".log")
            and not n.startswith("Status_check_results_")]


def read_all(paths: list[str]) -> None:
    for p in paths:
        with open(p, encoding="utf-8", errors="ignore") as f:
            f.read()


def analyze_quietly(log_dir: str):
    out = sys.stdout
    with open(os.devnull, "w") as devnull:
        sys.stdout = devnull
        try:
            return Quarnel.analyze_logs(log_dir)
        finally:
            sys.stdout = out


def best_of(repeat: int, fn, *args) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - start)
    return best


def child_peak_mb(mode: str, log_dir: str) -> float:
    done = subprocess.run([sys.executable, "-c", _CHILD, mode, log_dir],
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])["peak_kb"] / 1024


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    gen_site.site_arguments(parser, aps=2000, size=200 * 1024, repeat=3, seed=1)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quarnel-fleet-") as tmp:
        site = os.path.join(tmp, "site")
        start = time.perf_counter()
        facts = gen_site.make_site(site, args.aps, args.size, args.seed)
        total = sum(f.size for f in facts)
        print(f"site: {len(facts)} logs, {total / MB:.1f} MB in all, "
              f"generated in {time.perf_counter() - start:.1f} s")

        # A tenth of the site, for the memory comparison: links to the same files.
        small = os.path.join(tmp, "small")
        os.mkdir(small)
        tenth = facts[: max(1, len(facts) // 10)]
        for f in tenth:
            os.symlink(f.path, os.path.join(small, os.path.basename(f.path)))

        paths = log_paths(site)
        read_all(paths)  # warm the page cache
        t_read = best_of(args.repeat, read_all, paths)
        records, summary = analyze_quietly(site)  # warm-up, and a sanity check
        t_analyze = best_of(args.repeat, analyze_quietly, site)
        t_read = min(t_read, best_of(args.repeat, read_all, paths))
        ratio = t_analyze / t_read

        peak_read = child_peak_mb("read", site)
        peak_full = child_peak_mb("analyze", site)
        peak_small = child_peak_mb("analyze", small)

    ok = "ok" if ratio <= RATIO_TARGET else "MISSED"
    print(f"analyze_logs: {len(records)} susceptible APs reported, summary {os.path.basename(summary)}")
    print()
    print(f"read every log once : {t_read:8.3f} s  {total / MB / t_read:8.1f} MB/s   (best of {args.repeat})")
    print(f"analyze_logs        : {t_analyze:8.3f} s  {total / MB / t_analyze:8.1f} MB/s   (best of {args.repeat})")
    print(f"ratio               : {ratio:8.2f}      target <= {RATIO_TARGET:g}: {ok}")
    print()
    print("peak RSS, fresh process each:")
    print(f"  read every log once          : {peak_read:8.1f} MB")
    print(f"  analyze_logs, whole site     : {peak_full:8.1f} MB   ({total / MB:.1f} MB of logs)")
    print(f"  analyze_logs, tenth of site  : {peak_small:8.1f} MB   ({sum(f.size for f in tenth) / MB:.1f} MB of logs)")
    print(f"  growth for 10x the logs      : {peak_full - peak_small:+8.1f} MB   "
          f"target: peak memory independent of total size")
    return 0


if __name__ == "__main__":
    sys.exit(main())
