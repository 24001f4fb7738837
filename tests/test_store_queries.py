"""What the run store answers: runs, changes, history and report, and the
rows a run leaves, on every engine of tests/store_engines.py.

Each test records sites with the installed command into the fresh store of
the ``store_engine`` fixture and reads back through the command's own
queries, or with the engine's own client, checking a record against what
the run itself reported in its --json document.
"""

import datetime
import json
import os
import socket

import pytest

from command import skip_module_without_command  # noqa: F401  (an autouse fixture)
from store_engines import AP_FILE, evidence_of
from test_store import (ARCHIVE, BUGGY_BACKUP, CRITICAL, CUT_SHORT, DEVSHELL, FIRST, HEALTHY, LOW, LOW_FLASH, SECOND,
                        capture, query, quarnel, record, summary_of, write_site)

skip_module_without_command()


@pytest.fixture
def recorded(tmp_path, store_engine):
    """A site recorded twice, one log of each kind of change in between."""
    site = write_site(tmp_path / "site-a", FIRST)
    db = store_engine.db
    first = record(db, site, "--json", tmp_path / "first.json")
    assert first.returncode == 1, first.stderr
    (site / "ap-gone.log").unlink()
    write_site(site, SECOND)
    second = record(db, site, "--json", tmp_path / "second.json")
    assert second.returncode == 1, second.stderr
    return site, store_engine, [json.loads((tmp_path / n).read_text()) for n in ("first.json", "second.json")]


# ---------------------------------------------------------------------------
# changes, runs, history, report
# ---------------------------------------------------------------------------

def test_changes_name_what_changed_between_the_last_two_runs(recorded):
    site, engine, _ = recorded
    status, doc = query("changes", "--db", engine.db, site, "--json")
    assert status == 1
    names = {k: [c["name"] for c in doc[k]] for k in doc["counts"]}
    assert names == {
        "newly_exposed": ["ap-turns"],
        "no_longer_exposed": ["ap-fixed"],
        "moved": ["ap-moves"],
        "newly_unverified": ["ap-new"],
        "appeared": ["ap-new"],
        "disappeared": ["ap-gone"],
    }
    assert doc["counts"] == {k: len(v) for k, v in names.items()}
    assert (doc["from"]["run"], doc["to"]["run"]) == (1, 2)
    assert doc["site"] == site.name
    moved = doc["moved"][0]
    assert (moved["before"]["procedure"], moved["after"]["procedure"]) == (LOW_FLASH, ARCHIVE)
    assert doc["newly_exposed"][0]["after"]["failures"] == ["LOW_MEMORY_CRITICAL"]
    assert doc["disappeared"][0]["after"] is None


def test_changes_between_named_runs_and_after_a_run_with_no_news(recorded):
    site, engine, _ = recorded
    db = engine.db
    assert record(db, site).returncode == 1
    status, doc = query("changes", "--db", db, "--json")  # the latest run's site
    assert status == 0 and set(doc["counts"].values()) == {0}
    assert (doc["from"]["run"], doc["to"]["run"]) == (2, 3)
    status, doc = query("changes", "--db", db, site, "--from", 1, "--to", 3, "--json")
    assert status == 1 and doc["counts"]["newly_exposed"] == 1
    status, doc = query("changes", "--db", db, "--from", 2, "--json")
    assert status == 0 and doc["to"]["run"] == 3


def test_one_site_collected_from_two_directories_is_one_site(recorded, tmp_path):
    """The site is its name (--site, or the directory's own name), whatever
    directory or host it was collected from."""
    site, engine, _ = recorded
    elsewhere = write_site(tmp_path / "copy" / "collected", {"ap-turns": HEALTHY, "ap-new": HEALTHY})
    assert record(engine.db, elsewhere, "--site", site.name).returncode == 0
    status, doc = query("changes", "--db", engine.db, "--site", site.name, "--json")
    assert (doc["from"]["run"], doc["to"]["run"]) == (2, 3)
    assert [c["name"] for c in doc["no_longer_exposed"]] == ["ap-turns"]
    _, runs = query("runs", "--db", engine.db, site, "--json")
    assert [(r["site"], r["site_dir"], r["host"]) for r in runs] == \
        [(site.name, str(site), socket.gethostname())] * 2 + [(site.name, str(elsewhere), socket.gethostname())]
    # A query names the site by LOG_DIR's own name, unless --site is given.
    r = quarnel("runs", "--db", engine.db, elsewhere)
    assert r.returncode == 2 and r.stderr.endswith(": no run of collected is recorded\n")


@pytest.mark.parametrize("ap, verdicts", [
    ("ap-turns", [("ok", None), ("exposed", DEVSHELL)]),
    ("ap-fixed", [("exposed", DEVSHELL), ("ok", None)]),
    ("ap-gone", [("exposed", ARCHIVE), ("absent", None)]),
    ("ap-new", [("absent", None), ("unverified", None)]),
])
def test_history_follows_one_ap_over_every_run(recorded, ap, verdicts):
    site, engine, _ = recorded
    status, doc = query("history", "--db", engine.db, ap, "--json")
    assert status == 0
    assert [(r["verdict"], r.get("procedure")) for r in doc["runs"]] == verdicts
    assert [r["run"] for r in doc["runs"]] == [1, 2]
    for r in doc["runs"]:
        if r["verdict"] != "absent":
            assert r["file"] == str(site / f"{ap}.log")
    if ap == "ap-turns":
        assert [r["facts"]["part2_mem_available_mb"] for r in doc["runs"]] == [312.4, 12.0]


def test_history_as_text_is_a_table_in_columns(recorded):
    _, engine, _ = recorded
    r = quarnel("history", "--db", engine.db, "ap-gone")
    assert r.returncode == 0, r.stderr
    name, header, *rows = r.stdout.splitlines()
    assert name == "ap-gone" and len(rows) == 2
    # Every column starts where its header does, in every row.
    starts = [header.index(h) for h in ("started (UTC)", "verdict", "procedure", "boot", "images", "site")]
    for row in rows:
        assert all(row[at - 2:at] == "  " and row[at] != " " for at in starts), (header, row)
    assert rows[0].split()[:3] == ["1", rows[0].split()[1], "exposed"]
    assert rows[1].split()[2] == "absent"


def test_runs_lists_every_run_with_its_counts(recorded, tmp_path):
    site, engine, reports = recorded
    db = engine.db
    other = write_site(tmp_path / "site-b", {"ap-b1": HEALTHY})
    assert record(db, other).returncode == 0
    _, all_runs = query("runs", "--db", db, "--json")
    assert [(r["run"], r["site"], r["exit_status"]) for r in all_runs] == \
        [(1, "site-a", 1), (2, "site-a", 1), (3, "site-b", 0)]
    _, of_a = query("runs", "--db", db, site, "--json")
    assert [r["run"] for r in of_a] == [1, 2]
    assert query("runs", "--db", db, "--site", "site-a", "--json")[1] == of_a
    for r, report in zip(of_a, reports):
        assert sum(r["procedures"].values()) == len(report["records"])
        assert r["procedures"]["devshell"] == sum(x["recovery"] == "Recover with devshell" for x in report["records"])
    text = quarnel("runs", "--db", db)
    assert text.returncode == 0 and len(text.stdout.splitlines()) == 4


def test_report_shows_a_recorded_run_with_its_evidence(recorded, tmp_path):
    site, engine, _ = recorded
    page = tmp_path / "page.html"
    r = quarnel("report", "--db", engine.db, site, "--run", 1, "--html", page)
    assert r.returncode == 0, r.stderr
    html = page.read_text()
    # ap-gone was in the first run only, with its evidence lines.
    assert "ap-gone" in html and "17.9.4.100" in html


# ---------------------------------------------------------------------------
# What a run leaves in the store
# ---------------------------------------------------------------------------

RUN_COLUMNS = ("id", "site", "site_dir", "exit_status", "summary_file", "banner_local", "options", "exposed",
               "n_devshell")
AP_COLUMNS = ("row", "name", "ip", "model", "recovery", "failures", "unverified", "part2_free_mb", "boot_partition",
              "file", "file_size", "file_mtime")


def test_the_record_holds_what_the_run_reported(recorded):
    site, engine, reports = recorded
    runs = [dict(zip(RUN_COLUMNS, r)) for r in engine.rows(f"SELECT {', '.join(RUN_COLUMNS)} FROM run ORDER BY id")]
    assert len(runs) == 2
    for run, report in zip(runs, reports):
        assert (run["site"], run["site_dir"], run["exit_status"]) == (site.name, str(site), 1)
        assert run["summary_file"] == report["summary_file"]
        assert f"Tessaly Run: {run['banner_local']}\n" in summary_of(site).read_text()
        assert "--quiet" in json.loads(run["options"])
        rows = [dict(zip(AP_COLUMNS, r)) for r in engine.rows(
            "SELECT ap.row, ap.name, ap.ip, ap.model, procedure.recovery, ap.failures, ap.unverified,"
            f" ap.part2_free_mb, ap.boot_partition, {AP_FILE}, ap.file_size, ap.file_mtime"
            " FROM ap JOIN run ON run.id = ap.run_id LEFT JOIN procedure ON procedure.id = ap.procedure_id"
            f" WHERE run_id = {run['id']} ORDER BY row")]
        assert [(r["name"], r["ip"], r["model"], r["recovery"], r["failures"].split(",") if r["failures"] else [],
                 r["unverified"].split(",") if r["unverified"] else []) for r in rows] == \
            [(a["ap_name"], a["ap_ip"], a["ap_model"], a["recovery"], a["failures"], a["unverified"])
             for a in report["aps"]]
        assert run["exposed"] == sum(a["recovery"] is not None for a in report["aps"])
        assert run["n_devshell"] == sum(a["recovery"] == "Recover with devshell" for a in report["aps"])
        facts = report["aps"][0]["facts"]
        assert rows[0]["part2_free_mb"] == facts["part2_mem_available_mb"]["value"][0]
        assert rows[0]["boot_partition"] == facts["current_boot_partition"]["value"][0]
        # Every AP's evidence, in its row's place, its host line first.
        evidence = evidence_of(engine, run["id"])
        assert len(evidence) == len(rows)
        assert all(r["name"] in e[0][1] for r, e in zip(rows, evidence))
    # The second run's logs are still as they were read.
    for r in rows:
        st = os.stat(r["file"])
        secs, ns = divmod(st.st_mtime_ns, 10**9)
        stamp = datetime.datetime.fromtimestamp(secs, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
        assert (r["file_size"], r["file_mtime"]) == (st.st_size, f"{stamp}.{ns:09d}Z")


def test_enable_mode_entries_are_recorded_after_the_logs(tmp_path, store_engine):
    site = write_site(tmp_path / "site", {"ap-b": CRITICAL, "ap-a": HEALTHY})
    entries = tmp_path / "entries.json"
    entries.write_text(json.dumps([{"name": "ap-c", "model": "(zr4ma)", "ip": "10.9.9.1"},
                                   {"name": "ap-a", "model": "(zr4ma)", "ip": "10.9.9.2"}]))
    assert record(store_engine.db, site, "--enable-failed-file", entries).returncode == 1
    assert store_engine.rows("SELECT aps, exposed, n_devshell, n_enable_mode_failed FROM run") == [(4, 3, 1, 2)]
    rows = store_engine.rows("SELECT row, name, ip, procedure_id, failures, file IS NULL, part2_free_mb IS NULL"
                             " FROM ap ORDER BY row")
    rows = [(r[0], r[1], r[2], r[3], r[4], bool(r[5]), bool(r[6])) for r in rows]
    # The logs first, in the walk's order; then the entries, in theirs, with no facts.
    assert [r[0] for r in rows] == [1, 2, 3, 4]
    assert sorted(r[1:] for r in rows[:2]) == [("ap-a", "10.20.30.10", None, "", False, False),
                                               ("ap-b", "10.20.30.11", 2, "LOW_MEMORY_CRITICAL", False, False)]
    assert [r[1:] for r in rows[2:]] == [("ap-c", "10.9.9.1", 6, "", True, True), ("ap-a", "10.9.9.2", 6, "", True, True)]
    assert [e is None for e in evidence_of(store_engine, 1)] == [False, False, True, True]


# ---------------------------------------------------------------------------
# Queries that cannot be answered
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, words", [
    (["changes", "--from", "7"], "no run 7 is recorded"),
    (["history", "ap-never"], "no AP named ap-never is recorded"),
    (["changes", "{other}"], "no run of elsewhere is recorded"),
    (["runs", "{other}"], "no run of elsewhere is recorded"),
    (["runs", "--site", "elsewhere"], "no run of elsewhere is recorded"),
])
def test_queries_the_store_cannot_answer(recorded, tmp_path, args, words):
    _, engine, _ = recorded
    other = str(tmp_path / "elsewhere")
    r = quarnel(args[0], "--db", engine.db, *[a.format(other=other) for a in args[1:]])
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"quarnel: --db {engine.shown}: {words}\n"


def test_changes_with_one_run(tmp_path, store_engine):
    site = write_site(tmp_path / "site", {"ap-1": HEALTHY})
    assert record(store_engine.db, site).returncode == 0
    r = quarnel("changes", "--db", store_engine.db, site)
    assert r.returncode == 2 and "only one run of site is recorded" in r.stderr


# ---------------------------------------------------------------------------
# Rows made while the logs are read
# ---------------------------------------------------------------------------

# The run keeps each fact's deciding line as the log streams past in pieces;
# `quarnel explain` reads the whole log.  Both must show the same lines, for
# a line cut by the end of the first piece, and for one too long to show
# whole whose cut lies in the next piece.
@pytest.mark.parametrize("cut", ["marker", "char", "break", "long"])
@pytest.mark.parametrize("line", [0, 1, 2, 4, 7, 9])
def test_the_stored_evidence_is_explain_s_across_piece_cuts(tmp_path, store_engine, line, cut):
    from test_differential import CUT_EVIDENCE, CUT_TAIL, PIECE, cut_log, filler

    site = tmp_path / "site"
    site.mkdir()
    if cut == "long":
        # All of the line but its last byte comes before the cut, and its
        # 200 shown characters (most of them two bytes) end well after it:
        # a fact read before its line has ended.
        head = b"\n".join([b"<run started='x'>"] + CUT_EVIDENCE[:line]) + b"\n"
        at = PIECE - len(CUT_EVIDENCE[line]) + 1
        long_line = CUT_EVIDENCE[line] + "é".encode() * 300
        log = head + filler(at - len(head), b"\n") + b"\n".join([long_line] + CUT_EVIDENCE[line + 1:] + CUT_TAIL) + b"\n"
    else:
        log = cut_log(line, cut, b"\n")
    (site / "ap-cut.log").write_bytes(log)
    assert quarnel("--quiet", "--db", store_engine.db, site).returncode in (0, 1, 4)
    (evidence,) = evidence_of(store_engine, 1)
    explained = json.loads(quarnel("explain", "--json", site / "ap-cut.log").stdout)[0]["facts"]
    texts = {e[0]: e[1] for e in evidence if e and len(e) == 2}
    assert [e and [e[0], texts[e[0]]] for e in evidence] == \
        [v["line"] and [v["line"], v["text"]] for v in explained.values()]


# Each AP's row is made on whichever thread read its log, into a place kept
# by the log's index while the walk is still listing, and the evidence
# blocks by helper threads while the engine writes the rows (by the engine's
# own thread with one job).  A site of more logs than one block, read by
# many workers, must give the rows and evidence the run on one thread
# gives, each beside its own AP.
def test_rows_made_by_the_workers_are_the_rows_of_a_run_on_one_thread(tmp_path, store_engine):
    kinds = [HEALTHY, CRITICAL, LOW, BUGGY_BACKUP, CUT_SHORT]
    site = tmp_path / "site"
    site.mkdir()
    for i in range(2100):
        name = f"ap-{i:04d}"
        (site / f"{name}.log").write_text(capture(host=name, ip=f"10.{i // 250}.{i % 250}.1", **kinds[i % 5]))
    columns = ("row", "name", "ip", "procedure_id", "failures", "unverified", "part2_free_mb", "file")
    for jobs in (1, 8):
        assert record(store_engine.db, site, "-j", jobs).returncode == 1
    select = ", ".join(f"ap.{c}" for c in columns[:-1]) + ", " + AP_FILE
    one, eight = (store_engine.rows(f"SELECT {select} FROM ap JOIN run ON run.id = ap.run_id"
                                    f" WHERE ap.run_id = {i} ORDER BY ap.row") for i in (1, 2))
    assert one == eight and len(one) == 2100
    assert evidence_of(store_engine, 1) == evidence_of(store_engine, 2)
    assert [b for (b,) in store_engine.rows("SELECT aps FROM evidence WHERE run_id = 2 ORDER BY first_row")] == \
        [1024, 1024, 52]
    at = {c: columns.index(c) for c in columns}
    assert [r[at["row"]] for r in eight] == list(range(1, 2101))
    for r, e in zip(eight, evidence_of(store_engine, 2)):
        name = r[at["name"]]
        i = int(name[3:])
        assert r[at["ip"]] == f"10.{i // 250}.{i % 250}.1"
        assert r[at["file"]] == str(site / f"{name}.log")
        assert name in e[0][1]
