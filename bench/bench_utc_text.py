"""The store's instants as text: the calendar types against the hand-written
days-to-civil arithmetic they replaced.

Usage: python3 bench/bench_utc_text.py [--count N] [--repeat R]

Compiles bench/utc_text_yardstick.cpp with store/utc_text.cpp (`c++ -O2
-std=c++20`, as the project builds), which first checks that both give the
same text for 200,000 instants from 1811 to 2128, then times N conversions
of each, R times in turns; prints the medians and the median of the rounds'
ratios.  Target: the same speed (a ratio of 1 within the spread).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2_000_000)
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    cxx = shutil.which("c++") or shutil.which("g++")
    if not cxx:
        sys.exit("no C++ compiler on PATH")
    with tempfile.TemporaryDirectory(prefix="quarnel-bench-") as tmp:
        exe = os.path.join(tmp, "utc_text_yardstick")
        subprocess.run([cxx, "-O2", "-std=c++20", "-I", ROOT, "-o", exe,
                        os.path.join(ROOT, "bench", "utc_text_yardstick.cpp"),
                        os.path.join(ROOT, "store", "utc_text.cpp")], check=True)
        calendar, arithmetic = [], []
        for _ in range(args.repeat):
            c, a, _ = subprocess.run([exe, str(args.count)], capture_output=True, text=True, check=True).stdout.split()
            calendar.append(float(c))
            arithmetic.append(float(a))
    ns = 1e9 / args.count
    print(f"{args.count} instants, {args.repeat} rounds")
    print(f"  calendar types    {statistics.median(calendar) * ns:6.1f} ns each "
          f"(range {min(calendar) * ns:.1f}..{max(calendar) * ns:.1f})")
    print(f"  hand arithmetic   {statistics.median(arithmetic) * ns:6.1f} ns each "
          f"(range {min(arithmetic) * ns:.1f}..{max(arithmetic) * ns:.1f})")
    print(f"calendar / arithmetic: {statistics.median(c / a for c, a in zip(calendar, arithmetic)):.3f} "
          f"(target: 1 within the spread)")


if __name__ == "__main__":
    main()
