"""The run's files for other programs: --csv (the status table, for
spreadsheets) and --metrics (for a node exporter's textfile collector).

Both are read back with the tools their readers use: Python's csv module,
and for the metrics Debian's promtool and the prometheus-client parser.
What they hold is compared with the run's own --json document.
"""

import csv
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from captures import capture
from command import (QUARNEL, command_installed, finish_with_the_lock_taken, held_run, release,  # noqa: F401
                     skip_module_without_command)
from promtool import check_metrics, promtool  # noqa: F401 (a fixture)

skip_module_without_command()

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "site"
ENTRY = "ap-annex-07,(zr4ma),10.20.30.77"
HANG = 120

HEADER = ["AP Name", "Model", "Primary Image", "Primary Buggy", "Backup Image", "Backup Buggy", "Boot Partition",
          "Image Integrity Failed", "Part1 Free MB", "Part2 Free MB", "Low Memory", "IP", "Verdict", "Recovery",
          "Failures", "Unverified", "Log File"]
NUMBER_COLUMNS = {HEADER.index("Part1 Free MB"), HEADER.index("Part2 Free MB")}
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
PLAIN_NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?")
PROCEDURE_KEYS = ["image_partition_swap", "devshell", "simple_archive_download", "image_integrity_failed",
                  "low_flash_cleanup", "enable_mode_failed"]
RECOVERY_TEXTS = ["Recover with image partition swap", "Recover with devshell",
                  "Safe state but AP has buggy image in the backup partition",
                  "Image integrity check has failed for these APs", "Partition is safe but the flash storage is low",
                  "Failed to enter enable mode. This may be caused by high storage utilization on the active boot "
                  "partition or a missing 'secret' parameter. Please ensure the 'secret' parameter is provided and "
                  "retry."]


def quarnel(*args, **kw):
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([QUARNEL, *map(os.fsencode, args)], capture_output=True, timeout=HANG, **kw)


def as_utf8(text):
    """A file system's text as a UTF-8 file gets it: each undecodable byte
    (the interpreter's surrogate escape) a U+FFFD."""
    return re.sub("[\udc80-\udcff]", "\ufffd", text)


def read_csv(path):
    raw = path.read_bytes()
    assert raw.endswith(b"\r\n")
    with open(path, newline="", encoding="utf-8") as f:  # invalid UTF-8 would raise here
        return list(csv.reader(f, strict=True))


def expected_row(ap):
    """The CSV row of one AP of the --json document, before neutralisation."""
    def cell(v):
        return "" if v is None else str(v)

    facts = ap.get("facts")
    verdict = "EXPOSED" if ap["recovery"] else "UNVERIFIED" if ap["unverified"] else "OK"
    tail = [ap["ap_ip"], verdict, ap["recovery"] or "", " ".join(ap["failures"]), " ".join(ap["unverified"]),
            ap["file"] or ""]
    if facts is None:  # an enable-mode entry: no log, no facts
        return [ap["ap_name"], ap["ap_model"], "", "", "", "", "Unknown", "", "", "", ""] + tail
    value = {k: f["value"] for k, f in facts.items()}
    primary, backup = value["primary_version_check"], value["backup_version_check"]
    part1, part2 = value["part1_mem_available_mb"], value["part2_mem_available_mb"]
    return [ap["ap_name"], ap["ap_model"], cell(primary[0]), cell(primary[1]), cell(backup[0]), cell(backup[1]),
            cell(value["current_boot_partition"][0]), cell(value["image_integrity_failed"]),
            cell(part1[0]), cell(part2[0]), cell(part2[1])] + tail


def assert_rows_are_the_json_aps(rows, doc):
    assert rows[0] == HEADER
    assert len(rows) == len(doc["aps"]) + 1
    for row, ap in zip(rows[1:], doc["aps"]):
        want = [as_utf8(c) for c in expected_row(ap)]
        for i, (got, cell) in enumerate(zip(row, want)):
            if i in NUMBER_COLUMNS and cell:
                assert float(got) == float(cell), (HEADER[i], row)
            elif cell.startswith(FORMULA_STARTS):
                assert got == "'" + cell, (HEADER[i], row)
            else:
                assert got == cell, (HEADER[i], row)
        assert len(row) == len(HEADER)


def assert_no_formula(rows):
    for row in rows:
        for i, cell in enumerate(row):
            if cell.startswith(FORMULA_STARTS):
                assert i in NUMBER_COLUMNS and PLAIN_NUMBER.fullmatch(cell), (HEADER[i], row)


# ---------------------------------------------------------------------------
# --csv
# ---------------------------------------------------------------------------

def test_the_csv_holds_the_json_document_s_aps(tmp_path):
    site = tmp_path / "site"
    shutil.copytree(EXAMPLE, site)
    r = quarnel("--quiet", "--json", tmp_path / "run.json", "--csv", tmp_path / "run.csv",
                "--enable-failed", ENTRY, site)
    assert r.returncode == 1, r.stderr
    doc = json.loads((tmp_path / "run.json").read_text())
    rows = read_csv(tmp_path / "run.csv")
    assert_rows_are_the_json_aps(rows, doc)
    verdicts = {row[0]: row[12] for row in rows[1:]}
    assert verdicts["ap-annex-07"] == "EXPOSED" and "OK" in verdicts.values()


def test_a_large_site_s_table_is_the_same_for_any_number_of_jobs(tmp_path):
    # Enough APs for the rows to be made in parts on several threads.
    site = tmp_path / "site"
    site.mkdir()
    for i in range(1100):
        (site / f"ap-{i:04}.log").write_text(capture(host=f"ap-{i:04}", ip=f"10.1.{i // 250}.{i % 250}",
                                                      part2=f"{i % 97}.5M", tail=i % 7 != 0))
    tables = {}
    for jobs in ("1", "4"):
        r = quarnel("--quiet", "-j", jobs, "--json", tmp_path / "run.json", "--csv", tmp_path / f"{jobs}.csv", site)
        assert r.returncode == 1, r.stderr
        tables[jobs] = (tmp_path / f"{jobs}.csv").read_bytes()
    assert tables["1"] == tables["4"]
    assert_rows_are_the_json_aps(read_csv(tmp_path / "4.csv"), json.loads((tmp_path / "run.json").read_text()))


# Host names anyone on the network can give an AP, and file names anyone
# with the collector's share can give a log.
HOSTILE_HOSTS = ['=HYPERLINK("http://x.example/","open me")', "+1+2", "-3", "@SUM(A1:A9)", "\tx", "a,b\"c\"",
                 "ctl\x01\x1b[31mred", "Zürich 站点"]
HOSTILE_FILES = ["=cmd|' -C calc'!A0.log", "two\nlines.log", "cr\rhere.log", "-5.log", "quote\",comma.log"]


def test_hostile_names_are_kept_and_never_run_as_formulas(tmp_path):
    site = tmp_path / "=site"  # given as it is, so every log's path begins with "="
    site.mkdir()
    for i, host in enumerate(HOSTILE_HOSTS):
        (site / f"ap-{i}.log").write_text(capture(host=host, ip=f"10.0.0.{i}", part2="12.0M" if i % 2 else "312.4M"))
    for name in HOSTILE_FILES:  # no run header: the AP is named after its file
        (site / name).write_text(capture(host=None))
    odd = site / os.fsdecode(b"=odd-\xff-dir")  # a directory no UTF-8 file can name as it is
    odd.mkdir()
    (odd / "ap-odd.log").write_text(capture(host="ap-odd"))
    r = quarnel("--quiet", "--json", "run.json", "--csv", "run.csv", "--enable-failed", "@entry,=1+1,-10.0.0.9",
                "=site", cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    doc = json.loads((tmp_path / "run.json").read_text())
    rows = read_csv(tmp_path / "run.csv")
    assert_rows_are_the_json_aps(rows, doc)
    assert_no_formula(rows)
    assert rows[-1][:2] == ["'@entry", "'=1+1"] and all(row[-1].startswith("'=site/") for row in rows[1:-1])
    names = {row[0] for row in rows[1:]}
    assert {"'=HYPERLINK(\"http://x.example/\",\"open me\")", "'-3", "'\tx", "a,b\"c\"", "Zürich 站点"} <= names
    assert any("\ufffd" in row[-1] for row in rows[1:])


# ---------------------------------------------------------------------------
# --metrics
# ---------------------------------------------------------------------------

SITE_NAMES = {
    "plain": "site-a",
    "quotes-and-backslashes": 'we"ird\\name\\',
    "a-forged-series": 'x"} 1\nquarnel_aps{site="y',
    "control-characters": "cr\rtab\tesc\x1b\x7f",
    "not-utf8": os.fsdecode(b"caf\xe9-\xff"),
    "unicode": "Zürich 站点",
}


@pytest.mark.parametrize("name", SITE_NAMES.values(), ids=SITE_NAMES.keys())
def test_the_metrics_pass_promtool_and_give_the_run_s_counts(tmp_path, promtool, name):  # noqa: F811
    site = tmp_path / name
    shutil.copytree(EXAMPLE, site)
    (site / "ap-gap.log").write_text(capture(host="ap-gap", tail=False))  # unverified
    metrics = tmp_path / "site.prom"
    before = time.time()
    r = quarnel("--quiet", "--json", tmp_path / "run.json", "--metrics", metrics, "--enable-failed", ENTRY, site)
    after = time.time()
    assert r.returncode == 1, r.stderr
    text = metrics.read_bytes().decode("utf-8")
    assert check_metrics(promtool, text.encode()) == (0, "")
    doc = json.loads((tmp_path / "run.json").read_text())
    got = {}
    for family in text_string_to_metric_families(text):
        assert family.type == "gauge" and family.documentation
        for s in family.samples:
            labels = dict(s.labels)
            assert labels.pop("site") == as_utf8(name)
            got[(s.name, labels.get("procedure"))] = s.value
    per_procedure = [sum(rec["recovery"] == t for rec in doc["records"]) for t in RECOVERY_TEXTS]
    assert got.pop(("quarnel_aps", None)) == len(doc["aps"])
    assert got.pop(("quarnel_unverified_aps", None)) == sum(bool(ap["unverified"]) for ap in doc["aps"]) == 1
    assert {key: got.pop(("quarnel_exposed_aps", key)) for key in PROCEDURE_KEYS} == dict(
        zip(PROCEDURE_KEYS, per_procedure))
    assert got.pop(("quarnel_last_run_exit_status", None)) == r.returncode
    assert before - 0.002 <= got.pop(("quarnel_last_run_timestamp_seconds", None)) <= after
    assert 0 < got.pop(("quarnel_last_run_duration_seconds", None)) < after - before
    assert got == {}


# ---------------------------------------------------------------------------
# The files and the exit status
# ---------------------------------------------------------------------------

def _site(root, logs=1):
    site = root / "site"
    site.mkdir()
    for i in range(logs):
        (site / f"ap-{i}.log").write_text(capture(host=f"ap-{i}", part2="12.0M"))
    return site


@pytest.mark.parametrize("option", ["--csv", "--metrics"])
@pytest.mark.parametrize("target, words", [
    ("missing/out", "cannot be written (No such file or directory); nothing was run"),
    (".", "cannot be written (Is a directory); nothing was run"),
    ("-", None),
    ("", None),
])
def test_a_file_that_cannot_be_written_stops_the_run_before_it_starts(tmp_path, option, target, words):
    site = _site(tmp_path)
    path = tmp_path / target if target not in ("-", "") else target
    r = quarnel("--quiet", "--json", tmp_path / "run.json", option, path, site)
    assert r.returncode == 2
    line = f"{option} {path}: {words}" if words else f"{option} needs a file name"
    assert r.stderr.decode() == f"quarnel: {line}\n"
    assert sorted(p.name for p in site.iterdir()) == ["ap-0.log"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["site"]


@pytest.mark.parametrize("failing", ["--csv", "--metrics"])
def test_a_file_that_fails_at_the_end_is_status_6_and_the_others_are_written(tmp_path, failing):
    # The target becomes a directory while the run is under way: the rename
    # at its end fails, after the summary file is written.
    site = _site(tmp_path, logs=60)
    csv_path, metrics = tmp_path / "run.csv", tmp_path / "run.prom"
    proc, read_end = held_run("--csv", csv_path, "--metrics", metrics, site, stderr=subprocess.PIPE)
    target = csv_path if failing == "--csv" else metrics
    (target / "held").mkdir(parents=True)
    reader = release(read_end)
    _, err = proc.communicate(timeout=HANG)
    reader.join(timeout=HANG)
    assert proc.returncode == 6
    assert err.decode() == f"quarnel: {failing} {target}: cannot be written (Is a directory); the report was written\n"
    assert (site / "Status_check_results_site.log").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.csv", "run.prom", "site"]  # no temporary file left
    if failing == "--csv":
        # Written last, the metrics carry the status the failed table left.
        assert 'quarnel_last_run_exit_status{site="site"} 6\n' in metrics.read_text()
    else:
        assert len(read_csv(csv_path)) == 61


def test_a_run_that_could_not_be_recorded_stays_5_when_a_file_fails_too(tmp_path):
    site = _site(tmp_path, logs=60)
    db, csv_path, metrics = tmp_path / "runs.db", tmp_path / "run.csv", tmp_path / "run.prom"
    proc, read_end = held_run("--db-wait", "0", "--db", db, "--csv", csv_path, "--metrics", metrics, site,
                              stderr=subprocess.PIPE)
    (csv_path / "held").mkdir(parents=True)
    err = finish_with_the_lock_taken(proc, read_end, db).decode()
    assert proc.returncode == 5
    assert "could not be recorded" in err and f"--csv {csv_path}: cannot be written (Is a directory)" in err
    assert len(err.splitlines()) == 2
    assert 'quarnel_last_run_exit_status{site="site"} 5\n' in metrics.read_text()
