"""The status summary file, the records handed back and the closing console lines.

The expected files are written out line by line.  Table cells are 22 code
points wide, so every cell of a row is spelled out with its padding; only
the run banner's timestamp is masked, and its format and clock are checked
on their own.
"""

import contextlib
import errno
import math
import os
import re
import resource
import shutil
import signal
import time
from datetime import datetime
from decimal import Decimal
from pathlib import Path

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import Quarnel

SITES = Path(__file__).parent / "sites"

ENABLE_FAIL_MSG = (
    "Failed to enter enable mode. This may be caused by high storage utilization "
    "on the active boot partition or a missing 'secret' parameter. Please ensure "
    "the 'secret' parameter is provided and retry."
)

RUN_LINE = re.compile(r"^Tessaly Run: (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})$", re.M)

BLANK = " " * 22
SEPARATOR = "-" * 242

HEADER_ROW = (
    "AP Name               "
    "Model                 "
    "Primary Image         "
    "Primary Buggy         "
    "Backup Image          "
    "Backup Buggy          "
    "Boot Partition        "
    "Image Integrity Failed"
    "Part1 Free MB         "
    "Part2 Free MB         "
    "Low Memory            "
)

BANNER = [
    "",
    "============================================================",
    "Tessaly Run: <TS>",
    "============================================================",
    "",
    "=========== AP FLASH CHECK STATUS SUMMARY ===========",
    "",
    HEADER_ROW,
    SEPARATOR,
]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def copy_site(name):
    shutil.copytree(SITES / name, name)
    return name


def read_summary(path):
    data = Path(path).read_bytes()
    assert b"\r" not in data
    return data.decode("utf-8")


def masked(text):
    return RUN_LINE.sub("Tessaly Run: <TS>", text)


# --- a site with something to recover -------------------------------------------

SMALL_ROWS = [
    ("ap-lobby-01           "
     "(zr4ma)               "
     "17.12.4.213           "
     "False                 "
     "17.9.7.1              "
     "False                 "
     "part1                 "
     "False                 "
     "96.40                 "
     "112.80                "
     "False                 "),
    ("ap-f2-07              "
     "(zr4mb)               "
     "17.12.4.212           "
     "True                  "
     "17.12.4.213           "
     "False                 "
     "part1                 "
     "False                 "
     "131.00                "
     "75.00                 "
     "True                  "),
    ("ap-f2b-03             "
     "(zr4m)                "
     "17.15.5.1             "
     "False                 "
     "17.9.4.100            "
     "True                  "
     "part1                 "
     "False                 "
     "180.50                "
     "250.00                "
     "False                 "),
    ("ap-cl-01              "
     "(zr4ma)               "
     "17.18.2.201           "
     "False                 "
     "17.9.7.1              "
     "False                 "
     "part1                 "
     "True                  "
     "140.00                "
     "150.00                "
     "False                 "),
    ("ap-sh-05              "
     "(zr4ma)               "
     "17.15.4.206           "
     "False                 "
     "17.9.7.1              "
     "False                 "
     "part2                 "
     "False                 "
     "300.00                "
     "40.00                 "
     "True                  "),
    ("ap-gate-02            "
     "(zr4ma)               "
     + BLANK * 4
     + "Unknown               "
     + BLANK * 4),
]

F2_MODEL = "(zr4mb) [MULTI: Low memory in part2 [75.0 MB], Partition swap required]"
SH_NOTE = ("AP is booting from part2. Part1 has sufficient free space (300.0 MB) for image "
           "installation. Low free space detected only in part2.")

SMALL_REPORT = "\n".join(BANNER + SMALL_ROWS + [
    "",
    "",
    "=========== RECOVERY SUMMARY ===========",
    "",
    "Recover with devshell",
    "  - ap-f2-07 (" + F2_MODEL + ") [10.40.2.7]",
    "",
    "Safe state but buggy backup image",
    "  - ap-f2b-03 ((zr4m)) [10.40.2.33]",
    "",
    "Image integrity failed",
    "  - ap-cl-01 ((zr4ma)) [10.40.2.91]",
    "",
    "Partition safe but low flash",
    "  - ap-sh-05 ((zr4ma)) [10.40.2.105]",
    "",
    "Failed to enter enable mode",
    "  - ap-gate-02 ((zr4ma)) [10.40.0.12]",
    "",
    "",
    "=========== SUSCEPTIBILITY SUMMARY ===========",
    "",
    "Total Susceptible APs: 5",
    "",
    "",
    "=========== QUICK RECOVERY SUMMARY ===========",
    "",
    "ap-f2-07 (" + F2_MODEL + ") [10.40.2.7] -> DEV SHELL RECOVERY",
    "ap-f2b-03 ((zr4m)) [10.40.2.33] -> SIMPLE ARCHIVE DOWNLOAD",
    "ap-cl-01 ((zr4ma)) [10.40.2.91] -> IMAGE INTEGRITY FAILED",
    "ap-sh-05 ((zr4ma)) [10.40.2.105] -> " + SH_NOTE,
    "ap-gate-02 ((zr4ma)) [10.40.0.12] -> " + ENABLE_FAIL_MSG,
])

SMALL_RECORDS = [
    {"ap_name": "ap-f2-07", "ap_model": F2_MODEL, "ap_ip": "10.40.2.7",
     "recovery": "Recover with devshell", "active_boot_part": "part1",
     "partition_note": "Active: part1 | part1 free: 131.0 MB | part2 free: 75.0 MB"},
    {"ap_name": "ap-f2b-03", "ap_model": "(zr4m)", "ap_ip": "10.40.2.33",
     "recovery": "Safe state but AP has buggy image in the backup partition",
     "active_boot_part": "part1",
     "partition_note": "Active: part1 | part1 free: 180.5 MB | part2 free: 250.0 MB"},
    {"ap_name": "ap-cl-01", "ap_model": "(zr4ma)", "ap_ip": "10.40.2.91",
     "recovery": "Image integrity check has failed for these APs",
     "active_boot_part": "part1",
     "partition_note": "Active: part1 | part1 free: 140.0 MB | part2 free: 150.0 MB"},
    {"ap_name": "ap-sh-05", "ap_model": "(zr4ma)", "ap_ip": "10.40.2.105",
     "recovery": "Partition is safe but the flash storage is low",
     "active_boot_part": "part2", "partition_note": SH_NOTE},
    {"ap_name": "ap-gate-02", "ap_model": "(zr4ma)", "ap_ip": "10.40.0.12",
     "recovery": ENABLE_FAIL_MSG, "active_boot_part": "Unknown",
     "partition_note": ENABLE_FAIL_MSG},
]

GATE = {"name": "ap-gate-02", "model": "(zr4ma)", "ip": "10.40.0.12"}


def test_report_of_a_small_site(workdir, capsys):
    copy_site("report_small")
    result = Quarnel.analyze_logs("report_small", [GATE])
    out = capsys.readouterr().out
    path = "report_small/Status_check_results_report_small.log"
    assert type(result) is tuple and len(result) == 2
    records, summary = result
    assert summary == path
    assert masked(read_summary(path)) == SMALL_REPORT
    assert records == SMALL_RECORDS
    assert all(type(r) is dict for r in records)
    assert [list(r) for r in records] == [
        ["ap_name", "ap_model", "ap_ip", "recovery", "active_boot_part", "partition_note"]
    ] * 5
    assert out.endswith("[PARSER] RESULT: AP MARKED VULNERABLE\n"
                        "DEBUG: analyze_logs running on: report_small\n"
                        "DEBUG summary_filename: " + path + "\n")


# --- a site with nothing to recover ---------------------------------------------

HEALTHY_REPORT = "\n".join(BANNER + [
    ("ap-lib-02             "
     "(zr4ma)               "
     "17.12.5.209           "
     "False                 "
     "17.9.7.3              "
     "False                 "
     "part1                 "
     "False                 "
     "101.20                "
     "97.50                 "
     "False                 "),
    "",
    "No AP flash issues detected.",
    "",
    "",
    "=========== RECOVERY SUMMARY ===========",
    "",
    "No recovery actions required.",
    "",
    "=========== SUSCEPTIBILITY SUMMARY ===========",
    "",
    "Total Susceptible APs: 0",
    "",
    "",
    "=========== QUICK RECOVERY SUMMARY ===========",
    "",
    "No recovery actions required.",
])


def test_report_of_a_healthy_site(workdir, capsys):
    copy_site("healthy_ap")
    records, path = Quarnel.analyze_logs("healthy_ap")
    out = capsys.readouterr().out
    assert (records, path) == ([], "healthy_ap/Status_check_results_healthy_ap.log")
    assert masked(read_summary(path)) == HEALTHY_REPORT
    assert out.endswith("DEBUG: analyze_logs running on: healthy_ap\n"
                        "DEBUG summary_filename: " + path + "\n")


def test_second_run_appends_a_second_report(workdir, capsys):
    copy_site("healthy_ap")
    _, path = Quarnel.analyze_logs("healthy_ap")
    first = read_summary(path)
    again = Quarnel.analyze_logs("healthy_ap")
    out = capsys.readouterr().out
    assert again == ([], path)
    text = read_summary(path)
    assert text.startswith(first)
    assert masked(text) == HEALTHY_REPORT + HEALTHY_REPORT
    assert "No recovery actions required.\n====" in text
    # the first report is listed by the second run but never read as an AP log
    assert "FOUND FILE: " + path + "\n" in out
    assert "[PARSER] PROCESSING: " + path not in out


@pytest.fixture
def far_timezone(monkeypatch):
    # 5:45 east of UTC: a banner written in UTC, or with a whole-hour
    # offset, cannot pass for local time
    monkeypatch.setenv("TZ", "XST-5:45")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def test_run_banner_carries_local_time(workdir, capsys, far_timezone):
    copy_site("healthy_ap")
    before = datetime.now().replace(microsecond=0)
    _, path = Quarnel.analyze_logs("healthy_ap")
    later = datetime.now()
    lines = read_summary(path).split("\n")
    assert lines[2].startswith("Tessaly Run: ")
    match = RUN_LINE.fullmatch(lines[2])
    assert match, lines[2]
    stamp = datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S")
    assert before <= stamp <= later


# --- where the file goes ---------------------------------------------------------

@pytest.mark.parametrize("log_dir, expected", [
    ("logs/run7", "logs/run7/Status_check_results_run7.log"),
    ("logs/run7/", "logs/run7/Status_check_results_.log"),
    ("logs//run7", "logs//run7/Status_check_results_run7.log"),
    ("ABS", "ABS/Status_check_results_run7.log"),
])
def test_summary_file_path(workdir, capsys, log_dir, expected):
    Path("logs/run7").mkdir(parents=True)
    if log_dir == "ABS":
        log_dir = os.getcwd() + "/logs/run7"
        expected = expected.replace("ABS", log_dir)
    records, path = Quarnel.analyze_logs(log_dir, [GATE])
    out = capsys.readouterr().out
    assert path == expected
    assert sorted(os.listdir("logs/run7")) == [expected.rsplit("/", 1)[1]]
    assert out.endswith("DEBUG: analyze_logs running on: " + log_dir + "\n"
                        "DEBUG summary_filename: " + expected + "\n")


def test_empty_directory_writes_nothing(workdir, capsys):
    Path("empty").mkdir()
    result = Quarnel.analyze_logs("empty")
    out = capsys.readouterr().out
    assert type(result) is tuple
    assert result == ([], "")
    assert os.listdir("empty") == []
    assert out.endswith("DEBUG: Files in directory (recursive):\n"
                        "DEBUG: analyze_logs running on: empty\n")


# --- table cells -----------------------------------------------------------------

def test_cells_are_22_code_points_wide(workdir, capsys):
    Path("site").mkdir()
    Path("site/ap-kueche.log").write_text(
        "<run hostname='ap-küche-süd' ip='10.40.7.1' user='netops' transport='ssh'>\n"
        "ap-küche-süd#show version\n"
        "Korvane AP Software, (zr4ma), build 2024-02-12 (release)\n"
        "ap-küche-süd#exit\n", encoding="utf-8")
    entries = [
        {"name": "ap-warehouse-north-001", "model": "(zr4ma)", "ip": "10.40.7.2"},
        {"name": "ap-zürich-bahnhof-süd1", "model": "(zr4ma)", "ip": "10.40.7.3"},
        {"name": "ap-warehouse-north-mezzanine-07", "model": "(zr4ma)", "ip": "10.40.7.4"},
        {"name": "倉庫-北-01", "model": "(zr4mb)", "ip": "10.40.7.5"},
    ]
    _, path = Quarnel.analyze_logs("site", entries)
    capsys.readouterr()
    lines = read_summary(path).split("\n")
    enable_tail = BLANK * 4 + "Unknown               " + BLANK * 4
    assert lines[7:15] == [
        HEADER_ROW,
        SEPARATOR,
        ("ap-küche-süd          "
         "(zr4ma)               "
         + BLANK
         + "None                  "
         + BLANK
         + "None                  "
         + BLANK
         + "None                  "
         + BLANK
         + BLANK
         + "None                  "),
        "ap-warehouse-north-001" "(zr4ma)               " + enable_tail,
        "ap-zürich-bahnhof-süd1" "(zr4ma)               " + enable_tail,
        "ap-warehouse-north-mezzanine-07" "(zr4ma)               " + enable_tail,
        "倉庫-北-01               " "(zr4mb)               " + enable_tail,
        "",
    ]
    assert [len(line) for line in lines[7:14]] == [242, 242, 242, 242, 242, 251, 242]
    assert "Image Integrity FailedPart1 Free MB" in lines[7]


# The rest of the free-space captures: an integrity failure, so that the AP
# gets a record whatever its space.
FMT_TAIL = [
    "ap-fmt-01#show image integrity",
    "  part.bin                 : Good",
    "  ramfs_data_korvane       : Good",
    "  ovra.tar.gz              : Failed",
    "  part.bin                 : Good",
    "  ramfs_data_korvane       : Good",
    "  ovra.tar.gz              : Good",
    "ap-fmt-01#exit", "",
]


@pytest.mark.parametrize("part1, part2, boot, cells, note", [
    ("312.46M", "512.25M", "part1",
     "312.46                512.25                ",
     "Active: part1 | part1 free: 312.5 MB | part2 free: 512.2 MB"),
    ("97.456M", "80M", "part1",
     "97.46                 80.00                 ",
     "Active: part1 | part1 free: 97.5 MB | part2 free: 80.0 MB"),
    ("0.125M", "0M", "part1",
     "0.12                  0.00                  ",
     "Active: part1 | part1 free: 0.1 MB | part2 free: 0.0 MB"),
    ("0.005M", "1.5G", "part1",
     "0.01                  1536.00               ",
     "Active: part1 | part1 free: 0.0 MB | part2 free: 1536.0 MB"),
    ("10000000000000000M", "40960K", "part1",
     "10000000000000000.00  40.00                 ",
     "Active: part1 | part1 free: 10000000000000000.0 MB | part2 free: 40.0 MB"),
    (None, "0.375M", "part1",
     "                      0.38                  ",
     "Active: part1 | part1 free: N/A | part2 free: 0.4 MB"),
    (None, None, None,
     "                                            ",
     "Active: unknown | part1 free: N/A | part2 free: N/A"),
])
def test_free_space_in_table_and_record(workdir, capsys, part1, part2, boot, cells, note):
    lines = ["<run hostname='ap-fmt-01' ip='10.40.8.1' user='netops' transport='ssh'>",
             "ap-fmt-01#show boot"]
    if boot:
        lines.append("BOOT path-list:      " + boot)
    lines += ["ap-fmt-01#df -h",
              "Filesystem                Size      Used Available Use% Mounted on"]
    if part1:
        lines.append(f"/dev/ubivol/part1       207.6M    103.4M  {part1}  54% /part1")
    if part2:
        lines.append(f"/dev/ubivol/part2       207.6M    103.4M  {part2}  46% /part2")
    lines += FMT_TAIL
    Path("site").mkdir()
    Path("site/ap-fmt-01.log").write_text("\n".join(lines), encoding="utf-8")
    (record,), path = Quarnel.analyze_logs("site")
    capsys.readouterr()
    assert record["partition_note"] == note
    assert record["active_boot_part"] == (boot or "unknown")
    assert "True                  " + cells in read_summary(path)


# Free space as the table (two decimals) and the records (one) show it, against
# the interpreter's own format() on the value the log gives: exact binary ties
# (0.125, 0.375) round half to even, near-ties (2.675) by their binary value;
# huge, tiny and infinite values, and those on either side of 2**60 / 100,
# where the conversion changes from integer arithmetic to the general one.
FAST_LIMIT = 2.0 ** 60 / 100
FREE_SPACE_VALUES = st.one_of(
    st.floats(min_value=0, max_value=1e6),
    st.floats(min_value=0, allow_infinity=False),
    st.floats(min_value=0, max_value=1e-3),
    st.integers(0, 10 ** 9).map(lambda n: n / 8),
    st.integers(0, 10 ** 9).map(lambda n: n / 100),
    st.integers(0, 10 ** 9).map(lambda n: n / 1000),
    st.floats(min_value=FAST_LIMIT / 1.001, max_value=FAST_LIMIT * 1.001),
    st.floats(min_value=FAST_LIMIT * 1024 / 1.001, max_value=FAST_LIMIT * 1024 * 1.001),
)
FREE_SPACE_UNITS = st.sampled_from(["", "M", "m", "G", "g", "K", "k"])


def free_space_field(value, unit):
    """A field that float() reads back as `value`, with its unit, and the MB value it stands for."""
    text = repr(value)
    if "e" in text:
        text = format(Decimal(value), "f")
    if unit in ("G", "g"):
        return text + unit, value * 1024
    if unit in ("K", "k"):
        return text + unit, value / 1024
    return text + unit, value


@pytest.fixture(scope="module")
def free_space_site(tmp_path_factory):
    return tmp_path_factory.mktemp("free-space") / "site"


@settings(max_examples=250, deadline=None)
@given(v1=FREE_SPACE_VALUES, u1=FREE_SPACE_UNITS, v2=FREE_SPACE_VALUES, u2=FREE_SPACE_UNITS,
       boot=st.sampled_from(["part1", "part2"]))
@example(v1=0.125, u1="", v2=0.375, u2="", boot="part1")
@example(v1=2.675, u1="", v2=0.25, u2="", boot="part1")
@example(v1=0.05, u1="", v2=0.15, u2="", boot="part2")
@example(v1=1003.25, u1="", v2=0.75, u2="", boot="part2")
@example(v1=0.0, u1="", v2=5e-324, u2="", boot="part1")
@example(v1=FAST_LIMIT, u1="", v2=math.nextafter(FAST_LIMIT, 0), u2="", boot="part1")
@example(v1=math.nextafter(FAST_LIMIT, math.inf), u1="", v2=1e16 + 2, u2="", boot="part1")
@example(v1=1.7976931348623157e308, u1="G", v2=1.7976931348623157e308, u2="", boot="part1")
@example(v1=1e300, u1="K", v2=97.45, u2="G", boot="part2")
def test_free_space_texts_match_format(free_space_site, v1, u1, v2, u2, boot):
    (field1, mb1), (field2, mb2) = free_space_field(v1, u1), free_space_field(v2, u2)
    shutil.rmtree(free_space_site, ignore_errors=True)
    free_space_site.mkdir()
    (free_space_site / "ap-fmt-01.log").write_text("\n".join([
        "<run hostname='ap-fmt-01' ip='10.40.8.1' user='netops' transport='ssh'>",
        "ap-fmt-01#show boot",
        "BOOT path-list:      " + boot,
        "ap-fmt-01#df -h",
        "Filesystem                Size      Used Available Use% Mounted on",
        f"/dev/ubivol/part1       207.6M    103.4M  {field1}  54% /part1",
        f"/dev/ubivol/part2       207.6M    103.4M  {field2}  46% /part2",
    ] + FMT_TAIL), encoding="utf-8")
    with contextlib.redirect_stdout(None):
        (record,), path = Quarnel.analyze_logs(str(free_space_site))
    # the integrity failure puts the AP in a recovery list, whatever its space
    one1, one2 = format(mb1, ".1f"), format(mb2, ".1f")
    active = f"Active: {boot} | part1 free: {one1} MB | part2 free: {one2} MB"
    special = (f"AP is booting from part2. Part1 has sufficient free space ({one1} MB) "
               "for image installation. Low free space detected only in part2.")
    assert record["partition_note"] in ((active,) if boot == "part1" else (active, special))
    # a low target partition is described with its space in the model text
    for part, words in re.findall(r"memory in (part[12]) \[([^\]]*) MB\]", record["ap_model"]):
        assert words == (one1 if part == "part1" else one2)
    if special in record["ap_model"]:
        assert record["partition_note"] == special
    cells = format(mb1, ".2f").ljust(22) + format(mb2, ".2f").ljust(22)
    row = next(line for line in read_summary(path).splitlines() if line.startswith("ap-fmt-01 "))
    assert row[8 * 22:].startswith(cells)


# --- write errors ----------------------------------------------------------------

def test_missing_log_dir_with_enable_entries(workdir, capsys):
    with pytest.raises(FileNotFoundError):
        Quarnel.analyze_logs("gone", [GATE])
    out = capsys.readouterr().out
    assert out.endswith("DEBUG: Files in directory (recursive):\n")
    assert not Path("gone").exists()


def test_summary_path_taken_by_a_directory(workdir, capsys):
    copy_site("healthy_ap")
    Path("healthy_ap/Status_check_results_healthy_ap.log").mkdir()
    with pytest.raises(IsADirectoryError):
        Quarnel.analyze_logs("healthy_ap")
    out = capsys.readouterr().out
    assert out.endswith("[PARSER] RESULT: AP NOT MARKED VULNERABLE\n")


@pytest.fixture
def file_size_limit():
    """Lower the process's file size limit around one call; writes past it fail
    with EFBIG.  The limit is back before the test ends, so pytest's own output
    (which may go to a file) is never cut by it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    @contextlib.contextmanager
    def lowered(limit):
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))

    try:
        yield lowered
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, old_handler)


def test_write_error_keeps_earlier_content(workdir, capsys, file_size_limit):
    copy_site("healthy_ap")
    _, path = Quarnel.analyze_logs("healthy_ap")
    first = Path(path).read_bytes()
    capsys.readouterr()
    with file_size_limit(len(first) + 300), pytest.raises(OSError) as excinfo:
        Quarnel.analyze_logs("healthy_ap")
    assert excinfo.value.errno == errno.EFBIG
    out = capsys.readouterr().out
    assert out.endswith("[PARSER] RESULT: AP NOT MARKED VULNERABLE\n")
    now = Path(path).read_bytes()
    assert now.startswith(first)
    assert len(first) < len(now) <= len(first) + 300
    assert now[len(first):].startswith(b"\n=====")


def test_read_only_summary_file(shared_workdir, capsys, unprivileged, open_up):
    copy_site("healthy_ap")
    open_up("healthy_ap")
    _, path = Quarnel.analyze_logs("healthy_ap")
    first = Path(path).read_bytes()
    capsys.readouterr()
    os.chmod(path, 0o444)
    os.chmod("healthy_ap", 0o555)
    got = unprivileged(lambda: Quarnel.analyze_logs("healthy_ap"))
    assert got["error"] == "PermissionError", got
    assert Path(path).read_bytes() == first
    assert got["trace"].endswith("[PARSER] RESULT: AP NOT MARKED VULNERABLE\n")


class Unprintable:
    """A caller's model value whose text cannot be made."""

    def __str__(self):
        raise KeyError("no text")


def test_caller_value_without_text_fails_at_its_table_row(workdir, capsys):
    # The model's text is first needed by the status table: the report is
    # written up to that row, then the caller's own error ends the call.
    copy_site("healthy_ap")
    with pytest.raises(KeyError, match="no text"):
        Quarnel.analyze_logs("healthy_ap", [{"name": "ap-x", "model": Unprintable()}])
    text = Path("healthy_ap/Status_check_results_healthy_ap.log").read_text(encoding="utf-8")
    assert text.rstrip("\n").splitlines()[-1].startswith("ap-lib-02 ")
    assert "ap-x" not in text


def test_caller_value_without_text_after_the_open_error(workdir, capsys):
    # With no log directory the summary file cannot even be opened: that error comes first.
    with pytest.raises(FileNotFoundError):
        Quarnel.analyze_logs("missing", [{"model": Unprintable()}])


def test_unwritable_item_keeps_its_section_title(workdir, capsys):
    copy_site("healthy_ap")
    with pytest.raises(UnicodeEncodeError) as err:
        Quarnel.analyze_logs("healthy_ap", [{"ip": "a\udcffb"}])
    assert err.value.object == "  - UNKNOWN (UNKNOWN) [a\udcffb]\n"
    assert err.value.start == 24
    text = Path("healthy_ap/Status_check_results_healthy_ap.log").read_text(encoding="utf-8")
    assert text.endswith("=========== RECOVERY SUMMARY ===========\n\nFailed to enter enable mode\n")
