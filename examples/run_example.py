"""Run the flash check on the example site and show everything it produces.

Usage, from the repository root after ``pip install .``:

    python3 examples/run_example.py

The logs in examples/site/ are captures of a small site, one per AP, taken
with the collector's usual command series (show version, show boot, show
filesystems, show flash logs, show image integrity, plus whatever else the
operator typed).  The analysis appends its summary file to the log
directory it is given, so the script works on a copy in a temporary
directory: the repository's folder never receives a
Status_check_results_site.log.  The folder holds nothing but .log files on
purpose, since every file under the log directory shows up in the trace.
"""

# What each AP should come out as, worked out by hand from its log.  "boot"
# is the BOOT path-list entry; the target is the other partition, the one a
# new image would be written to.  Images are running / backup, with B for a
# release outside the safe set (judged per image: the backup check is
# stricter about the 17.9 line).  Free space is MB available in part1 /
# part2.  "flash" means the model is one of (zr4m), (zr4ma), (zr4mb) AND the
# listing shows cnssdaemon.log owned by root; only then are the images
# looked at.
#
#   log                   model    flash   boot   running / backup               free p1 / p2   integrity  failures                             recovery
#   ap-lobby-01.log       (zr4ma)  yes     part1  17.12.4.213 / 17.12.3.100      150.7 / 312.4  Good       none                                 none: NOT MARKED VULNERABLE
#   ap-cafe-02.log        (zr4mb)  yes     part1  17.15.5.12 / 17.15.4.210       61.2 / 12.5    Good       LOW_MEMORY_CRITICAL part2 [12.5 MB]  devshell
#   ap-stock-03.log       (zr4m)   yes     part1  17.12.4.200 B / 17.12.4.213    188.0 / 75.0   Good       LOW_MEMORY_80 part2 [75.0 MB]        devshell, MULTI
#                                                                                                          + PARTITION_SWAP
#   ap-dock-04.log        (zr4ma)  yes     part1  17.18.2.201 / 17.9.4.100 B     220.5 / 1228.8 Good       BUGGY_BACKUP                         simple archive download
#   ap-lab-05.log         (zr4mb)  yes     part2  17.15.3.212 / 17.15.3.212      200.0 / 90.2   Failed     IMAGE_INTEGRITY                      image integrity failed
#   ap-hall-06.log        (zr4ma)  yes     part1  17.12.6.201 / 17.12.6.201      174.1 / 63.8   Good       LOW_MEMORY_80 part2 [63.8 MB]        partition safe but low flash
#   ap-annex-07           (zr4ma)  -       -      no log: ENABLE_FAILED below    -              -          -                                    failed to enter enable mode
#   ap-gym-08.log         (zr4m)   yes     part2  17.15.4.206 / 17.15.4.206      96.3 / 41.0    Good       PART1_OK_PART2_LOW (96.3 MB)         partition safe, note (4)
#   ap-roof-09.log        (zr4m)   yes     part2  17.10.1.1 B / 17.12.4.213      15.6 / 220.0   Good       LOW_MEMORY_CRITICAL part1 [15.6 MB]  devshell, MULTI
#                                                                                                          + LOW_FLASH
#   ap-dorm-10.log        (zr4mb)  yes     part1  17.15.3.212 / 17.12.4.100 B    143.9 / 52.8   Good       LOW_MEMORY_80 part2 [52.8 MB]        devshell, MULTI
#                                                                                                          + BUGGY_BACKUP_LOW_MEM
#   ap-yard-11.log        (kv2s)   no      part1  16.12.1.5 B / 16.12.1.5 B      96.0 / 45.5    None (1)   LOW_MEMORY_80 part2 [45.5 MB]        partition safe but low flash
#   ap-kiosk-12.log       (zr4ma)  no (2)  part1  17.12.5.100 B / 17.12.5.100 B  131.4 / 18.0   Good       LOW_MEMORY_CRITICAL part2 [18.0 MB]  devshell
#   ap-garage-13.log (3)  (zr4m)   yes     part2  17.15.4.206 / 17.15.4.100 B    180.0 / 95.0   Good       BUGGY_BACKUP                         simple archive download
#
#   (1) the AP's software rejects "show image integrity", so no statuses can
#       be read and the integrity flag is None, which is not a failure.  Its
#       buggy images do not count either: the model is outside the check.
#   (2) the listing has no cnssdaemon.log row (a syslog line names the file
#       but not its owner), so the buggy images are not looked at; with the
#       row present it would also get PARTITION_SWAP and a MULTI entry.
#   (3) console capture without a run header: the AP is named after the
#       file, ap-garage-13.log, and its address comes from GOT IP[10.20.30.93].
#   (4) part1, the partition a new image would go to, has room; only part2,
#       the one it runs from, is low.  The note stands in for the free-space
#       figures in the record and ends the AP's quick recovery line.
#
# Totals: 12 susceptible APs (devshell 5, simple archive download 2, image
# integrity 1, partition safe 3, enable mode 1), 1 healthy.
#
# The "Recover with image partition swap" section stays empty, and that is
# not a gap in the examples: PARTITION_SWAP needs a buggy running image, a
# part1 boot and a low part2, and a low target partition always adds a
# low-memory failure as well, so such an AP is a multi-failure AP and goes
# to devshell.  For the same reason LOW_FLASH and BUGGY_BACKUP_LOW_MEM only
# ever appear next to a low-memory failure (ap-roof-09, ap-dorm-10).
#
# The order of the APs in the trace and in each section follows the order
# in which the file system lists the directory, so it may differ between
# machines.

import os
import pprint
import shutil
import tempfile
from pathlib import Path

import Quarnel

SITE = Path(__file__).resolve().parent / "site"

# An AP the collector reached but could not bring into enable mode, so it
# has no log; the operator's tooling reports it alongside the directory.
ENABLE_FAILED = [{"name": "ap-annex-07", "model": "(zr4ma)", "ip": "10.20.30.77"}]


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="quarnel-example-") as tmp:
        # Keep the folder name "site" so the summary file is named as it
        # would be for the real directory.
        log_dir = os.path.join(tmp, "site")
        shutil.copytree(SITE, log_dir)

        records, summary_path = Quarnel.analyze_logs(log_dir, ENABLE_FAILED)

        print()
        print("=" * 30, "summary file:", summary_path, "=" * 30)
        if summary_path:
            with open(summary_path, encoding="utf-8") as f:
                print(f.read())
        print()
        print("=" * 30, f"returned records ({len(records)})", "=" * 30)
        pprint.pprint(records, width=120, sort_dicts=False)


if __name__ == "__main__":
    main()
