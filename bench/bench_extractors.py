"""Throughput of the log reader and of each extractor on one large AP log.

Usage: python3 bench/bench_extractors.py [--size MB] [--reps N] [--seed S]

Every extractor reads its log through the same reader, so none of them can
be much faster than decoding the file; what matters is how much each adds
on top.  The yardstick is what an interpreter-level reader would pay for
the decoding alone: open(path, encoding="utf-8", errors="ignore").read() on
the same file, timed in the same run.  Each function's best time over
several repetitions is divided by the yardstick's best time; a ratio above
1.5 is flagged.  The file is read once before any timing so that every
measurement sees a warm page cache.

MB here is 1024 * 1024 bytes, the unit the AP's own listings use.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_site  # noqa: E402
import Quarnel  # noqa: E402

MB = 1024 * 1024
RATIO_LIMIT = 1.5


def baseline(path: str) -> str:
    with open(path, encoding="utf-8", errors="ignore") as f:
        return f.read()


def best_time(fn, path: str, reps: int) -> tuple[float, object]:
    best = float("inf")
    result = None
    for _ in range(reps):
        result = None  # free the previous result before the clock starts
        start = time.perf_counter()
        result = fn(path)
        best = min(best, time.perf_counter() - start)
    return best, result


def expected_results(facts: gen_site.ApFacts, text: str) -> dict[str, object]:
    """What each extractor should return for the generated log (None: not checked)."""
    lines = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
    return {
        "_read_lines": lines,
        "ap_hostname_from_run_header": facts.hostname,
        "ap_ip_from_run_header": facts.ip,
        "ap_model_from_log": (facts.model, facts.model in gen_site.ALLOWED_MODELS),
        "cnssdaemon_log_present": facts.cnss,
        "primary_version_check": facts.running,
        "backup_version_check": facts.backup,
        "current_boot_partition": (facts.boot, facts.boot == "part1"),
        "image_integrity_failed": facts.integrity_failed,
        "part2_mem_available_mb": (facts.part2_mb, facts.part2_mb < 80),
        "part1_mem_available_mb": (facts.part1_mb, facts.part1_mb < 80),
    }


def comparable(name: str, result: object) -> object:
    if name == "_read_lines":
        return len(result)
    if name in ("primary_version_check", "backup_version_check"):
        return result[0]  # the buggy verdict is the analysis's business, not the generator's
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=float, default=10.0, help="log size in MB (default 10)")
    parser.add_argument("--reps", type=int, default=7, help="repetitions per function (default 7)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    names = ["_read_lines", "ap_hostname_from_run_header", "ap_model_from_log",
             "ap_ip_from_run_header", "cnssdaemon_log_present", "primary_version_check",
             "backup_version_check", "current_boot_partition", "image_integrity_failed",
             "part2_mem_available_mb", "part1_mem_available_mb"]

    with tempfile.TemporaryDirectory(prefix="quarnel-bench-") as tmp:
        path = os.path.join(tmp, "ap-bench-0000.log")
        facts = gen_site.make_log(path, int(args.size * MB), args.seed)
        size_mb = facts.size / MB
        text = baseline(path)  # warms the page cache as well
        expected = expected_results(facts, text)
        del text

        base, _ = best_time(baseline, path, args.reps)
        rows = []
        for name in names:
            elapsed, result = best_time(getattr(Quarnel, name), path, args.reps)
            rows.append((name, elapsed, comparable(name, result)))
            del result
        # Measure the yardstick again at the end and keep the better figure,
        # so a slow start of the run does not flatter the ratios.
        base = min(base, best_time(baseline, path, args.reps)[0])

    print(f"log: {size_mb:.2f} MB, {expected['_read_lines']} lines, best of {args.reps}")
    print(f"open().read() yardstick: {base * 1e3:8.2f} ms  {size_mb / base:8.1f} MB/s")
    print()
    print(f"{'function':<30} {'ms':>8} {'MB/s':>8} {'ratio':>6}  result")
    flagged = 0
    wrong = 0
    for name, elapsed, got in rows:
        ratio = elapsed / base
        mark = ""
        if ratio > RATIO_LIMIT:
            mark += f"  <-- above {RATIO_LIMIT}"
            flagged += 1
        want = expected[name]
        if got != want:
            mark += f"  <-- expected {want!r}"
            wrong += 1
        print(f"{name:<30} {elapsed * 1e3:8.2f} {size_mb / elapsed:8.1f} {ratio:6.2f}  {got!r}{mark}")
    print()
    print(f"{flagged} of {len(rows)} above the {RATIO_LIMIT} ratio; "
          f"{wrong} result{'s' if wrong != 1 else ''} differing from the planted evidence")
    return 0


if __name__ == "__main__":
    sys.exit(main())
