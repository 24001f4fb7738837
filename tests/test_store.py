"""The run store: quarnel --db, and the queries over what it recorded.

Every test runs the installed command on sites written here with
captures.capture, and reads the database back either through the
command's own queries or with Python's sqlite3 module and the sqlite3
shell, so a record is checked against what the run itself reported in its
--json document, never against the store's own code.
"""

import datetime
import errno
import json
import os
import shutil
import signal
import sqlite3
import subprocess

import pytest

from command import (QUARNEL, command_installed, finish_with_the_lock_taken, held_run, release,  # noqa: F401
                     skip_module_without_command)  # (an autouse fixture)
from captures import capture

SQLITE3 = shutil.which("sqlite3")
skip_module_without_command()



# What each AP of the site is, as a capture: the names say the verdict.
HEALTHY = {}
CRITICAL = {"part2": "12.0M"}       # Recover with devshell
LOW = {"part2": "60.0M"}            # Partition safe but low flash
BUGGY_BACKUP = {"backup": "17.9.4.100"}  # Safe state but buggy backup image
CUT_SHORT = {"tail": False}         # unverified

DEVSHELL = "Recover with devshell"
LOW_FLASH = "Partition safe but low flash"
ARCHIVE = "Safe state but buggy backup image"


def write_site(root, aps):
    root.mkdir(parents=True, exist_ok=True)
    for i, (name, kind) in enumerate(sorted(aps.items())):
        (root / f"{name}.log").write_text(capture(host=name, ip=f"10.20.30.{i + 10}", **kind))
    return root


def quarnel(*args, **kw):
    return subprocess.run([QUARNEL, *map(str, args)], capture_output=True, text=True, **kw)


def record(db, site, *extra):
    return quarnel("--quiet", "--db", db, *extra, site)


def query(*args):
    r = quarnel(*args)
    assert r.returncode in (0, 1), r.stderr
    return r.returncode, json.loads(r.stdout)


def summary_of(site):
    return site / f"Status_check_results_{site.name}.log"


def add_filler(site, count=200):
    """Healthy logs enough for a trace that outgrows any output buffer."""
    write_site(site, {f"ap-fill-{i:03d}": HEALTHY for i in range(count)})


def snapshot(db):
    """Every row of every table, to tell that nothing changed."""
    with sqlite3.connect(db) as con:
        tables = [t for (t,) in con.execute("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")]
        return {t: sorted(con.execute(f"SELECT * FROM {t}").fetchall(), key=repr) for t in tables}


FIRST = {"ap-steady": HEALTHY, "ap-turns": HEALTHY, "ap-fixed": CRITICAL, "ap-moves": LOW,
         "ap-gone": BUGGY_BACKUP, "ap-stays-bad": CRITICAL}
SECOND = {"ap-steady": HEALTHY, "ap-turns": CRITICAL, "ap-fixed": HEALTHY, "ap-moves": BUGGY_BACKUP,
          "ap-new": CUT_SHORT, "ap-stays-bad": CRITICAL}


@pytest.fixture
def two_runs(tmp_path):
    """A site recorded twice, one log of each kind of change in between."""
    site = write_site(tmp_path / "site-a", FIRST)
    db = tmp_path / "runs.db"
    first = record(db, site, "--json", tmp_path / "first.json")
    assert first.returncode == 1, first.stderr
    (site / "ap-gone.log").unlink()
    write_site(site, SECOND)
    second = record(db, site, "--json", tmp_path / "second.json")
    assert second.returncode == 1, second.stderr
    return site, db, [json.loads((tmp_path / n).read_text()) for n in ("first.json", "second.json")]


# ---------------------------------------------------------------------------
# What a run leaves in the database
# ---------------------------------------------------------------------------

def test_changes_name_what_changed_between_the_last_two_runs(two_runs):
    site, db, _ = two_runs
    status, doc = query("changes", "--db", db, site, "--json")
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
    assert doc["site"] == str(site)
    moved = doc["moved"][0]
    assert (moved["before"]["procedure"], moved["after"]["procedure"]) == (LOW_FLASH, ARCHIVE)
    assert doc["newly_exposed"][0]["after"]["failures"] == ["LOW_MEMORY_CRITICAL"]
    assert doc["disappeared"][0]["after"] is None


def test_changes_between_named_runs_and_after_a_run_with_no_news(two_runs, tmp_path):
    site, db, _ = two_runs
    assert record(db, site).returncode == 1
    status, doc = query("changes", "--db", db, "--json")  # the latest run's site
    assert status == 0 and set(doc["counts"].values()) == {0}
    assert (doc["from"]["run"], doc["to"]["run"]) == (2, 3)
    status, doc = query("changes", "--db", db, site, "--from", 1, "--to", 3, "--json")
    assert status == 1 and doc["counts"]["newly_exposed"] == 1
    status, doc = query("changes", "--db", db, "--from", 2, "--json")
    assert status == 0 and doc["to"]["run"] == 3


@pytest.mark.parametrize("ap, verdicts", [
    ("ap-turns", [("ok", None), ("exposed", DEVSHELL)]),
    ("ap-fixed", [("exposed", DEVSHELL), ("ok", None)]),
    ("ap-gone", [("exposed", ARCHIVE), ("absent", None)]),
    ("ap-new", [("absent", None), ("unverified", None)]),
])
def test_history_follows_one_ap_over_every_run(two_runs, ap, verdicts):
    site, db, _ = two_runs
    status, doc = query("history", "--db", db, ap, "--json")
    assert status == 0
    assert [(r["verdict"], r.get("procedure")) for r in doc["runs"]] == verdicts
    assert [r["run"] for r in doc["runs"]] == [1, 2]
    for r in doc["runs"]:
        if r["verdict"] != "absent":
            assert r["file"] == str(site / f"{ap}.log")
    if ap == "ap-turns":
        assert [r["facts"]["part2_mem_available_mb"] for r in doc["runs"]] == [312.4, 12.0]


def test_the_record_holds_what_the_run_reported(two_runs):
    site, db, reports = two_runs
    con = sqlite3.connect(db)
    con.row_factory = sqlite3.Row
    runs = con.execute("SELECT * FROM run ORDER BY id").fetchall()
    assert len(runs) == 2
    for run, report in zip(runs, reports):
        assert run["site_dir"] == str(site) and run["exit_status"] == 1
        assert run["summary_file"] == report["summary_file"]
        assert f"Tessaly Run: {run['banner_local']}\n" in summary_of(site).read_text()
        assert "--quiet" in json.loads(run["options"])
        rows = con.execute("SELECT ap.*, procedure.recovery FROM ap LEFT JOIN procedure"
                           " ON procedure.id = ap.procedure_id WHERE run_id = ? ORDER BY row",
                           (run["id"],)).fetchall()
        assert [(r["name"], r["ip"], r["model"], r["recovery"], r["failures"].split(",") if r["failures"] else [],
                 r["unverified"].split(",") if r["unverified"] else []) for r in rows] == \
            [(a["ap_name"], a["ap_ip"], a["ap_model"], a["recovery"], a["failures"], a["unverified"])
             for a in report["aps"]]
        assert run["exposed"] == sum(a["recovery"] is not None for a in report["aps"])
        assert run["n_devshell"] == sum(a["recovery"] == "Recover with devshell" for a in report["aps"])
        facts = report["aps"][0]["facts"]
        assert rows[0]["part2_free_mb"] == facts["part2_mem_available_mb"]["value"][0]
        assert rows[0]["boot_partition"] == facts["current_boot_partition"]["value"][0]
    # The second run's logs are still as they were read.
    for r in con.execute("SELECT file, file_size, file_mtime FROM ap WHERE run_id = 2"):
        st = os.stat(r["file"])
        secs, ns = divmod(st.st_mtime_ns, 10**9)
        stamp = datetime.datetime.fromtimestamp(secs, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
        assert (r["file_size"], r["file_mtime"]) == (st.st_size, f"{stamp}.{ns:09d}Z")


def test_enable_mode_entries_are_recorded_after_the_logs(tmp_path):
    site = write_site(tmp_path / "site", {"ap-b": CRITICAL, "ap-a": HEALTHY})
    entries = tmp_path / "entries.json"
    entries.write_text(json.dumps([{"name": "ap-c", "model": "(zr4ma)", "ip": "10.9.9.1"},
                                   {"name": "ap-a", "model": "(zr4ma)", "ip": "10.9.9.2"}]))
    db = tmp_path / "runs.db"
    assert record(db, site, "--enable-failed-file", entries).returncode == 1
    with sqlite3.connect(db) as con:
        assert con.execute("SELECT aps, exposed, n_devshell, n_enable_mode_failed FROM run").fetchall() == \
            [(4, 3, 1, 2)]
        rows = con.execute("SELECT row, name, ip, procedure_id, failures, file IS NULL, part2_free_mb IS NULL"
                           " FROM ap ORDER BY row").fetchall()
    # The logs first, in the walk's order; then the entries, in theirs, with no facts.
    assert [r[0] for r in rows] == [1, 2, 3, 4]
    assert sorted(r[1:] for r in rows[:2]) == [("ap-a", "10.20.30.10", None, "", 0, 0),
                                               ("ap-b", "10.20.30.11", 2, "LOW_MEMORY_CRITICAL", 0, 0)]
    assert [r[1:] for r in rows[2:]] == [("ap-c", "10.9.9.1", 6, "", 1, 1), ("ap-a", "10.9.9.2", 6, "", 1, 1)]


def test_runs_lists_every_run_with_its_counts(two_runs, tmp_path):
    site, db, reports = two_runs
    other = write_site(tmp_path / "site-b", {"ap-b1": HEALTHY})
    assert record(db, other).returncode == 0
    _, all_runs = query("runs", "--db", db, "--json")
    assert [(r["run"], r["site"], r["exit_status"]) for r in all_runs] == \
        [(1, str(site), 1), (2, str(site), 1), (3, str(other), 0)]
    _, of_a = query("runs", "--db", db, site, "--json")
    assert [r["run"] for r in of_a] == [1, 2]
    for r, report in zip(of_a, reports):
        assert sum(r["procedures"].values()) == len(report["records"])
        assert r["procedures"]["devshell"] == sum(x["recovery"] == "Recover with devshell" for x in report["records"])
    text = quarnel("runs", "--db", db)
    assert text.returncode == 0 and len(text.stdout.splitlines()) == 4


@pytest.mark.skipif(SQLITE3 is None and not os.environ.get("QUARNEL_REQUIRE_COMMAND"),
                    reason="no sqlite3 shell")
def test_the_schema_as_the_sqlite3_shell_reads_it(two_runs):
    _, db, _ = two_runs
    assert SQLITE3, "the sqlite3 shell is needed here (apt-get install sqlite3)"

    def shell(*sql):
        r = subprocess.run([SQLITE3, "-batch", "-bail", str(db), *sql], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        return r.stdout.split()

    assert shell("PRAGMA user_version;", "PRAGMA application_id;", "PRAGMA journal_mode;") == \
        ["2", str(0x51524E4C), "wal"]
    assert sorted(shell("SELECT \"table\" || '.' || \"from\" FROM pragma_foreign_key_list('ap');")) == \
        ["procedure.procedure_id", "run.run_id"]
    # A run's APs by place, and one AP's rows run by run, both by the keys.
    assert shell("SELECT group_concat(name) FROM pragma_index_info('run_by_site');",
                 "SELECT group_concat(name) FROM pragma_index_info('sqlite_autoindex_ap_1');") == \
        ["site_dir,id", "run_id,name,row"]
    # The two shell queries of README.
    assert shell("SELECT id, started_utc, n_devshell FROM run ORDER BY id;")[0].startswith("1|")
    assert shell("SELECT r.id, a.name, p.title FROM ap a JOIN run r ON r.id = a.run_id "
                 "JOIN procedure p ON p.id = a.procedure_id WHERE p.key = 'devshell' AND r.id = 2 "
                 "ORDER BY a.name;") == ["2|ap-stays-bad|Recover", "with", "devshell",
                                         "2|ap-turns|Recover", "with", "devshell"]
    assert shell("PRAGMA integrity_check;", "PRAGMA foreign_key_check;") == ["ok"]


def test_two_sites_recorded_at_once_both_land(tmp_path):
    """Each run is held mid-run, after opening the new database, so both hold
    it open together and commit close to each other."""
    db = tmp_path / "runs.db"
    held = []
    for name in ("north", "south"):
        site = write_site(tmp_path / name, {f"ap-{name}-{i:03d}": CRITICAL for i in range(200)})
        held.append(held_run("-j", "1", "--db", db, site, stderr=subprocess.PIPE, text=True))
    readers = [release(read_end) for _, read_end in held]
    for proc, _ in held:
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 1, err
    for reader in readers:
        reader.join(timeout=60)
    with sqlite3.connect(db) as con:
        assert sorted(con.execute("SELECT site_dir, aps FROM run")) == \
            [(str(tmp_path / "north"), 200), (str(tmp_path / "south"), 200)]


def test_each_recording_copies_the_log_of_the_runs_before_into_the_database(two_runs, tmp_path):
    """No run's end copies the write-ahead log back (README): the next
    recording does, so the database file alone holds every run but the
    latest, and the log never piles up runs."""
    site, db, _ = two_runs

    def runs_in_the_file_alone():
        copy = tmp_path / "copy.db"
        shutil.copy(db, copy)
        with sqlite3.connect(copy) as con:
            ids = [i for (i,) in con.execute("SELECT id FROM run ORDER BY id")]
        con.close()
        copy.unlink()
        return ids

    assert runs_in_the_file_alone() == [1]
    assert record(db, site).returncode == 1
    assert runs_in_the_file_alone() == [1, 2]
    assert [r["run"] for r in query("runs", "--db", db, "--json")[1]] == [1, 2, 3]
    # Each run writes into the log from its start again, once the runs
    # before are copied out of it: the log holds about one run, however
    # many came.
    add_filler(site)
    wal = db.with_name(db.name + "-wal")
    assert record(db, site).returncode == 1
    one_run = wal.stat().st_size
    for _ in range(4):
        assert record(db, site).returncode == 1
    assert wal.stat().st_size < 2 * one_run


# ---------------------------------------------------------------------------
# All or nothing
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGINT])
def test_a_run_ended_midway_leaves_the_earlier_runs_and_no_part_of_itself(two_runs, sig):
    site, db, _ = two_runs
    before = snapshot(db)
    add_filler(site)
    p, read_end = held_run("--db", db, site, stderr=subprocess.DEVNULL)
    p.send_signal(sig)
    release(read_end)
    # SIGKILL ends it at once; the command stops by itself on the other two,
    # before the report, and says so in its exit status.
    assert p.wait(timeout=30) == {signal.SIGKILL: -signal.SIGKILL, signal.SIGTERM: 143, signal.SIGINT: 130}[sig]
    assert snapshot(db) == before
    with sqlite3.connect(db) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert record(db, site).returncode == 1
    assert [r["run"] for r in query("runs", "--db", db, "--json")[1]] == [1, 2, 3]


def _broken_log(site):
    (site / "ap-broken.log").write_text(capture(host="ap-broken", part2="1.2.3M"))
    return []


@pytest.mark.parametrize("fault", [_broken_log])
def test_a_run_that_fails_is_not_recorded(two_runs, fault):
    site, db, _ = two_runs
    before = snapshot(db)
    r = record(db, site, *fault(site))
    assert r.returncode == 3, r.stderr
    assert snapshot(db) == before


def test_a_json_document_that_cannot_be_written_leaves_the_run_recorded(two_runs):
    # The document fails once the report is written: the run happened, and
    # its record says so; the status tells that an output is missing.
    site, db, _ = two_runs
    r = record(db, site, "--json", "/dev/full")
    assert r.returncode == 6, r.stderr
    assert f"quarnel: --json /dev/full: cannot be written ({os.strerror(errno.ENOSPC)}); the report was written\n" in r.stderr
    assert [row["run"] for row in query("runs", "--db", db, "--json")[1]] == [1, 2, 3]


# Held mid-run (a trace of many logs fills the pipe long before the report)
# or after the report (a trace of one batch, written once the report is).
@pytest.mark.parametrize("fillers, reports_when_held", [(400, 2), (40, 3)])
def test_a_run_held_up_lets_the_database_go(two_runs, fillers, reports_when_held):
    """A run's rows go into the database while it runs; a run then held up
    (its trace into a pipe nobody reads) must not keep the write lock for
    long, and still records itself whole later."""
    site, db, _ = two_runs
    write_site(site, {f"ap-fill-{i:03d}": HEALTHY for i in range(fillers)})
    p, read_end = held_run("--db", db, site, stderr=subprocess.PIPE, text=True)
    assert summary_of(site).read_text().count("Tessaly Run: ") == reports_when_held
    other = sqlite3.connect(db, isolation_level=None, timeout=10)
    other.execute("BEGIN IMMEDIATE")  # another process's run, recording meanwhile
    other.execute("ROLLBACK")
    other.close()
    reader = release(read_end)
    _, err = p.communicate(timeout=30)
    reader.join(timeout=30)
    assert p.returncode == 1, err
    assert [r["run"] for r in query("runs", "--db", db, "--json")[1]] == [1, 2, 3]
    with sqlite3.connect(db) as con:
        assert con.execute("SELECT count(*) FROM ap WHERE run_id = 3").fetchone() == (fillers + 6,)


# ---------------------------------------------------------------------------
# Databases the command must not use
# ---------------------------------------------------------------------------

def _not_sqlite(path):
    path.write_text("ap-1,10.0.0.1\n" * 100)


def _damaged(path):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t (x)")
    con.commit()
    con.close()
    data = bytearray(path.read_bytes())
    data[100:400] = b"\xa5" * 300  # page 1's b-tree header and cells
    path.write_bytes(bytes(data))


def _foreign(path):
    with sqlite3.connect(path) as con:
        con.execute("CREATE TABLE inventory (name TEXT)")


def _newer(path):
    with sqlite3.connect(path) as con:
        con.execute(f"PRAGMA application_id = {0x51524E4C}")
        con.execute("PRAGMA user_version = 99")
        con.execute("CREATE TABLE run (id INTEGER PRIMARY KEY)")


@pytest.mark.parametrize("make, words", [
    (_not_sqlite, "is not an SQLite database"),
    (_damaged, "is damaged (database disk image is malformed)"),
    (_foreign, "is not a quarnel database"),
    (_newer, "was written by a newer quarnel (schema version 99, this one knows up to 2)"),
])
def test_a_database_that_is_not_ours_stops_the_run_before_it_starts(tmp_path, make, words):
    site = write_site(tmp_path / "site", {"ap-1": CRITICAL})
    db = tmp_path / "other.db"
    make(db)
    before = db.read_bytes()
    r = record(db, site, "--json", tmp_path / "out.json")
    assert r.returncode == 2
    assert r.stderr == f"quarnel: --db {db}: {words}; nothing was run\n"
    assert db.read_bytes() == before
    assert not summary_of(site).exists() and not (tmp_path / "out.json").exists()


def test_a_path_that_cannot_be_created(tmp_path):
    site = write_site(tmp_path / "site", {"ap-1": CRITICAL})
    db = tmp_path / "no-such-dir" / "runs.db"
    r = record(db, site)
    assert r.returncode == 2
    assert r.stderr.startswith(f"quarnel: --db {db}: cannot be opened (") and r.stderr.count("\n") == 1
    assert not summary_of(site).exists() and not db.parent.exists()


def test_a_read_only_database(shared_dir, open_up):
    site = write_site(shared_dir / "site", {"ap-1": CRITICAL})
    db = shared_dir / "runs.db"
    assert record(db, site).returncode == 1
    open_up(shared_dir)
    os.chmod(site, 0o777)
    os.chmod(summary_of(site), 0o666)
    os.chmod(db, 0o444)
    summary = summary_of(site).read_bytes()
    before = snapshot(db)
    # As root the mode would not bind: the run goes as an unprivileged user.
    r = subprocess.run([QUARNEL, "--quiet", "--db", db, site], capture_output=True, text=True,
                       user=65534 if os.geteuid() == 0 else None)
    assert r.returncode == 2
    assert r.stderr == f"quarnel: --db {db}: is read-only; nothing was run\n"
    assert summary_of(site).read_bytes() == summary
    assert snapshot(db) == before


@pytest.fixture
def held_lock(two_runs):
    """Another process's write transaction on the database."""
    _, db, _ = two_runs
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    yield holder
    holder.execute("ROLLBACK")
    holder.close()


def test_a_lock_held_past_the_wait_before_the_run(two_runs, held_lock):
    site, db, _ = two_runs
    summary = summary_of(site).read_bytes()
    r = record(db, site, "--db-wait", "0")
    assert (r.returncode, r.stderr) == (2, f"quarnel: --db {db}: is locked by another process; nothing was run\n")
    assert summary_of(site).read_bytes() == summary
    held_lock.execute("ROLLBACK")
    held_lock.execute("BEGIN")
    assert len(held_lock.execute("SELECT * FROM run").fetchall()) == 2


def test_a_lock_taken_during_the_run_keeps_the_report_and_the_earlier_runs(two_runs):
    site, db, _ = two_runs
    before = snapshot(db)
    add_filler(site)
    p, read_end = held_run("--db-wait", "0", "--db", db, site, stderr=subprocess.PIPE, text=True)
    err = finish_with_the_lock_taken(p, read_end, db)
    assert p.returncode == 5
    assert err.splitlines()[-1] == (f"quarnel: --db {db}: the run could not be recorded: is locked by another "
                                    "process; the report was written, the database is as it was")
    assert summary_of(site).read_text().count("Tessaly Run: ") == 3
    assert snapshot(db) == before


# ---------------------------------------------------------------------------
# Queries that cannot be answered
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, words", [
    (["changes", "--from", "7"], "no run 7 is recorded"),
    (["history", "ap-never"], "no AP named ap-never is recorded"),
    (["changes", "{other}"], "no run of {other} is recorded"),
    (["runs", "{other}"], "no run of {other} is recorded"),
])
def test_queries_the_database_cannot_answer(two_runs, tmp_path, args, words):
    _, db, _ = two_runs
    other = str(tmp_path / "elsewhere")
    r = quarnel(args[0], "--db", db, *[a.format(other=other) for a in args[1:]])
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"quarnel: --db {db}: {words.format(other=other)}\n"


def test_changes_with_one_run_and_queries_of_no_database(tmp_path):
    site = write_site(tmp_path / "site", {"ap-1": HEALTHY})
    db = tmp_path / "runs.db"
    assert record(db, site).returncode == 0
    r = quarnel("changes", "--db", db, site)
    assert r.returncode == 2 and f"only one run of {site} is recorded" in r.stderr
    missing = tmp_path / "missing.db"
    r = quarnel("runs", "--db", missing)
    assert r.returncode == 2 and r.stderr.startswith(f"quarnel: --db {missing}: cannot be opened")
    assert not missing.exists()


@pytest.mark.parametrize("args", [
    ["changes", "site"],                       # no --db
    ["history", "--db", "x.db"],               # no AP_NAME
    ["changes", "--db", "x.db", "--from", "0"],
    ["runs", "--db", "x.db", "--from", "1"],   # changes' option only
    ["--db-wait", "soon", "--db", "x.db", "site"],
])
def test_usage_errors(tmp_path, args):
    r = quarnel(*args, cwd=tmp_path)
    assert r.returncode == 2 and r.stderr.startswith("quarnel: ") and r.stderr.count("\n") == 1
    assert os.listdir(tmp_path) == []


# The run keeps each fact's deciding line as the log streams past in pieces;
# `quarnel explain` reads the whole log.  Both must show the same lines, for
# a line cut by the end of the first piece, and for one too long to show
# whole whose cut lies in the next piece.
@pytest.mark.parametrize("cut", ["marker", "char", "break", "long"])
@pytest.mark.parametrize("line", [0, 1, 2, 4, 7, 9])
def test_the_stored_evidence_is_explain_s_across_piece_cuts(tmp_path, line, cut):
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
    db = tmp_path / "runs.db"
    assert quarnel("--quiet", "--db", db, site).returncode in (0, 1, 4)
    with sqlite3.connect(db) as con:
        evidence = json.loads(con.execute("SELECT evidence FROM ap").fetchone()[0])
    explained = json.loads(quarnel("explain", "--json", site / "ap-cut.log").stdout)[0]["facts"]
    texts = {e[0]: e[1] for e in evidence if e and len(e) == 2}
    assert [e and [e[0], texts[e[0]]] for e in evidence] == \
        [v["line"] and [v["line"], v["text"]] for v in explained.values()]


# Each AP's row, its evidence included, is made on whichever thread read its
# log, into a place kept by the log's index while the walk is still listing.
# A site of more logs than one block of places, read by many workers, must
# give the rows the run on one thread gives, each beside its own AP.
def test_rows_made_by_the_workers_are_the_rows_of_a_run_on_one_thread(tmp_path):
    kinds = [HEALTHY, CRITICAL, LOW, BUGGY_BACKUP, CUT_SHORT]
    site = tmp_path / "site"
    site.mkdir()
    for i in range(1100):
        name = f"ap-{i:04d}"
        (site / f"{name}.log").write_text(capture(host=name, ip=f"10.{i // 250}.{i % 250}.1", **kinds[i % 5]))
    rows = {}
    # One thread; eight; and eight with no wait for the lock, which the
    # writer then never holds through the analysis: the rows go through a
    # table of its own instead of straight into the AP table.
    for way in (["-j", 1], ["-j", 8], ["-j", 8, "--db-wait", 0]):
        db = tmp_path / f"{len(rows)}.db"
        assert record(db, site, *way).returncode == 1
        with sqlite3.connect(db) as con:
            rows[len(rows)] = con.execute("SELECT * FROM ap ORDER BY row").fetchall()
            columns = [d[0] for d in con.execute("SELECT * FROM ap").description]
    assert rows[0] == rows[1] == rows[2] and len(rows[0]) == 1100
    rows[8] = rows[1]
    at = {c: columns.index(c) for c in ("row", "name", "ip", "file", "evidence")}
    assert [r[at["row"]] for r in rows[8]] == list(range(1, 1101))
    assert sorted(r[at["name"]] for r in rows[8]) == [f"ap-{i:04d}" for i in range(1100)]
    for r in rows[8]:
        name = r[at["name"]]
        i = int(name[3:])
        assert r[at["ip"]] == f"10.{i // 250}.{i % 250}.1"
        assert r[at["file"]] == str(site / f"{name}.log")
        host = json.loads(r[at["evidence"]])[0]
        assert name in host[1]
