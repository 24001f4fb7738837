"""What the command should say about an AP's evidence, worked out from the
module's own extractors.

The command warns about an AP that lands in no recovery procedure while its
log lacked a fact that could have flagged it.  The tests compute that set
here, one extractor call per fact, instead of trusting the command's own
view of the log.
"""

import os

import Quarnel
from names import EXTRACTORS

FACTS = EXTRACTORS[1:]

# The warning's words for each fact a verdict can lack, in the order the
# command lists them (the extractor table order).
MISSING_WORDS = {
    "ap_model_from_log": "no software banner with a model",
    "primary_version_check": "no readable running image version",
    "backup_version_check": "no readable backup image version",
    "current_boot_partition": "no boot partition line",
    "image_integrity_failed": "no six readable integrity statuses",
    "part2_mem_available_mb": "no part2 free space",
    "part1_mem_available_mb": "no part1 free space",
}


def missing_evidence(path):
    """The facts that a healthy verdict on this log would have needed and
    did not get, as extractor names in table order."""
    part, on_part1 = Quarnel.current_boot_partition(path)
    model, covered = Quarnel.ap_model_from_log(path)
    # A new image goes to the partition the AP does not boot from; an odd
    # or missing boot line means part1 is taken as the boot partition.
    target = "part1_mem_available_mb" if part == "part2" else "part2_mem_available_mb"
    missing = set()
    if part is None:
        missing.add("current_boot_partition")
    if getattr(Quarnel, target)(path)[0] is None:
        missing.add(target)
    if Quarnel.image_integrity_failed(path) is None:
        missing.add("image_integrity_failed")
    if model is None:
        missing.add("ap_model_from_log")
    if covered:
        running_buggy = Quarnel.primary_version_check(path)[1]
        if running_buggy is None:
            missing.add("primary_version_check")
        # A buggy running image on a part1 boot decides without the backup.
        if not (running_buggy is True and on_part1 is True) and \
                Quarnel.backup_version_check(path)[1] is None:
            missing.add("backup_version_check")
    return [f for f in FACTS if f in missing]


def fact_values(path, names=FACTS):
    """The extractors' results for the log, tuples as the JSON lists the
    command writes."""
    values = {}
    for name in names:
        value = getattr(Quarnel, name)(path)
        values[name] = list(value) if isinstance(value, tuple) else value
    return values


def ap_name(path):
    return Quarnel.ap_hostname_from_run_header(path) or os.path.basename(path)


def terminal_text(s):
    """A name or path as the command shows it on standard error: control
    characters and bytes that were not UTF-8 (surrogate escapes) as \\xNN."""
    out = []
    for c in s:
        cp = ord(c)
        if 0xDC80 <= cp <= 0xDCFF:
            out.append(f"\\x{cp - 0xDC00:02x}")
        elif cp < 0x20 or 0x7F <= cp < 0xA0:
            out.append(f"\\x{cp:02x}")
        else:
            out.append(c)
    return "".join(out)


def unverified_line(shown_path, name, missing):
    """The command's warning for one unverified AP, as bytes."""
    words = ", ".join(MISSING_WORDS[f] for f in missing)
    return (f"quarnel: {terminal_text(shown_path)} ({terminal_text(name)}): {words}; "
            "its verdict is unverified\n").encode("utf-8")
