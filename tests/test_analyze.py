"""analyze_logs: log discovery, the per-AP debug trace and the verdict of each AP.

Fixture sites live in tests/sites/ and are copied into a scratch directory
before each run, because every run appends a summary file to the directory
it analyses.  Sites that only need to show one verdict are written on the
fly with ``write_capture``, which lays out a CLI capture the way the
collector saves it.
"""

import os
import shutil
from pathlib import Path

import pytest

import Quarnel

SITES = Path(__file__).parent / "sites"

ENABLE_FAIL_MSG = (
    "Failed to enter enable mode. This may be caused by high storage utilization "
    "on the active boot partition or a missing 'secret' parameter. Please ensure "
    "the 'secret' parameter is provided and retry."
)

SAFE_RUNNING = "17.12.4.213"
BUGGY_RUNNING = "17.12.4.212"
SAFE_BACKUP = "17.9.7.1"
BUGGY_BACKUP = "17.9.4.100"  # fine as a running image, buggy as a backup image

DEVSHELL = "Recover with devshell"
ARCHIVE = "Safe state but AP has buggy image in the backup partition"
INTEGRITY = "Image integrity check has failed for these APs"
CLEANUP = "Partition is safe but the flash storage is low"

RECORD_KEYS = ["ap_name", "ap_model", "ap_ip", "recovery", "active_boot_part", "partition_note"]


def capture_text(host="ap-lab-01", ip="10.40.9.21", model="(zr4ma)",
                 primary=SAFE_RUNNING, backup=SAFE_BACKUP, boot="part1",
                 part1="96.4M", part2="112.8M", cnss=True, integrity="Good"):
    """One AP's CLI capture; a field set to None leaves its output out."""
    prompt = (host or "AP") + "#"
    lines = []
    if host is not None:
        ip_key = f" ip='{ip}'" if ip is not None else ""
        lines.append(f"<run hostname='{host}'{ip_key} user='netops' transport='ssh'>")
    lines.append(prompt + "show version")
    if model is not None:
        lines.append(f"Korvane AP Software, {model}, build 2024-02-12 (release)")
    lines += ["Copyright (c) 2014-2024 by Korvane Systems, Inc.",
              "System uptime 12 days, 4 hours, 51 minutes"]
    if primary is not None:
        lines += [f"AP Running Image     : {primary}",
                  f"Primary Boot Image   : {primary}"]
    if backup is not None:
        lines.append(f"Backup Boot Image    : {backup}")
    lines += ["", prompt + "show boot"]
    if boot is not None:
        lines.append(f"BOOT path-list:      {boot}")
    lines += ["Boot retries:        3", "", prompt + "df -h",
              "Filesystem                Size      Used Available Use% Mounted on"]
    if part1 is not None:
        lines.append(f"/dev/ubivol/part1       207.6M    103.4M  {part1:>8}  54% /part1")
    if part2 is not None:
        lines.append(f"/dev/ubivol/part2       207.6M    103.4M  {part2:>8}  46% /part2")
    lines += ["", prompt + "show filesystems storage logs",
              "-rw-r--r--    1 root     root          1022 Mar  7 08:40 dmesg.log"]
    if cnss:
        lines.append("-rw-r--r--    1 root     root         48213 Mar  7 08:59 cnssdaemon.log")
    lines.append("")
    if integrity is not None:
        lines += [prompt + "show image integrity",
                  "/part1 content",
                  "  part.bin                 : Good",
                  "  ramfs_data_korvane       : Good",
                  "  ovra.tar.gz              : Good",
                  "/part2 content",
                  f"  part.bin                 : {integrity}",
                  "  ramfs_data_korvane       : Good",
                  "  ovra.tar.gz              : Good",
                  ""]
    lines += [prompt + "exit", ""]
    return "\n".join(lines)


def write_capture(path, **fields):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(capture_text(**fields), encoding="utf-8")
    return path


def header(abs_path, exists):
    return ("\n"
            + "=" * 80 + "\n"
            + "TESSALY DEBUG START\n"
            + "=" * 80 + "\n"
            + f"DEBUG: analyze_logs running on: {abs_path}\n"
            + f"DEBUG: Directory exists: {exists}\n"
            + "DEBUG: Files in directory (recursive):\n")


def after(out, prefix):
    """The rest of every trace line that starts with ``prefix``, in order."""
    return [line[len(prefix):] for line in out.split("\n") if line.startswith(prefix)]


def failure_lines(out):
    lines = out.split("\n")
    start = lines.index("[PARSER] Failure List:") + 1
    end = start
    while not lines[end].startswith("[PARSER] RESULT: "):
        end += 1
    return lines[start:end], lines[end]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """Run from a scratch directory so that relative log paths stay short."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def copy_site(name, dest=None):
    dest = dest or name
    shutil.copytree(SITES / name, dest, symlinks=True)
    return dest


# --- trace header and the walk -------------------------------------------------

def test_missing_directory_prints_header_only(workdir, capsys):
    result = Quarnel.analyze_logs("no-such-site")
    out = capsys.readouterr().out
    assert result == ([], "")
    assert out == (header(os.getcwd() + "/no-such-site", False)
                   + "DEBUG: analyze_logs running on: no-such-site\n")
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("make, exists", [
    pytest.param(lambda: Path("site").mkdir(), True, id="empty-directory"),
    pytest.param(lambda: Path("site").write_text("ap1 10.40.0.1\n"), True, id="plain-file"),
    pytest.param(lambda: os.symlink("gone", "site"), False, id="dangling-link"),
])
def test_directory_exists_line_and_no_files(workdir, capsys, make, exists):
    make()
    result = Quarnel.analyze_logs("site")
    out = capsys.readouterr().out
    assert result == ([], "")
    assert out == (header(os.getcwd() + "/site", exists)
                   + "DEBUG: analyze_logs running on: site\n")


def test_empty_log_dir_text_names_nothing(workdir, capsys):
    assert Quarnel.analyze_logs("") == ([], "")
    assert capsys.readouterr().out == (header(os.getcwd(), False)
                                       + "DEBUG: analyze_logs running on: \n")


@pytest.mark.parametrize("spelling, top", [
    ("logs", "logs/"),
    ("logs/", "logs/"),
    ("./logs//", "./logs//"),
    ("logs/../logs/.", "logs/../logs/./"),
    ("ABS", "ABS/"),
])
def test_paths_are_joined_from_log_dir_as_given(workdir, capsys, spelling, top):
    copy_site("nested", "logs")
    if spelling == "ABS":
        # ".." at the root is dropped, doubled separators collapse
        spelling = "/.." + os.getcwd() + "//logs"
        top = spelling + "/"
    Quarnel.analyze_logs(spelling)
    out = capsys.readouterr().out
    expected = [top + "site-a/ap7.log", top + "site-a/floor3/ap12.log"]
    assert out.startswith(header(os.getcwd() + "/logs", True)
                          + "FOUND FILE: " + expected[0] + "\n"
                          + "FOUND FILE: " + expected[1] + "\n"
                          + "\n[PARSER] PROCESSING: " + expected[0] + "\n")
    assert after(out, "[PARSER] PROCESSING: ") == expected
    assert after(out, "[PARSER] AP Name      : ") == ["ap7", "ap12"]


def test_file_selection_rules(workdir, capsys):
    copy_site("file_selection")
    Quarnel.analyze_logs("file_selection")
    out = capsys.readouterr().out
    found = after(out, "FOUND FILE: ")
    processed = after(out, "[PARSER] PROCESSING: ")
    assert sorted(found) == [
        "file_selection/.log",
        "file_selection/AP2.LOG",
        "file_selection/Status_check_results_site.log",
        "file_selection/ap.log.bak",
        "file_selection/ap1.log",
        "file_selection/notes.txt",
        "file_selection/status_check_results_march.log",
        "file_selection/x.Log",
    ]
    assert sorted(processed) == [
        "file_selection/.log",
        "file_selection/AP2.LOG",
        "file_selection/ap1.log",
        "file_selection/status_check_results_march.log",
        "file_selection/x.Log",
    ]
    # the whole walk is listed before the first log is read, and logs are
    # read in the order in which the walk found them
    lines = out.split("\n")
    last_found = max(i for i, l in enumerate(lines) if l.startswith("FOUND FILE: "))
    first_processed = min(i for i, l in enumerate(lines) if l.startswith("[PARSER] PROCESSING: "))
    assert last_found < first_processed
    assert processed == [f for f in found if f in processed]
    assert sorted(after(out, "[PARSER] AP Name      : ")) == [
        ".log", "ap-store-01", "ap-store-02", "ap-store-03", "ap-store-05"]


def test_symlinks_to_directories_are_not_entered(workdir, capsys):
    write_capture("site/ap-hall-01.log", host="ap-hall-01")
    write_capture("elsewhere/ap-annex-09.log", host="ap-annex-09")
    os.symlink("../elsewhere", "site/annex")
    os.symlink("../elsewhere/ap-annex-09.log", "site/ap-annex.log")
    os.symlink("../elsewhere/gone.txt", "site/stale.txt")
    Quarnel.analyze_logs("site")
    out = capsys.readouterr().out
    assert sorted(after(out, "FOUND FILE: ")) == [
        "site/ap-annex.log", "site/ap-hall-01.log", "site/stale.txt"]
    assert sorted(after(out, "[PARSER] PROCESSING: ")) == [
        "site/ap-annex.log", "site/ap-hall-01.log"]
    assert sorted(after(out, "[PARSER] AP Name      : ")) == ["ap-annex-09", "ap-hall-01"]


def test_unreadable_subdirectory_is_left_out(shared_workdir, unprivileged, open_up):
    write_capture("site/ap-a.log", host="ap-a")
    write_capture("site/locked/ap-b.log", host="ap-b")
    open_up("site")
    os.chmod("site", 0o777)  # the summary file is written here
    os.chmod("site/locked", 0)
    got = unprivileged(lambda: Quarnel.analyze_logs("site"))
    assert "error" not in got, got
    out = got["trace"]
    assert after(out, "FOUND FILE: ") == ["site/ap-a.log"]
    assert after(out, "[PARSER] AP Name      : ") == ["ap-a"]


# --- the per-AP trace ------------------------------------------------------------

def test_trace_of_one_healthy_ap(workdir, capsys):
    copy_site("healthy_ap")
    Quarnel.analyze_logs("healthy_ap")
    out = capsys.readouterr().out
    assert out == header(os.getcwd() + "/healthy_ap", True) + (
        "FOUND FILE: healthy_ap/ap-lib-02.log\n"
        "\n"
        "[PARSER] PROCESSING: healthy_ap/ap-lib-02.log\n"
        "[PARSER] AP Name      : ap-lib-02\n"
        "[PARSER] AP Model     : (zr4ma)\n"
        "[PARSER] AP IP        : 10.40.1.2\n"
        "[PARSER] Model Allowed: True\n"
        "[PARSER] cnssdaemon present : True\n"
        "[PARSER] Primary Image     : 17.12.5.209\n"
        "[PARSER] Primary Buggy     : False\n"
        "[PARSER] Backup Image      : 17.9.7.3\n"
        "[PARSER] Backup Buggy      : False\n"
        "[PARSER] Boot Partition    : part1\n"
        "[PARSER] Is Part1          : True\n"
        "[PARSER] Integrity Failed  : False\n"
        "[PARSER] Free MB Part2     : 97.5\n"
        "[PARSER] Low Memory Flag   : False\n"
        "[PARSER] Failure List:\n"
        "[PARSER] RESULT: AP NOT MARKED VULNERABLE\n"
        "DEBUG: analyze_logs running on: healthy_ap\n"
        "DEBUG summary_filename: healthy_ap/Status_check_results_healthy_ap.log\n"
    )


def test_trace_and_row_of_a_capture_without_evidence(workdir, capsys):
    copy_site("bare_capture")
    records, path = Quarnel.analyze_logs("bare_capture")
    out = capsys.readouterr().out
    assert records == []
    assert out == header(os.getcwd() + "/bare_capture", True) + (
        "FOUND FILE: bare_capture/ap9.log\n"
        "\n"
        "[PARSER] PROCESSING: bare_capture/ap9.log\n"
        "[PARSER] AP Name      : ap9.log\n"
        "[PARSER] AP Model     : None\n"
        "[PARSER] AP IP        : \n"
        "[PARSER] Model Allowed: None\n"
        "[PARSER] cnssdaemon present : False\n"
        "[PARSER] Primary Image     : None\n"
        "[PARSER] Primary Buggy     : None\n"
        "[PARSER] Backup Image      : None\n"
        "[PARSER] Backup Buggy      : None\n"
        "[PARSER] Boot Partition    : None\n"
        "[PARSER] Is Part1          : None\n"
        "[PARSER] Integrity Failed  : None\n"
        "[PARSER] Free MB Part2     : None\n"
        "[PARSER] Low Memory Flag   : None\n"
        "[PARSER] Failure List:\n"
        "[PARSER] RESULT: AP NOT MARKED VULNERABLE\n"
        "DEBUG: analyze_logs running on: bare_capture\n"
        "DEBUG summary_filename: bare_capture/Status_check_results_bare_capture.log\n"
    )
    blank = " " * 22
    row = ("ap9.log               "
           "UNKNOWN               "
           + blank
           + "None                  "
           + blank
           + "None                  "
           + blank
           + "None                  "
           + blank
           + blank
           + "None                  ")
    assert row + "\n" in Path(path).read_text(encoding="utf-8")


def test_empty_model_signature_stays_empty(workdir, capsys):
    write_capture("site/ap.log", model="")
    Quarnel.analyze_logs("site")
    out = capsys.readouterr().out
    assert "[PARSER] AP Model     : \n[PARSER] AP IP        : 10.40.9.21\n" \
           "[PARSER] Model Allowed: False\n" in out
    table = Path("site/Status_check_results_site.log").read_text(encoding="utf-8")
    assert "\nap-lab-01             " + " " * 22 + "17.12.4.213" in table


@pytest.mark.parametrize("field, shown, low", [
    ("112.8M", "112.8", "False"),
    ("80M", "80.0", "False"),
    ("12.", "12.0", "True"),
    (".5", "0.5", "True"),
    ("0", "0.0", "True"),
    ("1.5G", "1536.0", "False"),
    ("40960K", "40.0", "True"),
    ("2T", "2.0", "True"),
    ("0.30000000000000004M", "0.30000000000000004", "True"),
    ("0.0001M", "0.0001", "True"),
    ("0.00001M", "1e-05", "True"),
    ("0.1K", "9.765625e-05", "True"),
    ("1000000000000000M", "1000000000000000.0", "False"),
    ("10000000000000000M", "1e+16", "False"),
    ("-", "None", "None"),
    (None, "None", "None"),
])
def test_free_space_of_part2_in_the_trace(workdir, capsys, field, shown, low):
    write_capture("site/ap.log", part2=field)
    Quarnel.analyze_logs("site")
    out = capsys.readouterr().out
    assert after(out, "[PARSER] Free MB Part2     : ") == [shown]
    assert after(out, "[PARSER] Low Memory Flag   : ") == [low]


# --- the verdict -----------------------------------------------------------------

SWAP_MULTI = "(zr4ma) [MULTI: Low memory in part2 [75.0 MB], Partition swap required]"
NOTE_80 = ("AP is booting from part2. Part1 has sufficient free space (80.0 MB) for image "
           "installation. Low free space detected only in part2.")
NOTE_512 = ("AP is booting from part2. Part1 has sufficient free space (512.0 MB) for image "
            "installation. Low free space detected only in part2.")

VERDICTS = [
    # image and flash group, one row of its table after the other
    ("swap: buggy running, boots part1, part2 low",
     dict(primary=BUGGY_RUNNING, part2="75M"),
     ["LOW_MEMORY_80 -> Low memory in part2 [75.0 MB]",
      "PARTITION_SWAP -> Partition swap required"],
     [(DEVSHELL, SWAP_MULTI)]),
    ("swap: buggy running, boots part1, part2 critical",
     dict(primary=BUGGY_RUNNING, part2="10M"),
     ["LOW_MEMORY_CRITICAL -> Very low memory in part2 [10.0 MB]",
      "PARTITION_SWAP -> Partition swap required"],
     [(DEVSHELL, "(zr4ma) [MULTI: Very low memory in part2 [10.0 MB], Partition swap required]")]),
    ("boots part1 with room: backup never looked at",
     dict(primary=BUGGY_RUNNING, backup=BUGGY_BACKUP, part2="500M"),
     [], []),
    ("low flash: buggy running, boot unknown, part2 critical",
     dict(primary=BUGGY_RUNNING, boot=None, part2="10M"),
     ["LOW_MEMORY_CRITICAL -> Very low memory in part2 [10.0 MB]",
      "LOW_FLASH -> Low flash cleanup needed"],
     [(DEVSHELL, "(zr4ma) [MULTI: Very low memory in part2 [10.0 MB], Low flash cleanup needed]")]),
    ("low flash wins over buggy backup: boots part2, part1 critical",
     dict(primary=BUGGY_RUNNING, backup=BUGGY_BACKUP, boot="part2", part1="12.5M"),
     ["LOW_MEMORY_CRITICAL -> Very low memory in part1 [12.5 MB]",
      "LOW_FLASH -> Low flash cleanup needed"],
     [(DEVSHELL, "(zr4ma) [MULTI: Very low memory in part1 [12.5 MB], Low flash cleanup needed]")]),
    ("buggy both, boots part2, part1 low",
     dict(primary=BUGGY_RUNNING, backup=BUGGY_BACKUP, boot="part2", part1="50M"),
     ["LOW_MEMORY_80 -> Low memory in part1 [50.0 MB]",
      "BUGGY_BACKUP_LOW_MEM -> Backup buggy + low flash"],
     [(DEVSHELL, "(zr4ma) [MULTI: Low memory in part1 [50.0 MB], Backup buggy + low flash]")]),
    ("buggy both, boots part2 with room",
     dict(primary=BUGGY_RUNNING, backup=BUGGY_BACKUP, boot="part2", part1="500M", part2="500M"),
     ["BUGGY_BACKUP -> Backup image is buggy"],
     [(ARCHIVE, "(zr4ma)")]),
    ("buggy running only, boots part2, part1 low",
     dict(primary=BUGGY_RUNNING, boot="part2", part1="50M"),
     ["LOW_MEMORY_80 -> Low memory in part1 [50.0 MB]"],
     [(CLEANUP, "(zr4ma)")]),
    ("buggy running only, boots part2 with room",
     dict(primary=BUGGY_RUNNING, boot="part2", part1="500M", part2="500M"),
     [], []),
    ("good running, buggy backup, part2 low",
     dict(backup=BUGGY_BACKUP, part2="60M"),
     ["LOW_MEMORY_80 -> Low memory in part2 [60.0 MB]",
      "BUGGY_BACKUP_LOW_MEM -> Backup buggy + low flash"],
     [(DEVSHELL, "(zr4ma) [MULTI: Low memory in part2 [60.0 MB], Backup buggy + low flash]")]),
    ("good running, buggy backup, room",
     dict(backup=BUGGY_BACKUP),
     ["BUGGY_BACKUP -> Backup image is buggy"],
     [(ARCHIVE, "(zr4ma)")]),
    ("unjudged running image counts as not buggy",
     dict(primary="17.12.4", backup=BUGGY_BACKUP),
     ["BUGGY_BACKUP -> Backup image is buggy"],
     [(ARCHIVE, "(zr4ma)")]),
    ("both images good",
     dict(), [], []),
    # the image and flash group needs an allowed model and the daemon log
    ("model not allowed: free space only",
     dict(model="(zr2ma)", primary=BUGGY_RUNNING, boot=None, part2="10M"),
     ["LOW_MEMORY_CRITICAL -> Very low memory in part2 [10.0 MB]"],
     [(DEVSHELL, "(zr2ma)")]),
    ("no radio daemon log: free space only",
     dict(cnss=False, primary=BUGGY_RUNNING, boot=None, part2="10M"),
     ["LOW_MEMORY_CRITICAL -> Very low memory in part2 [10.0 MB]"],
     [(DEVSHELL, "(zr4ma)")]),
    ("no banner: model UNKNOWN, images not judged",
     dict(model=None, backup=BUGGY_BACKUP),
     [], []),
    # free-space rules and their boundaries
    ("part2 at 19.9 is critical",
     dict(part2="19.9M"),
     ["LOW_MEMORY_CRITICAL -> Very low memory in part2 [19.9 MB]"],
     [(DEVSHELL, "(zr4ma)")]),
    ("part2 at 19.96 is critical and reads 20.0",
     dict(part2="19.96M"),
     ["LOW_MEMORY_CRITICAL -> Very low memory in part2 [20.0 MB]"],
     [(DEVSHELL, "(zr4ma)")]),
    ("part2 at exactly 20.0 is low, not critical",
     dict(part2="20M"),
     ["LOW_MEMORY_80 -> Low memory in part2 [20.0 MB]"],
     [(CLEANUP, "(zr4ma)")]),
    ("part2 at 79.96 is low and reads 80.0",
     dict(part2="79.96M"),
     ["LOW_MEMORY_80 -> Low memory in part2 [80.0 MB]"],
     [(CLEANUP, "(zr4ma)")]),
    ("part2 at exactly 80.0 has room",
     dict(part2="80.0M"), [], []),
    ("no usage line for part2 while booting part1",
     dict(part2=None, part1="10M"), [], []),
    ("boots part2: part1 at 80.0 has room, part2 low",
     dict(boot="part2", part1="80.0M", part2="79.9M"),
     ["PART1_OK_PART2_LOW -> " + NOTE_80],
     [(CLEANUP, "(zr4ma)")]),
    ("boots part2: note quotes part1 in MB",
     dict(boot="part2", part1="0.5G", part2="40960K"),
     ["PART1_OK_PART2_LOW -> " + NOTE_512],
     [(CLEANUP, "(zr4ma)")]),
    ("boots part2: part1 at 79.9 is the low target",
     dict(boot="part2", part1="79.9M", part2="10M"),
     ["LOW_MEMORY_80 -> Low memory in part1 [79.9 MB]"],
     [(CLEANUP, "(zr4ma)")]),
    ("boots part2: part1 low, no usage line for part2",
     dict(boot="part2", part1="79.9M", part2=None),
     ["LOW_MEMORY_80 -> Low memory in part1 [79.9 MB]"],
     [(CLEANUP, "(zr4ma)")]),
    ("boots part2: part1 critical",
     dict(boot="part2", part1="19.9M", part2="500M"),
     ["LOW_MEMORY_CRITICAL -> Very low memory in part1 [19.9 MB]"],
     [(DEVSHELL, "(zr4ma)")]),
    ("boots part2: no usage line for part1",
     dict(boot="part2", part1=None, part2="50M"), [], []),
    ("boot name in upper case: target is part2",
     dict(boot="PART2", part1="10M", part2="50M"),
     ["LOW_MEMORY_80 -> Low memory in part2 [50.0 MB]"],
     [(CLEANUP, "(zr4ma)")]),
    # integrity group and its company
    ("integrity failed alone",
     dict(integrity="Failed"),
     ["IMAGE_INTEGRITY -> Image integrity failed"],
     [(INTEGRITY, "(zr4ma)")]),
    ("no integrity listing",
     dict(integrity=None), [], []),
    ("integrity failed and buggy backup",
     dict(integrity="Failed", backup=BUGGY_BACKUP),
     ["IMAGE_INTEGRITY -> Image integrity failed",
      "BUGGY_BACKUP -> Backup image is buggy"],
     [(DEVSHELL, "(zr4ma) [MULTI: Image integrity failed, Backup image is buggy]")]),
    ("three failures",
     dict(integrity="Failed", primary=BUGGY_RUNNING, part2="10M"),
     ["IMAGE_INTEGRITY -> Image integrity failed",
      "LOW_MEMORY_CRITICAL -> Very low memory in part2 [10.0 MB]",
      "PARTITION_SWAP -> Partition swap required"],
     [(DEVSHELL, "(zr4ma) [MULTI: Image integrity failed, Very low memory in part2 "
                 "[10.0 MB], Partition swap required]")]),
    ("integrity failed and the booting-from-part2 note",
     dict(integrity="Failed", boot="part2", part1="80M", part2="50M"),
     ["IMAGE_INTEGRITY -> Image integrity failed",
      "PART1_OK_PART2_LOW -> " + NOTE_80],
     [(DEVSHELL, "(zr4ma) [MULTI: Image integrity failed, " + NOTE_80 + "]")]),
]


@pytest.mark.parametrize("situation, fields, failures, records", VERDICTS,
                         ids=[v[0] for v in VERDICTS])
def test_verdict(workdir, capsys, situation, fields, failures, records):
    write_capture("site/ap.log", **fields)
    rows, _ = Quarnel.analyze_logs("site")
    out = capsys.readouterr().out
    listed, result = failure_lines(out)
    assert listed == ["    " + f for f in failures]
    assert result == ("[PARSER] RESULT: AP MARKED VULNERABLE" if failures
                      else "[PARSER] RESULT: AP NOT MARKED VULNERABLE")
    assert [(r["recovery"], r["ap_model"]) for r in rows] == records
    assert all((r["ap_name"], r["ap_ip"]) == ("ap-lab-01", "10.40.9.21") for r in rows)


def test_multi_failure_model_text_everywhere(workdir, capsys):
    write_capture("site/ap.log", host="ap-east-07", ip="10.40.2.7",
                  primary=BUGGY_RUNNING, part2="75M")
    (row,), path = Quarnel.analyze_logs("site")
    capsys.readouterr()
    text = Path(path).read_text(encoding="utf-8")
    model = "(zr4ma) [MULTI: Low memory in part2 [75.0 MB], Partition swap required]"
    assert row == {
        "ap_name": "ap-east-07",
        "ap_model": model,
        "ap_ip": "10.40.2.7",
        "recovery": "Recover with devshell",
        "active_boot_part": "part1",
        "partition_note": "Active: part1 | part1 free: 96.4 MB | part2 free: 75.0 MB",
    }
    assert "\nRecover with devshell\n  - ap-east-07 (" + model + ") [10.40.2.7]\n\n" in text
    assert text.endswith("\nap-east-07 (" + model + ") [10.40.2.7] -> DEV SHELL RECOVERY")
    # the status table keeps the plain model text
    assert "\nap-east-07            (zr4ma)               17.12.4.212" in text


# --- partition information kept per AP ------------------------------------------

def test_later_capture_of_the_same_ap_replaces_its_partition_info(workdir, capsys):
    copy_site("duplicate_ap")
    records, path = Quarnel.analyze_logs("duplicate_ap")
    capsys.readouterr()
    note = "Active: part2 | part1 free: 55.0 MB | part2 free: 150.0 MB"
    assert records == [
        {"ap_name": "ap-stair-04", "ap_model": "(zr4ma)", "ap_ip": "10.40.3.4",
         "recovery": DEVSHELL, "active_boot_part": "part2", "partition_note": note},
        {"ap_name": "ap-stair-04", "ap_model": "(zr4ma)", "ap_ip": "10.40.3.4",
         "recovery": CLEANUP, "active_boot_part": "part2", "partition_note": note},
    ]
    text = Path(path).read_text(encoding="utf-8")
    # both captures keep their own status row
    same = ("ap-stair-04           "
            "(zr4ma)               "
            "17.12.4.213           "
            "False                 "
            "17.9.7.1              "
            "False                 ")
    assert (same + "part1                 "
                   "False                 "
                   "88.00                 "
                   "15.00                 "
                   "True                  \n"
            + same + "part2                 "
                     "False                 "
                     "55.00                 "
                     "150.00                "
                     "False                 \n") in text
    assert text.endswith(
        "ap-stair-04 ((zr4ma)) [10.40.3.4] -> DEV SHELL RECOVERY\n"
        "ap-stair-04 ((zr4ma)) [10.40.3.4] -> PARTITION SAFE BUT LOW FLASH")


def test_enable_mode_entry_replaces_partition_info_of_an_evaluated_ap(workdir, capsys):
    write_capture("site/ap.log", host="ap-dock-03", ip="10.40.5.3",
                  boot="part2", part1="80M", part2="50M")
    records, path = Quarnel.analyze_logs(
        "site", [{"name": "ap-dock-03", "model": "(zr4ma)", "ip": "10.40.5.3"}])
    capsys.readouterr()
    replaced = {"ap_name": "ap-dock-03", "ap_model": "(zr4ma)", "ap_ip": "10.40.5.3",
                "active_boot_part": "Unknown", "partition_note": ENABLE_FAIL_MSG}
    assert records == [dict(replaced, recovery=CLEANUP), dict(replaced, recovery=ENABLE_FAIL_MSG)]
    assert [list(r) for r in records] == [RECORD_KEYS, RECORD_KEYS]
    text = Path(path).read_text(encoding="utf-8")
    assert "\nTotal Susceptible APs: 2\n" in text
    assert text.endswith(
        "\n\n=========== QUICK RECOVERY SUMMARY ===========\n\n"
        "ap-dock-03 ((zr4ma)) [10.40.5.3] -> " + ENABLE_FAIL_MSG + "\n"
        "ap-dock-03 ((zr4ma)) [10.40.5.3] -> " + ENABLE_FAIL_MSG)


# --- enable-mode intake ----------------------------------------------------------

UNKNOWN_RECORD = {"ap_name": "UNKNOWN", "ap_model": "UNKNOWN", "ap_ip": "",
                  "recovery": ENABLE_FAIL_MSG, "active_boot_part": "Unknown",
                  "partition_note": ENABLE_FAIL_MSG}


UNKNOWN_CELLS = "UNKNOWN               UNKNOWN               "


@pytest.mark.parametrize("entry, record, cells, item, quick", [
    pytest.param({}, UNKNOWN_RECORD, UNKNOWN_CELLS, "  - UNKNOWN (UNKNOWN) []",
                 "UNKNOWN (UNKNOWN) [] -> ", id="no-keys"),
    pytest.param({"name": "", "model": "", "ip": ""}, UNKNOWN_RECORD, UNKNOWN_CELLS,
                 "  - UNKNOWN (UNKNOWN) []", "UNKNOWN (UNKNOWN) [] -> ", id="empty-texts"),
    pytest.param({"name": None, "model": None, "ip": None}, UNKNOWN_RECORD, UNKNOWN_CELLS,
                 "  - UNKNOWN (UNKNOWN) []", "UNKNOWN (UNKNOWN) [] -> ", id="none"),
    pytest.param({"name": 0, "model": False, "ip": 0}, UNKNOWN_RECORD, UNKNOWN_CELLS,
                 "  - UNKNOWN (UNKNOWN) []", "UNKNOWN (UNKNOWN) [] -> ", id="zero-and-false"),
    pytest.param({"name": "ap-gate-02", "model": "(zr4mb)", "ip": "10.40.0.12", "site": "north"},
                 dict(UNKNOWN_RECORD, ap_name="ap-gate-02", ap_model="(zr4mb)", ap_ip="10.40.0.12"),
                 "ap-gate-02            (zr4mb)               ",
                 "  - ap-gate-02 ((zr4mb)) [10.40.0.12]",
                 "ap-gate-02 ((zr4mb)) [10.40.0.12] -> ", id="given-values-extra-key"),
    pytest.param({"name": 42, "model": "(zr4ma)", "ip": "10.40.0.42"},
                 dict(UNKNOWN_RECORD, ap_name=42, ap_model="(zr4ma)", ap_ip="10.40.0.42"),
                 "42                    (zr4ma)               ",
                 "  - 42 ((zr4ma)) [10.40.0.42]",
                 "42 ((zr4ma)) [10.40.0.42] -> ", id="int-name"),
])
def test_enable_mode_entry(workdir, capsys, entry, record, cells, item, quick):
    Path("site").mkdir()
    records, path = Quarnel.analyze_logs("site", [entry])
    capsys.readouterr()
    assert records == [record]
    text = Path(path).read_text(encoding="utf-8")
    blank = " " * 22
    assert "\n" + cells + blank * 4 + "Unknown               " + blank * 4 + "\n" in text
    assert ("\nFailed to enter enable mode\n" + item + "\n\n"
            "\n=========== SUSCEPTIBILITY SUMMARY ===========\n\n"
            "Total Susceptible APs: 1\n") in text
    assert text.endswith("\n\n" + quick + ENABLE_FAIL_MSG)


@pytest.mark.parametrize("enable", [None, []])
def test_no_enable_mode_entries(workdir, capsys, enable):
    Path("site").mkdir()
    assert Quarnel.analyze_logs("site", enable) == ([], "")
    assert list(Path("site").iterdir()) == []


@pytest.mark.parametrize("entry", ["ap-dock-03", 5, None, ["ap-dock-03"]],
                         ids=["text", "int", "none", "list"])
def test_entry_without_key_lookup_ends_the_call(workdir, capsys, entry):
    write_capture("site/ap.log", part2="10M")
    with pytest.raises(AttributeError, match="object has no attribute 'get'"):
        Quarnel.analyze_logs("site", [{"name": "ap-ok"}, entry])
    out = capsys.readouterr().out
    assert out.endswith("[PARSER] RESULT: AP MARKED VULNERABLE\n")
    assert os.listdir("site") == ["ap.log"]


# --- extractor errors end the call ------------------------------------------------

def test_broken_symlink_log_ends_the_call(workdir, capsys):
    Path("site").mkdir()
    os.symlink("../archive/ap-old.log", "site/x.log")
    with pytest.raises(FileNotFoundError):
        Quarnel.analyze_logs("site", [{"name": "ap-gate-02"}])
    out = capsys.readouterr().out
    assert out == header(os.getcwd() + "/site", True) + (
        "FOUND FILE: site/x.log\n"
        "\n"
        "[PARSER] PROCESSING: site/x.log\n")
    assert os.listdir("site") == ["x.log"]


def test_unreadable_log_ends_the_call(shared_workdir, unprivileged, open_up):
    write_capture("site/ap.log")
    open_up("site")
    os.chmod("site", 0o777)  # so that only the log's own mode stops the call
    os.chmod("site/ap.log", 0)
    got = unprivileged(lambda: Quarnel.analyze_logs("site"))
    assert got["error"] == "PermissionError", got
    assert got["trace"].endswith("[PARSER] PROCESSING: site/ap.log\n")
    assert os.listdir("site") == ["ap.log"]


@pytest.mark.parametrize("fields", [dict(part2="1.2.3M"), dict(part1="1.2.3M"), dict(part2=".")],
                         ids=["part2", "part1", "lone-full-stop"])
def test_unreadable_free_space_ends_the_call(workdir, capsys, fields):
    write_capture("site/ap.log", **fields)
    with pytest.raises(ValueError):
        Quarnel.analyze_logs("site")
    out = capsys.readouterr().out
    # the free-space readings come after the identity lines and before the facts
    assert out.endswith("[PARSER] Model Allowed: True\n")
    assert os.listdir("site") == ["ap.log"]
