"""Flash audit of one site: a small caller of Quarnel, checked with mypy --strict.

    python3 caller.py LOG_DIR [NAME,MODEL,IP ...]

Prints one line of facts per AP log (from the extractors), then the APs that
need recovery grouped by procedure (from analyze_logs), and exits 1 when
there is any.  The debug trace of analyze_logs is kept off the terminal.
"""

from __future__ import annotations

import contextlib
import io
import os
import sys
from typing import TYPE_CHECKING, Dict, List, Optional, Tuple

import Quarnel

if TYPE_CHECKING:
    # Type-only names: the module has no such attributes at run time.
    from Quarnel import VulnerableRow


def free_text(value: Optional[float], low: Optional[bool]) -> str:
    if value is None:
        return "n/a"
    return f"{value:.1f} MB" + (" (low)" if low else "")


def image_text(image: Optional[str], buggy: Optional[bool]) -> str:
    if image is None:
        return "-"
    verdict = {True: "buggy", False: "safe", None: "unjudged"}[buggy]
    return f"{image} [{verdict}]"


def describe_log(path: str) -> str:
    """One line of what the extractors find in one AP log."""
    lines = Quarnel._read_lines(path)
    name = Quarnel.ap_hostname_from_run_header(path) or os.path.basename(path)
    ip = Quarnel.ap_ip_from_run_header(fp=path) or "no ip"
    model, covered = Quarnel.ap_model_from_log(path)
    radio_log = Quarnel.cnssdaemon_log_present(path)
    running: Tuple[Optional[str], Optional[bool]] = Quarnel.primary_version_check(path)
    backup = Quarnel.backup_version_check(path=path)
    part, on_part1 = Quarnel.current_boot_partition(path)
    p1 = Quarnel.part1_mem_available_mb(path)
    p2 = Quarnel.part2_mem_available_mb(path)
    integrity = Quarnel.image_integrity_failed(path)

    checked = bool(covered) and radio_log
    boot = part if part else "?"
    if on_part1 is not None and not on_part1 and part == "part2":
        boot += " (from backup slot)"
    integrity_text = {True: "FAILED", False: "ok", None: "not run"}[integrity]
    return (f"{name:<20} {ip:<15} {model or 'UNKNOWN':<10} "
            f"images-checked={'yes' if checked else 'no'} "
            f"running={image_text(*running)} backup={image_text(*backup)} "
            f"boot={boot} part1={free_text(*p1)} part2={free_text(*p2)} "
            f"integrity={integrity_text} ({len(lines)} lines)")


def parse_enable_failed(args: List[str]) -> List[Dict[str, str]]:
    entries: List[Dict[str, str]] = []
    for arg in args:
        name, _, rest = arg.partition(",")
        model, _, ip = rest.partition(",")
        entries.append({"name": name, "model": model, "ip": ip})
    return entries


def group_by_recovery(rows: List[VulnerableRow]) -> Dict[str, List[VulnerableRow]]:
    groups: Dict[str, List[VulnerableRow]] = {}
    for row in rows:
        groups.setdefault(row["recovery"], []).append(row)
    return groups


def audit(log_dir: str, enable_failed: List[Dict[str, str]]) -> Tuple[List[VulnerableRow], str]:
    trace = io.StringIO()
    with contextlib.redirect_stdout(trace):
        if enable_failed:
            return Quarnel.analyze_logs(log_dir, enable_failed)
        return Quarnel.analyze_logs(log_dir=log_dir)


def main(argv: List[str]) -> int:
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    log_dir = argv[0]
    for top, _dirs, files in os.walk(log_dir):
        for fn in sorted(files):
            if fn.lower().endswith(".log") and not fn.startswith("Status_check_results_"):
                print(describe_log(os.path.join(top, fn)))

    rows, summary_file = audit(log_dir, parse_enable_failed(argv[1:]))
    for recovery, group in group_by_recovery(rows).items():
        print(f"\n{recovery}:")
        for row in group:
            where = f" [{row['ap_ip']}]" if row["ap_ip"] else ""
            print(f"  {row['ap_name']} ({row['ap_model']}){where} "
                  f"boot={row['active_boot_part']}: {row['partition_note']}")
    if summary_file:
        print(f"\nreport appended to {summary_file}")
    return 1 if rows else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
