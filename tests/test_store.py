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
from store_engines import SqliteEngine, evidence_of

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
        ["3", str(0x51524E4C), "wal"]
    assert sorted(shell("SELECT \"table\" || '.' || \"from\" FROM pragma_foreign_key_list('ap');",
                        "SELECT \"table\" || '.' || \"from\" FROM pragma_foreign_key_list('evidence');")) == \
        ["procedure.procedure_id", "run.run_id", "run.run_id"]
    # A site's runs, a run's APs by place, and one AP's rows run by run, all
    # by the keys.
    assert shell("SELECT group_concat(name) FROM pragma_index_info('run_by_site_name');",
                 "SELECT group_concat(name) FROM pragma_index_info('sqlite_autoindex_ap_1');") == \
        ["site,id", "run_id,name,row"]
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


def test_the_database_file_alone_holds_every_recorded_run(two_runs, tmp_path):
    """Once the command has exited, the file is complete without the log
    beside it: a copy of it alone (as a backup or a power cut would leave
    it) has every run the command reported as recorded."""
    site, db, _ = two_runs
    add_filler(site)

    def runs_in_the_file_alone():
        copy = tmp_path / "copy.db"
        shutil.copy(db, copy)
        con = sqlite3.connect(copy)
        try:
            assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
            return con.execute("SELECT id, aps, (SELECT count(*) FROM ap WHERE run_id = run.id),"
                               " (SELECT sum(aps) FROM evidence WHERE run_id = run.id) FROM run ORDER BY id").fetchall()
        finally:
            con.close()
            copy.unlink()

    assert [r[0] for r in runs_in_the_file_alone()] == [1, 2]
    for n in (3, 4):
        assert record(db, site).returncode == 1
        runs = runs_in_the_file_alone()
        assert [r[0] for r in runs] == list(range(1, n + 1))
        assert runs[-1][1:] == (206, 206, 206)
    assert not db.with_name(db.name + "-wal").exists()
    # Several sites in one command: the log is emptied once, at the end, and
    # the file alone holds every site's run all the same, even while another
    # connection holds the database open (which keeps the command's closing
    # it from emptying the log by itself).
    others = [write_site(tmp_path / f"site-{c}", {f"ap-{c}-{i}": CRITICAL for i in range(30)}) for c in "bcd"]
    holder = sqlite3.connect(db)
    try:
        assert holder.execute("SELECT count(*) FROM run").fetchall() == [(4,)]
        assert quarnel("--quiet", "--db", db, *others).returncode == 1
        runs = runs_in_the_file_alone()
    finally:
        holder.close()
    assert [r[0] for r in runs] == list(range(1, 8)) and [r[1:] for r in runs[4:]] == [(30, 30, 30)] * 3
    assert not db.with_name(db.name + "-wal").exists()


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
    (_newer, "was written by a newer quarnel (schema version 99, this one knows up to 3)"),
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
    assert sorted(os.listdir(tmp_path)) == ["other.db", "site"]  # no -wal, -shm or -journal beside it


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





# ---------------------------------------------------------------------------
# An older database brought forward
# ---------------------------------------------------------------------------

# The tables as version 2 of the schema made them: evidence in each AP's
# row, sites by their directory alone.
VERSION_2 = """
CREATE TABLE procedure (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, title TEXT NOT NULL,
                        recovery TEXT NOT NULL);
CREATE TABLE run (id INTEGER PRIMARY KEY, started_utc TEXT NOT NULL, banner_local TEXT, site_dir TEXT NOT NULL,
    tool_version TEXT NOT NULL, options TEXT NOT NULL, summary_file TEXT, exit_status INTEGER NOT NULL,
    aps INTEGER NOT NULL, exposed INTEGER NOT NULL, unverified INTEGER NOT NULL,
    n_image_partition_swap INTEGER NOT NULL, n_devshell INTEGER NOT NULL, n_simple_archive_download INTEGER NOT NULL,
    n_image_integrity_failed INTEGER NOT NULL, n_low_flash_cleanup INTEGER NOT NULL,
    n_enable_mode_failed INTEGER NOT NULL);
CREATE INDEX run_by_site ON run (site_dir, id);
CREATE TABLE ap (run_id INTEGER NOT NULL REFERENCES run (id) ON DELETE CASCADE, row INTEGER NOT NULL,
    name TEXT NOT NULL, ip TEXT NOT NULL, model TEXT, procedure_id INTEGER REFERENCES procedure (id),
    failures TEXT NOT NULL, unverified TEXT NOT NULL, hostname TEXT, model_covered INTEGER, cnss INTEGER,
    primary_image TEXT, primary_buggy INTEGER, backup_image TEXT, backup_buggy INTEGER, boot_partition TEXT,
    boot_is_part1 INTEGER, integrity_failed INTEGER, part2_free_mb REAL, part2_low INTEGER, part1_free_mb REAL,
    part1_low INTEGER, file TEXT, file_size INTEGER, file_mtime TEXT, evidence TEXT,
    PRIMARY KEY (run_id, name, row)) WITHOUT ROWID;
INSERT INTO procedure VALUES (2, 'devshell', 'Recover with devshell', 'x'), (6, 'enable_mode_failed', 'Enable', 'y');
PRAGMA application_id = 1364348492;
PRAGMA user_version = 2;
"""


def test_a_version_2_database_is_brought_forward_with_its_runs(tmp_path):
    site = write_site(tmp_path / "site-a", {"ap-old": CRITICAL, "ap-kept": HEALTHY})
    db = tmp_path / "runs.db"
    con = sqlite3.connect(db)
    con.executescript(VERSION_2)
    old = [(1, "ap-old", '[["1", "hostname ap-old"]]'), (2, "ap-kept", None), (3, "ap-entry", None)]
    with con:
        con.execute("INSERT INTO run VALUES (1, '2026-12-01T10:00:00.000000Z', NULL, ?, '0.9', '[]', NULL, 1,"
                    " 3, 2, 0, 0, 1, 0, 0, 0, 1)", (str(site),))
        con.executemany("INSERT INTO ap (run_id, row, name, ip, procedure_id, failures, unverified, file, evidence)"
                        " VALUES (1, ?, ?, '10.0.0.1', ?, '', '', 'f', ?)",
                        [(row, name, 2 if row != 2 else None, ev) for row, name, ev in old])
    con.close()
    assert record(db, site).returncode == 1
    with sqlite3.connect(db) as con:
        assert con.execute("PRAGMA user_version").fetchone() == (3,)
        assert "evidence" not in [c[1] for c in con.execute("PRAGMA table_info(ap)")]
        assert con.execute("SELECT id, site, host FROM run ORDER BY id").fetchall()[0] == (1, "site-a", "")
        assert con.execute("PRAGMA foreign_key_check").fetchall() == []
    engine = SqliteEngine(db)
    assert evidence_of(engine, 1) == [[["1", "hostname ap-old"]], None, None]
    # The old run is one of its site's runs, as the new one is.
    _, doc = query("changes", "--db", db, site, "--json")
    assert (doc["from"]["run"], doc["to"]["run"]) == (1, 2)
    assert [c["name"] for c in doc["disappeared"]] == ["ap-entry"]
    assert [r["verdict"] for r in query("history", "--db", db, "ap-old", "--json")[1]["runs"]] == ["exposed"] * 2


def test_an_older_database_is_not_read_before_it_is_brought_forward(tmp_path):
    db = tmp_path / "runs.db"
    with sqlite3.connect(db) as con:
        con.executescript(VERSION_2)
    before = db.read_bytes()
    r = quarnel("runs", "--db", db)
    assert r.returncode == 2 and "is of an older schema (version 2)" in r.stderr
    assert db.read_bytes() == before


# ---------------------------------------------------------------------------
# A store refused, or failing, leaves no file of its making
# ---------------------------------------------------------------------------

def _unwritable_dir(tmp_path):
    d = tmp_path / "locked"
    d.mkdir()
    os.chmod(d, 0o555)
    return d / "runs.db"


@pytest.mark.parametrize("args", [["runs"], ["history", "ap-1"], ["changes"]])
def test_a_query_of_no_database_creates_none(tmp_path, args):
    missing = tmp_path / "missing.db"
    r = quarnel(args[0], "--db", missing, *args[1:])
    assert r.returncode == 2 and r.stderr.startswith(f"quarnel: --db {missing}: cannot be opened")
    assert os.listdir(tmp_path) == []


def test_a_database_in_a_directory_that_cannot_take_it(shared_dir, open_up):
    site = write_site(shared_dir / "site", {"ap-1": CRITICAL})
    db = _unwritable_dir(shared_dir)
    open_up(shared_dir)
    os.chmod(site, 0o777)
    os.chmod(db.parent, 0o555)
    r = subprocess.run([QUARNEL, "--quiet", "--db", db, site], capture_output=True, text=True,
                       user=65534 if os.geteuid() == 0 else None)
    assert r.returncode == 2 and "cannot be opened" in r.stderr
    assert os.listdir(db.parent) == [] and not summary_of(site).exists()


@pytest.fixture
def mount_small_disk(tmp_path):
    """Mounts a tmpfs of the size given, where this user may mount one;
    otherwise the test is skipped."""
    mounted = []

    def mount(size):
        mnt = tmp_path / "small"
        mnt.mkdir()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mnt)], capture_output=True)
        if r.returncode != 0:
            pytest.skip("no tmpfs can be mounted here")
        mounted.append(mnt)
        return mnt

    yield mount
    for mnt in mounted:
        subprocess.run(["umount", str(mnt)], check=True)


# Too small for the new database's tables: refused before the run; room for
# the tables but not for the run's 3,000 rows: the report written, not the
# record.  Either way no file is left.
@pytest.mark.parametrize("size, status", [("512k", 2), ("1m", 5)])
def test_a_full_disk_leaves_no_database_behind(tmp_path, mount_small_disk, size, status):
    site = write_site(tmp_path / "site", {"ap-1": CRITICAL})
    add_filler(site, 3000)
    disk = mount_small_disk(size)
    r = record(disk / "runs.db", site)
    assert r.returncode == status, r.stderr
    assert "(database or disk is full)" in r.stderr and r.stderr.count("\n") == 1
    assert os.listdir(disk) == []
    assert summary_of(site).exists() == (status == 5)


def test_a_recording_killed_while_it_writes_leaves_whole_runs_only(tmp_path):
    """SIGKILL at whatever moment the command is writing its run: the
    database then holds the runs before, or those and the whole new one."""
    site = write_site(tmp_path / "site", {"ap-1": CRITICAL})
    add_filler(site, 3000)
    db = tmp_path / "runs.db"
    assert record(db, site).returncode == 1
    wal = db.with_name(db.name + "-wal")

    def wal_size():
        # The log goes away when the command closes the database: asked
        # once, not "exists, then how large", which that close can fall
        # between.
        try:
            return wal.stat().st_size
        except FileNotFoundError:
            return 0

    killed_while_writing = 0
    for attempt in range(6):
        p = subprocess.Popen([QUARNEL, "--quiet", "--db", db, site], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        # The run's frames going into the log are the transaction under way.
        while p.poll() is None and wal_size() == 0:
            pass
        p.kill()
        killed_while_writing += p.wait() == -signal.SIGKILL
        con = sqlite3.connect(db)
        try:
            assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
            counts = con.execute("SELECT aps, (SELECT count(*) FROM ap WHERE run_id = run.id),"
                                 " (SELECT coalesce(sum(aps), 0) FROM evidence WHERE run_id = run.id) FROM run").fetchall()
        finally:
            con.close()
        assert set(counts) == {(3001, 3001, 3001)}
    assert killed_while_writing > 0


# ---------------------------------------------------------------------------
# A server URI
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("uri, shown", [
    ("postgresql://ops:s3cr%40t@db.example:5432/runs?sslmode=require",
     "postgresql://ops:***@db.example:5432/runs?sslmode=require"),
    ("postgres://ops:pw@[::1]/runs", "postgres://ops:***@[::1]/runs"),
    ("postgresql://ops@db.example/runs", "postgresql://ops@db.example/runs"),
    ("postgresql:///runs?host=/run/pg", "postgresql:///runs?host=/run/pg"),
    ("postgresql://db.example/runs?user=ops&password=s3cr&sslmode=verify-full&sslpassword=pw",
     "postgresql://db.example/runs?user=ops&password=***&sslmode=verify-full&sslpassword=***"),
])
def test_a_server_uri_is_never_shown_with_its_password(tmp_path, uri, shown):
    """Whichever engine answers, a message names the store with the URI's
    password masked; nothing is run and no file is made for it."""
    site = write_site(tmp_path / "site", {"ap-1": CRITICAL})
    for args in (["--quiet", "--db", uri, site], ["runs", "--db", uri]):
        r = quarnel(*args, cwd=tmp_path)
        assert r.returncode == 2 and r.stderr.startswith(f"quarnel: --db {shown}: ") and r.stderr.count("\n") == 1
        assert "s3cr" not in r.stderr and "pw" not in r.stderr.replace(shown, "")
    assert not summary_of(site).exists() and sorted(os.listdir(tmp_path)) == ["site"]


@pytest.mark.parametrize("damage", [
    "UPDATE evidence SET data = x'00112233'",
    "UPDATE evidence SET data = substr(data, 1, length(data) / 2)",
    "UPDATE evidence SET raw_bytes = 1000000000000",
    "UPDATE evidence SET aps = aps + 1",
])
def test_a_damaged_evidence_block_is_said_so(two_runs, tmp_path, damage):
    _, db, _ = two_runs
    with sqlite3.connect(db) as con:
        con.execute(damage)
    r = quarnel("report", "--db", db, "--html", tmp_path / "page.html")
    assert (r.returncode, r.stderr) == (2, f"quarnel: --db {db}: is damaged (an evidence block cannot be read)\n")
    assert not (tmp_path / "page.html").exists()


@pytest.mark.parametrize("forged", [
    '["--quiet"], "exit_status": 0, "x": [1',   # a list, then keys of its own
    '"just text"',
    '["\x1b[31m"]',                            # a raw control character
    '["a", 1]',
])
def test_stored_options_that_are_no_list_of_strings_stay_one_string(two_runs, forged):
    # A store can be written by anyone with the file or a login: what it
    # holds goes into `runs --json` as a value, never as document text.
    _, db, _ = two_runs
    with sqlite3.connect(db) as con:
        con.execute("UPDATE run SET options = ? WHERE id = 1", (forged,))
    _, listed = query("runs", "--db", db, "--json")
    first = next(r for r in listed if r["run"] == 1)
    assert first["options"] == forged
    assert first["exit_status"] == 1
    assert isinstance(next(r for r in listed if r["run"] == 2)["options"], list)
