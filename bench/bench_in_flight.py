"""Peak memory of the quarnel command on a site of large logs, with and
without the bound on the bytes of log held at once.

Usage: python3 bench/bench_in_flight.py [--logs N] [--size-mb MB] [--jobs J] [--bound-mb MB]

Generates N logs of about MB megabytes each (default 12 of 48 MB), then runs
`quarnel --quiet -j J` (default J = N) twice: with `--max-log-size` set to
the bound (default 96 MB, room for two logs at once) and with a bound large
enough for all N at once, which is how the command read before the bound.
Peak memory is the command's VmHWM, read from /proc while it runs (ru_maxrss
would carry over the benchmark's own footprint through fork and exec).

Target: the bounded peak at most the bound plus a few megabytes of the
command itself (ratio to the bound <= 1.2); the unbounded peak near
N x MB, which is what the bound saves.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_site  # noqa: E402

MB = 1024 * 1024


def peak_kb(cmd: list[str]) -> tuple[int, int]:
    """Exit status and peak resident set (KB) of `cmd`."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    peak = 0
    status = f"/proc/{proc.pid}/status"
    while proc.poll() is None:
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.002)
    return proc.returncode, peak


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--logs", type=int, default=12)
    parser.add_argument("--size-mb", type=int, default=48)
    parser.add_argument("--jobs", type=int, default=0)
    parser.add_argument("--bound-mb", type=int, default=96)
    args = parser.parse_args()
    jobs = args.jobs or args.logs

    exe = gen_site.quarnel_on_path()
    with tempfile.TemporaryDirectory(prefix="quarnel-bench-") as tmp:
        site = os.path.join(tmp, "site")
        gen_site.make_site(site, args.logs, args.size_mb * MB, seed=3)
        largest = max(os.path.getsize(os.path.join(site, n)) for n in os.listdir(site))
        bound = max(args.bound_mb * MB, largest)
        unbounded = (args.logs + 1) * largest
        runs = {}
        for label, size in [("bounded", bound), ("unbounded", unbounded)]:
            for name in os.listdir(site):
                if name.startswith("Status_check_results_"):
                    os.unlink(os.path.join(site, name))
            # One untimed run warms the page cache, so both read the same way.
            peak_kb([exe, "--quiet", "-j", str(jobs), "--max-log-size", str(size), site])
            runs[label] = peak_kb([exe, "--quiet", "-j", str(jobs), "--max-log-size", str(size), site])

    print(f"site: {args.logs} logs of {largest / MB:.1f} MB at most, -j {jobs}")
    for label, (status, kb) in runs.items():
        print(f"  {label:<10} exit {status}   peak {kb / 1024:8.1f} MB")
    ratio = runs["bounded"][1] * 1024 / bound
    print(f"bounded peak / bound ({bound / MB:.0f} MB): {ratio:.2f} (target <= 1.20)")
    print(f"unbounded peak / bounded peak: {runs['unbounded'][1] / max(1, runs['bounded'][1]):.2f}")


if __name__ == "__main__":
    main()
