"""What each memory trick of the command gains: the command as built against
itself with that trick turned off (QUARNEL_PLAIN).

Usage: python3 bench/bench_plain.py [--logs N] [--size BYTES] [--pairs P]
                                    [--jobs 1,15] [--sites DIR]

The tricks are advice the system may ignore, each with a plain path that
QUARNEL_PLAIN selects: "heap" (the process heap grown in large pages),
"slabs" (the records' slabs in large pages), "room" (address space set
aside while the workers start), and "all".  On a site of many small logs
(default 10,000 x 12 KB, the shape where the records' and names' memory
counts most; generated once with gen_site.py and kept under --sites),
`quarnel --quiet -j N` is timed as interleaved pairs, the default run then
the plain one, P times after one untimed pass of each that warms the page
cache, and the median of the per-pair ratios plain / default is printed with
the spread (lowest and highest ratio), and the median of each side's minor
page faults, which the noise of a shared machine leaves alone.  Peak
resident size (VmHWM) of one run of each is printed beside it.

A ratio above 1 by more than the spread is the trick's gain; a trick whose
ratio stays within the spread on every N gains nothing here.  The room is
not there for speed but so that a run under an address-space limit keeps
what it needs: its ratio should be 1.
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

SUMMARY_PREFIX = "Status_check_results_"
TRICKS = ["heap", "slabs", "room", "all"]


def site_of(root: str, logs: int, size: int) -> str:
    site = os.path.join(root, f"plain-{logs}x{size}")
    done = os.path.join(root, f".plain-{logs}x{size}.done")
    if not os.path.exists(done):
        print(f"generating {logs} logs of {size} bytes ...", flush=True)
        gen_site.make_site(site, logs, size, seed=11)
        open(done, "w").close()
    return site


def clear_summaries(site: str) -> None:
    for name in os.listdir(site):
        if name.startswith(SUMMARY_PREFIX):
            os.unlink(os.path.join(site, name))


def run(cmd: list[str], plain: str | None, site: str) -> tuple[float, int]:
    """Wall time and minor page faults of one run."""
    clear_summaries(site)
    env = dict(os.environ)
    env.pop("QUARNEL_PLAIN", None)
    if plain:
        env["QUARNEL_PLAIN"] = plain
    t = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(proc.pid, 0)
    took = time.perf_counter() - t
    proc.returncode = 0
    return took, usage.ru_minflt


def peak_kb(cmd: list[str], plain: str | None, site: str) -> int:
    clear_summaries(site)
    env = dict(os.environ)
    env.pop("QUARNEL_PLAIN", None)
    if plain:
        env["QUARNEL_PLAIN"] = plain
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    return peak


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--logs", type=int, default=10_000)
    parser.add_argument("--size", type=int, default=12 * 1024)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--jobs", default="", help="command job counts (default 1 and one per core)")
    parser.add_argument("--sites", default=os.path.join(tempfile.gettempdir(), "quarnel-floor-sites"))
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    jobs = [int(j) for j in args.jobs.split(",") if j] or sorted({1, cores})
    exe = gen_site.quarnel_on_path()
    os.makedirs(args.sites, exist_ok=True)
    site = site_of(args.sites, args.logs, args.size)
    print(f"{exe}; {cores} cores; {args.logs} logs x {args.size / 1024:.0f} KB; {args.pairs} pairs")
    print(f"  {'N':>3} {'plain':<6} {'default s':>10} {'plain s':>9} {'ratio':>7} {'spread':>13} "
          f"{'faults':>8} {'plain':>8} {'default MB':>11} {'plain MB':>9}")
    for n in jobs:
        cmd = [exe, "--quiet", "-j", str(n), site]
        for trick in TRICKS:
            run(cmd, None, site)
            run(cmd, trick, site)
            ds, ps, rs, dfs, pfs = [], [], [], [], []
            for _ in range(args.pairs):
                d, df = run(cmd, None, site)
                p, pf = run(cmd, trick, site)
                ds.append(d)
                ps.append(p)
                rs.append(p / d)
                dfs.append(df)
                pfs.append(pf)
            dm, pm = peak_kb(cmd, None, site) / 1024, peak_kb(cmd, trick, site) / 1024
            print(f"  {n:>3} {trick:<6} {statistics.median(ds):>10.3f} {statistics.median(ps):>9.3f} "
                  f"{statistics.median(rs):>7.3f} {min(rs):>6.3f}-{max(rs):<6.3f} "
                  f"{statistics.median(dfs):>8.0f} {statistics.median(pfs):>8.0f} {dm:>11.1f} {pm:>9.1f}",
                  flush=True)
    clear_summaries(site)


if __name__ == "__main__":
    main()
