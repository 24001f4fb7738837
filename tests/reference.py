"""Plain-Python model of the Quarnel module.

Every function here mirrors the native function of the same name, written
the way a Python developer would write it with the interpreter's own tools
(text-mode files, ``re``, ``str`` methods, ``int``/``float``, ``os.walk``).
The differential tests run both side by side on the same logs and expect
identical results, traces and summary files.

Argument checking is left out on purpose: the native module refuses bad
argument types before any of its logic runs, so these functions assume they
are handed valid arguments.
"""

import os
import re
import sys
from datetime import datetime

FLASH_ALLOWED_MODELS = {"(zr4m)", "(zr4ma)", "(zr4mb)"}

PRIMARY_LABEL = "AP Running Image     :"
BACKUP_LABEL = "Backup Boot Image    :"

INTEGRITY_MARKER = "show image integrity"
INTEGRITY_WINDOW = 50
INTEGRITY_FILES = ("part.bin", "ramfs_data_korvane", "ovra.tar.gz")

LOW_MB = 80.0
CRITICAL_MB = 20.0

ENABLE_FAIL_MSG = (
    "Failed to enter enable mode. This may be caused by high storage "
    "utilization on the active boot partition or a missing 'secret' "
    "parameter. Please ensure the 'secret' parameter is provided and retry."
)

SUMMARY_PREFIX = "Status_check_results_"

STATUS_HEADERS = [
    "AP Name",
    "Model",
    "Primary Image",
    "Primary Buggy",
    "Backup Image",
    "Backup Buggy",
    "Boot Partition",
    "Image Integrity Failed",
    "Part1 Free MB",
    "Part2 Free MB",
    "Low Memory",
]
COL_WIDTH = 22


# --------------------------------------------------------------------------
# Log reading and AP identity
# --------------------------------------------------------------------------

def _open_log(path):
    # Text mode with universal newlines turns CRLF and lone CR into "\n";
    # "ignore" silently drops bytes that are not well-formed UTF-8, and the
    # plain "utf-8" codec keeps a leading BOM as U+FEFF.
    return open(path, encoding="utf-8", errors="ignore")


def _read_lines(path):
    with _open_log(path) as f:
        return f.readlines()


def ap_hostname_from_run_header(path):
    for line in _read_lines(path):
        if line.startswith("<run ") and "hostname=" in line:
            m = re.search(r"hostname='([^']+)'", line)
            if m:
                return m.group(1)
    return None


def ap_ip_from_run_header(fp):
    try:
        with _open_log(fp) as f:
            text = f.read()
        m = re.search(r"[Ii]p='([^']+)'", text)
        if m:
            return m.group(1)
        m = re.search(r"GOT IP\[(.*?)\]", text)
        if m:
            return m.group(1)
        return ""
    except Exception:
        # An unreadable log simply has no known address.
        return ""


# --------------------------------------------------------------------------
# Model signature and radio daemon log
# --------------------------------------------------------------------------

def ap_model_from_log(path):
    for line in _read_lines(path):
        if "Korvane AP Software" in line:
            pieces = line.split(",")
            if len(pieces) < 2:
                return None, None
            ap_model = pieces[1].strip()
            return ap_model, ap_model in FLASH_ALLOWED_MODELS
    return None, None


def cnssdaemon_log_present(path):
    for line in _read_lines(path):
        if "cnssdaemon.log" in line and "root" in line:
            return True
    return False


# --------------------------------------------------------------------------
# Software image version checks
# --------------------------------------------------------------------------

def _image_text(path, label):
    for line in _read_lines(path):
        if label in line:
            return line.split(":", 1)[1].strip()
    return None


def _component_int(text):
    # int() already implements the component grammar (surrounding blanks,
    # one sign, single underscores between digits, digits of any script).
    # Its guard against very long digit strings is lifted because a version
    # component must compare exactly however many digits it has.
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        return int(text)
    finally:
        sys.set_int_max_str_digits(limit)


def _safe_common_rows(a, b, c, c_i, d_i):
    return a == "17" and (
        (b == "12" and c_i <= 3)
        or (b == "12" and c == "4" and d_i >= 213)
        or (b == "12" and c == "5" and d_i >= 209)
        or (b == "12" and c == "6" and d_i >= 201)
        or (b == "15" and c == "3" and d_i >= 212)
        or (b == "15" and c == "4" and d_i >= 206)
        or (b == "15" and c == "5")
        or (b == "18" and c == "1" and d_i >= 203)
        or (b == "18" and c == "2" and d_i >= 201)
    )


def primary_version_check(path):
    primary_image = _image_text(path, PRIMARY_LABEL)
    if not primary_image:
        return None, None
    try:
        parts = primary_image.split(".")
        if len(parts) < 4:
            return primary_image, None
        a, b, c, d = parts[:4]
        c_i = _component_int(c)
        d_i = _component_int(d)
        safe = _safe_common_rows(a, b, c, c_i, d_i) or (
            a == "17" and _component_int(b) <= 9
        )
        return primary_image, not safe
    except Exception:
        return primary_image, None


def backup_version_check(path):
    backup_image = _image_text(path, BACKUP_LABEL)
    if not backup_image:
        return None, None
    try:
        parts = backup_image.split(".")
        if len(parts) < 4:
            return backup_image, None
        a, b, c, d = parts[:4]
        c_i = _component_int(c)
        d_i = _component_int(d)
        safe = _safe_common_rows(a, b, c, c_i, d_i) or (
            a == "17" and b == "9" and c == "7"
        )
        return backup_image, not safe
    except Exception:
        return backup_image, None


# --------------------------------------------------------------------------
# Boot partition and flash free space
# --------------------------------------------------------------------------

def current_boot_partition(path):
    for line in _read_lines(path):
        if "BOOT path-list:" in line:
            part = line.split(":", 1)[1].strip()
            return part, part == "part1"
    return None, None


def _mem_available_mb(path, target):
    for line in _read_lines(path):
        if target in line:
            fields = line.split()
            if len(fields) < 4:
                return None, None
            mem_str = fields[3].lower()
            m = re.match(r"([0-9.]+)\s*([gmk]?)", mem_str)
            if not m:
                return None, None
            value = float(m.group(1))
            suffix = m.group(2)
            if suffix == "g":
                mb = value * 1024
            elif suffix == "k":
                mb = value / 1024
            else:
                mb = value
            return mb, mb < LOW_MB
    return None, None


def part2_mem_available_mb(path):
    return _mem_available_mb(path, "/dev/ubivol/part2")


def part1_mem_available_mb(path):
    return _mem_available_mb(path, "/dev/ubivol/part1")


# --------------------------------------------------------------------------
# Image integrity check
# --------------------------------------------------------------------------

def image_integrity_failed(path):
    try:
        lines = _read_lines(path)
        idx = None
        for i, line in enumerate(lines):
            if INTEGRITY_MARKER in line:
                idx = i
                break
        if idx is None:
            return None
        next_50 = [
            line.strip()
            for line in lines[idx:idx + INTEGRITY_WINDOW]
            if line.strip()
        ]
        integrity_statuses = []
        for line in next_50:
            if any(name in line for name in INTEGRITY_FILES):
                try:
                    status = line.split(":")[1].strip().split()[0]
                    integrity_statuses.append(status)
                except Exception:
                    # A status line without a colon or without a word after
                    # it tells nothing; only that line is lost.
                    pass
        if len(integrity_statuses) < 6:
            return None
        ok = all(s == "Good" for s in integrity_statuses[:6])
        return not ok
    except Exception:
        return None


# --------------------------------------------------------------------------
# Fleet analysis and report
# --------------------------------------------------------------------------

def _one_decimal(v):
    return f"{v:.1f}"


def _two_decimal(v):
    return f"{v:.2f}"


def analyze_logs(log_dir, enable_failed_aps=None):
    if not enable_failed_aps:
        enable_failed_aps = []

    recovery_option_image_partition_swap = []
    recovery_option_devshell = []
    recovery_option_simple_archive_download = []
    recovery_option_image_integrity_check_failed = []
    recovery_option_partition_safe_but_clean_up_reccomended = []
    recovery_option_enable_mode_failed = []
    ap_partition_info = {}
    status_rows = []

    print()
    print("=" * 80)
    print("TESSALY DEBUG START")
    print("=" * 80)
    print("DEBUG: analyze_logs running on:", os.path.abspath(log_dir))
    print("DEBUG: Directory exists:", os.path.exists(log_dir))
    print("DEBUG: Files in directory (recursive):")

    file_list = []
    for root, _dirs, files in os.walk(log_dir):
        for fn in files:
            fp = os.path.join(root, fn)
            file_list.append((fn, fp))
            print(f"FOUND FILE: {fp}")

    for fn, fp in file_list:
        if fn.startswith(SUMMARY_PREFIX):
            continue
        if not fn.lower().endswith(".log"):
            continue

        print()
        print(f"[PARSER] PROCESSING: {fp}")

        ap_name = ap_hostname_from_run_header(fp) or fn
        ap_model_sig, ap_model_check = ap_model_from_log(fp)
        ap_ip = ap_ip_from_run_header(fp)

        print(f"[PARSER] AP Name      : {ap_name}")
        print(f"[PARSER] AP Model     : {ap_model_sig}")
        print(f"[PARSER] AP IP        : {ap_ip}")
        print(f"[PARSER] Model Allowed: {ap_model_check}")

        if ap_model_sig is None:
            ap_model_sig = "UNKNOWN"

        cnss = cnssdaemon_log_present(fp)
        primary_image, prim_buggy = primary_version_check(fp)
        backup_image, back_buggy = backup_version_check(fp)
        part, part1 = current_boot_partition(fp)
        integ_fail = image_integrity_failed(fp)
        mem_mb, mem_low = part2_mem_available_mb(fp)
        part1_mem_mb, part1_mem_low = part1_mem_available_mb(fp)

        # --- per-AP evaluation ---

        # A new image goes to the partition the AP is not booting from.
        if part == "part1":
            target_part_name = "part2"
            target_mem_mb, target_mem_low = mem_mb, mem_low
        elif part == "part2":
            target_part_name = "part1"
            target_mem_mb, target_mem_low = part1_mem_mb, part1_mem_low
        else:
            target_part_name = "part2"
            target_mem_mb, target_mem_low = mem_mb, mem_low

        part1_ok_part2_low = (
            part == "part2"
            and part1_mem_mb is not None
            and part1_mem_mb >= LOW_MB
            and mem_mb is not None
            and mem_mb < LOW_MB
        )

        special_note = None
        if part1_ok_part2_low:
            special_note = (
                "AP is booting from part2. Part1 has sufficient free space ("
                f"{_one_decimal(part1_mem_mb)} MB) for image installation. "
                "Low free space detected only in part2."
            )

        ap_partition_info[f"{ap_name}|{ap_ip}"] = {
            "active_boot_part": part if part else "unknown",
            "part1_free_mb": part1_mem_mb,
            "part2_free_mb": mem_mb,
            "special_note": special_note,
        }

        print(f"[PARSER] cnssdaemon present : {cnss}")
        print(f"[PARSER] Primary Image     : {primary_image}")
        print(f"[PARSER] Primary Buggy     : {prim_buggy}")
        print(f"[PARSER] Backup Image      : {backup_image}")
        print(f"[PARSER] Backup Buggy      : {back_buggy}")
        print(f"[PARSER] Boot Partition    : {part}")
        print(f"[PARSER] Is Part1          : {part1}")
        print(f"[PARSER] Integrity Failed  : {integ_fail}")
        print(f"[PARSER] Free MB Part2     : {mem_mb}")
        print(f"[PARSER] Low Memory Flag   : {mem_low}")

        status_rows.append({
            "AP Name": ap_name,
            "Model": ap_model_sig,
            "Primary Image": primary_image or "",
            "Primary Buggy": str(prim_buggy),
            "Backup Image": backup_image or "",
            "Backup Buggy": str(back_buggy),
            "Boot Partition": part or "",
            "Image Integrity Failed": str(integ_fail),
            "Part1 Free MB": (
                _two_decimal(part1_mem_mb) if part1_mem_mb is not None else ""
            ),
            "Part2 Free MB": _two_decimal(mem_mb) if mem_mb is not None else "",
            "Low Memory": str(mem_low),
        })

        ap_failures = []

        if integ_fail:
            ap_failures.append(("IMAGE_INTEGRITY", "Image integrity failed"))

        if target_mem_mb is not None and target_mem_mb < CRITICAL_MB:
            ap_failures.append((
                "LOW_MEMORY_CRITICAL",
                f"Very low memory in {target_part_name} "
                f"[{_one_decimal(target_mem_mb)} MB]",
            ))
        elif target_mem_low:
            ap_failures.append((
                "LOW_MEMORY_80",
                f"Low memory in {target_part_name} "
                f"[{_one_decimal(target_mem_mb)} MB]",
            ))
        elif part1_ok_part2_low:
            ap_failures.append(("PART1_OK_PART2_LOW", special_note))

        if ap_model_check and cnss:
            target_critical = (
                target_mem_mb is not None and target_mem_mb < CRITICAL_MB
            )
            if prim_buggy:
                if part1:
                    if target_mem_low:
                        ap_failures.append(
                            ("PARTITION_SWAP", "Partition swap required"))
                elif target_mem_low and target_critical:
                    ap_failures.append(
                        ("LOW_FLASH", "Low flash cleanup needed"))
                elif target_mem_low and back_buggy:
                    ap_failures.append(
                        ("BUGGY_BACKUP_LOW_MEM", "Backup buggy + low flash"))
                elif not target_mem_low and back_buggy:
                    ap_failures.append(
                        ("BUGGY_BACKUP", "Backup image is buggy"))
            else:
                if target_mem_low and back_buggy:
                    ap_failures.append(
                        ("BUGGY_BACKUP_LOW_MEM", "Backup buggy + low flash"))
                elif not target_mem_low and back_buggy:
                    ap_failures.append(
                        ("BUGGY_BACKUP", "Backup image is buggy"))

        print("[PARSER] Failure List:")
        for code, desc in ap_failures:
            print(f"    {code} -> {desc}")
        if ap_failures:
            print("[PARSER] RESULT: AP MARKED VULNERABLE")
        else:
            print("[PARSER] RESULT: AP NOT MARKED VULNERABLE")

        if len(ap_failures) == 1:
            code = ap_failures[0][0]
            entry = (ap_name, ap_model_sig, ap_ip)
            if code == "IMAGE_INTEGRITY":
                recovery_option_image_integrity_check_failed.append(entry)
            elif code == "LOW_MEMORY_CRITICAL":
                recovery_option_devshell.append(entry)
            elif code == "PARTITION_SWAP":
                recovery_option_image_partition_swap.append(entry)
            elif code == "BUGGY_BACKUP":
                recovery_option_simple_archive_download.append(entry)
            else:
                # BUGGY_BACKUP_LOW_MEM, LOW_FLASH, LOW_MEMORY_80,
                # PART1_OK_PART2_LOW
                recovery_option_partition_safe_but_clean_up_reccomended.append(
                    entry)
        elif len(ap_failures) > 1:
            failure_desc = ", ".join(desc for _code, desc in ap_failures)
            recovery_option_devshell.append(
                (ap_name, f"{ap_model_sig} [MULTI: {failure_desc}]", ap_ip))

    # --- enable-mode intake ---
    for ap in enable_failed_aps:
        name = ap.get("name") or "UNKNOWN"
        model = ap.get("model") or "UNKNOWN"
        ip = ap.get("ip") or ""
        status_rows.append({
            "AP Name": name,
            "Model": model,
            "Primary Image": "",
            "Primary Buggy": "",
            "Backup Image": "",
            "Backup Buggy": "",
            "Boot Partition": "Unknown",
            "Image Integrity Failed": "",
            "Part1 Free MB": "",
            "Part2 Free MB": "",
            "Low Memory": "",
        })
        ap_partition_info[f"{name}|{ip}"] = {
            "active_boot_part": "Unknown",
            "part1_free_mb": None,
            "part2_free_mb": None,
            "special_note": ENABLE_FAIL_MSG,
        }
        recovery_option_enable_mode_failed.append((name, model, ip))

    # --- report ---
    options = [
        recovery_option_image_partition_swap,
        recovery_option_devshell,
        recovery_option_simple_archive_download,
        recovery_option_image_integrity_check_failed,
        recovery_option_partition_safe_but_clean_up_reccomended,
        recovery_option_enable_mode_failed,
    ]
    has_vulnerable_aps = any(options)

    output_file = ""
    if status_rows:
        folder_name = os.path.basename(log_dir)
        output_file = os.path.join(log_dir, f"{SUMMARY_PREFIX}{folder_name}.log")
        with open(output_file, "a", encoding="utf-8") as f:

            def write_recovery(title, items):
                if not items:
                    return
                f.write(title + "\n")
                for name, model, ip in items:
                    f.write(f"  - {name} ({model}) [{ip}]\n")
                f.write("\n")

            f.write("\n" + "=" * 60 + "\n")
            f.write(
                f"Tessaly Run: {datetime.now().strftime('%Y-%m-%d %H:%M:%S')}\n")
            f.write("=" * 60 + "\n\n")
            f.write("=========== AP FLASH CHECK STATUS SUMMARY ===========\n\n")
            f.write("".join(h.ljust(COL_WIDTH) for h in STATUS_HEADERS) + "\n")
            f.write("-" * (COL_WIDTH * len(STATUS_HEADERS)) + "\n")
            for row in status_rows:
                f.write("".join(
                    str(row.get(h, "")).ljust(COL_WIDTH) for h in STATUS_HEADERS
                ) + "\n")
            if not has_vulnerable_aps:
                f.write("\nNo AP flash issues detected.\n")
            f.write("\n\n=========== RECOVERY SUMMARY ===========\n\n")
            write_recovery("Recover with image partition swap",
                           recovery_option_image_partition_swap)
            write_recovery("Recover with devshell", recovery_option_devshell)
            write_recovery("Safe state but buggy backup image",
                           recovery_option_simple_archive_download)
            write_recovery("Image integrity failed",
                           recovery_option_image_integrity_check_failed)
            write_recovery(
                "Partition safe but low flash",
                recovery_option_partition_safe_but_clean_up_reccomended)
            write_recovery("Failed to enter enable mode",
                           recovery_option_enable_mode_failed)
            if not has_vulnerable_aps:
                f.write("No recovery actions required.\n")

    vulnerable_rows = []

    def _fmt(v):
        return "N/A" if v is None else f"{_one_decimal(v)} MB"

    def add_rows(items, recovery):
        for name, model, ip in items:
            info = ap_partition_info.get(f"{name}|{ip}", {})
            active_part = info.get("active_boot_part", "unknown")
            p1 = info.get("part1_free_mb")
            p2 = info.get("part2_free_mb")
            note = info.get("special_note")
            if not note:
                note = (f"Active: {active_part} | part1 free: {_fmt(p1)}"
                        f" | part2 free: {_fmt(p2)}")
            vulnerable_rows.append({
                "ap_name": name,
                "ap_model": model or "",
                "ap_ip": ip or "",
                "recovery": recovery,
                "active_boot_part": active_part,
                "partition_note": note,
            })

    add_rows(recovery_option_image_partition_swap,
             "Recover with image partition swap")
    add_rows(recovery_option_devshell, "Recover with devshell")
    add_rows(recovery_option_simple_archive_download,
             "Safe state but AP has buggy image in the backup partition")
    add_rows(recovery_option_image_integrity_check_failed,
             "Image integrity check has failed for these APs")
    add_rows(recovery_option_partition_safe_but_clean_up_reccomended,
             "Partition is safe but the flash storage is low")
    add_rows(recovery_option_enable_mode_failed, ENABLE_FAIL_MSG)

    print(f"DEBUG: analyze_logs running on: {log_dir}")

    summary_lines = []
    if not has_vulnerable_aps:
        summary_lines.append("No recovery actions required.")
    for name, model, ip in recovery_option_image_partition_swap:
        summary_lines.append(f"{name} ({model}) [{ip}]-> IMAGE PARTITION SWAP")
    for name, model, ip in recovery_option_devshell:
        summary_lines.append(f"{name} ({model}) [{ip}] -> DEV SHELL RECOVERY")
    for name, model, ip in recovery_option_simple_archive_download:
        summary_lines.append(
            f"{name} ({model}) [{ip}] -> SIMPLE ARCHIVE DOWNLOAD")
    for name, model, ip in recovery_option_image_integrity_check_failed:
        summary_lines.append(
            f"{name} ({model}) [{ip}] -> IMAGE INTEGRITY FAILED")
    for name, model, ip in recovery_option_partition_safe_but_clean_up_reccomended:
        note = ap_partition_info.get(f"{name}|{ip}", {}).get("special_note")
        if note:
            summary_lines.append(f"{name} ({model}) [{ip}] -> {note}")
        else:
            summary_lines.append(
                f"{name} ({model}) [{ip}] -> PARTITION SAFE BUT LOW FLASH")
    for name, model, ip in recovery_option_enable_mode_failed:
        summary_lines.append(f"{name} ({model}) [{ip}] -> {ENABLE_FAIL_MSG}")
    summary_text = "\n".join(summary_lines)

    if not output_file:
        return [], ""

    summary_filename = output_file
    with open(summary_filename, "a", encoding="utf-8") as f:
        f.write("\n=========== SUSCEPTIBILITY SUMMARY ===========\n\n")
        f.write(f"Total Susceptible APs: {len(vulnerable_rows)}\n")
        f.write("\n\n=========== QUICK RECOVERY SUMMARY ===========\n\n")
        f.write(summary_text)

    print(f"DEBUG summary_filename: {summary_filename}")
    return vulnerable_rows, summary_filename
