"""The run store in a PostgreSQL server: what only that engine does.

A real server of the tests' own (postgres.py), never a mock.  What a run
leaves is read back with psycopg, the server's own client library, and
held against the same run recorded into SQLite, so the two engines cannot
store different things.  The queries' answers from both engines are the
shared query tests' business (store_engine fixture); here: the loading,
the schema's lock and versions, the password, and the faults.
"""

import json
import os
import signal
import socket
import sqlite3
import subprocess
import time

import pytest

from command import QUARNEL, command_installed, held_run, release, skip_module_without_command  # noqa: F401  # (an autouse fixture)
from captures import capture
from postgres import remove, start_server
from store_engines import AP_FILE

skip_module_without_command()

# Every AP column, the log's path whole (an engine may keep it relative to
# the run's directory).
AP_COLUMNS = ", ".join(f"ap.{c}" for c in (
    '"row"', "name", "ip", "model", "procedure_id", "failures", "unverified", "hostname", "model_covered", "cnss",
    "primary_image", "primary_buggy", "backup_image", "backup_buggy", "boot_partition", "boot_is_part1",
    "integrity_failed", "part2_free_mb", "part2_low", "part1_free_mb", "part1_low")) + \
    f", {AP_FILE}, ap.file_size, ap.file_mtime"
AP_ROWS = f"SELECT {AP_COLUMNS} FROM ap JOIN run ON run.id = ap.run_id ORDER BY ap.\"row\""


def quarnel(*args, **kw):
    return subprocess.run([QUARNEL, *map(str, args)], capture_output=True, text=True, **kw)


def write_site(root, aps):
    root.mkdir(parents=True, exist_ok=True)
    for i, (file_name, kw) in enumerate(sorted(aps.items())):
        kw = {"host": file_name, "ip": f"10.20.30.{i + 10}", **kw}
        (root / f"{file_name}.log").write_text(capture(**kw))
    return root


def many(count, prefix="ap"):
    return {f"{prefix}-{i:04d}": {"part2": "12.0M"} if i % 7 == 0 else {} for i in range(count)}


def run_count(server, db):
    """The runs stored; 0 also before the tables are made."""
    if server.query(db, "SELECT to_regclass('run')")[0][0] is None:
        return 0
    return server.query(db, "SELECT count(*) FROM run")[0][0]


def runs_whole(server, db):
    """Every run's AP rows and evidence blocks against its own counts."""
    return server.query(db, """
        SELECT r.id, r.site, r.aps,
               (SELECT count(*) FROM ap WHERE run_id = r.id),
               (SELECT coalesce(sum(aps), 0) FROM evidence WHERE run_id = r.id)
        FROM run r ORDER BY r.id""")


# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------

# Texts COPY's text form must escape, in the places a log puts them: the
# file name (a path) and the host name in the run header.
AWKWARD = {
    "ap-tab\there": {},
    "ap-newline\nthere": {"part2": "12.0M"},
    "ap-back\\slash": {"host": "host\\with\\backslashes", "backup": "17.9.4.100"},
    "ap-cr\rhere": {"host": "cr-host", "part1": "3.5M"},
    "ap-n\\N-literal": {"host": "\\N", "tail": False},
    "ap-unicode-\u00e9\u4e2d": {"host": "h\u00f6st"},
}


def test_a_run_is_stored_as_sqlite_stores_it(postgres_db, tmp_path):
    server, db = postgres_db
    site = write_site(tmp_path / "site-x", {**AWKWARD, **many(40)})
    lite = tmp_path / "runs.db"
    a = quarnel("--quiet", "--db", lite, site)
    b = quarnel("--quiet", "--db", server.uri(db), site)
    assert a.returncode == b.returncode == 1, (a.stderr, b.stderr)
    assert b.stderr == a.stderr
    with sqlite3.connect(lite) as con:
        want = con.execute(AP_ROWS).fetchall()
        want_run = con.execute("SELECT site, host, site_dir, aps, exposed, unverified FROM run").fetchall()
        want_ev = con.execute("SELECT first_row, aps, raw_bytes, data FROM evidence ORDER BY first_row").fetchall()
    got = server.query(db, AP_ROWS)
    # Booleans come back as bool from one, 0/1 from the other: equal in Python.
    assert [tuple(r) for r in got] == want
    assert any("\t" in (r[21] or "") for r in got) and any("\\" in (r[7] or "") for r in got)
    assert [tuple(r) for r in server.query(db, "SELECT site, host, site_dir, aps, exposed, unverified FROM run")] \
        == want_run
    assert [(f, n, raw, bytes(d)) for f, n, raw, d in
            server.query(db, "SELECT first_row, aps, raw_bytes, data FROM evidence ORDER BY first_row")] == want_ev


def test_a_path_that_is_not_utf8_is_stored_with_replacement_characters(postgres_db, tmp_path):
    # The server holds UTF-8 text only: the run is recorded all the same.
    server, db = postgres_db
    site = write_site(tmp_path / "site", many(2))
    (site / os.fsdecode(b"ap-\xff\xfe-raw.log")).write_text(capture(host="ap-raw", part2="12.0M"))
    r = quarnel("--quiet", "--db", server.uri(db), site)
    assert r.returncode == 1, r.stderr
    (file,) = server.query(db, "SELECT file FROM ap WHERE name = 'ap-raw'")[0]
    assert file == str(site) + "/ap-\ufffd\ufffd-raw.log"
    h = quarnel("history", "--db", server.uri(db), "ap-raw", "--json")
    assert h.returncode in (0, 1), h.stderr


def test_the_same_site_from_two_hosts_is_one_site(postgres_db, tmp_path):
    server, db = postgres_db
    uri = server.uri(db)
    one = write_site(tmp_path / "host-a" / "collected", many(3))
    two = write_site(tmp_path / "host-b" / "elsewhere", many(4))
    for site in (one, two):
        r = quarnel("--quiet", "--db", uri, "--site", "campus-north", site)
        assert r.returncode == 1, r.stderr
    rows = server.query(db, "SELECT site, host, site_dir, aps FROM run ORDER BY id")
    host = socket.gethostname()
    assert rows == [("campus-north", host, str(one), 3), ("campus-north", host, str(two), 4)]
    r = quarnel("runs", "--db", uri, "--site", "campus-north", "--json")
    assert r.returncode == 0, r.stderr
    assert [(run["site"], run["site_dir"]) for run in json.loads(r.stdout)] == [("campus-north", str(one)),
                                                                              ("campus-north", str(two))]


def test_changes_is_served_from_the_key_alone(postgres_db, tmp_path):
    # The recorder's own vacuum leaves the new run's pages visible to all,
    # so its APs come from the key's index without a look at the table.  On
    # a table this small the planner would read the table whole: the plans
    # that do not use the index are off.
    server, db = postgres_db
    site = write_site(tmp_path / "site", many(30))
    for _ in range(2):
        assert quarnel("--quiet", "--db", server.uri(db), site).returncode == 1
    with server.connect(db, autocommit=True) as c:
        c.execute("SET enable_seqscan = off")
        c.execute("SET enable_bitmapscan = off")
        plan = "\n".join(r[0] for r in c.execute(
            "EXPLAIN (ANALYZE) SELECT name, ip, model, procedure_id, failures, unverified, boot_partition, "
            "part1_free_mb, part2_free_mb, primary_image, backup_image, integrity_failed, file FROM ap "
            "WHERE run_id = 2 ORDER BY \"row\""))
    assert "Index Only Scan using ap_pkey" in plan and "Heap Fetches: 0" in plan, plan


# ---------------------------------------------------------------------------
# Schema: made and brought forward under a lock, refused when not ours
# ---------------------------------------------------------------------------

def test_eight_recorders_at_once_on_a_new_database_all_land_whole(postgres_db, tmp_path):
    # Eight processes that all find the database empty: the schema is made
    # once, under the advisory lock, and every run lands with all its rows.
    server, db = postgres_db
    sites = [write_site(tmp_path / f"site-{i}", many(300 + i, prefix=f"s{i}")) for i in range(8)]
    procs = [subprocess.Popen([QUARNEL, "--quiet", "-j", "1", "--db", server.uri(db), str(s)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for s in sites]
    errs = [p.communicate(timeout=120)[1] for p in procs]
    assert [p.returncode for p in procs] == [1] * 8, errs
    whole = runs_whole(server, db)
    assert sorted(site for _, site, *_ in whole) == sorted(s.name for s in sites)
    assert all(aps == stored == evidenced for _, _, aps, stored, evidenced in whole), whole
    assert server.query(db, "SELECT version FROM quarnel_schema") == [(3,)]


@pytest.mark.parametrize("wait, released_after, status", [
    ("10", 0.5, 1),   # waits for the lock, then records
    ("1", None, 2),   # held past the wait: refused before the run
    ("0", None, 2),   # no wait at all
])
def test_the_schema_lock_is_waited_for_up_to_db_wait(postgres_db, tmp_path, wait, released_after, status):
    server, db = postgres_db
    site = write_site(tmp_path / "site", many(2))
    with server.connect(db, autocommit=True) as holder:
        holder.execute("SELECT pg_advisory_lock(%s)", (0x51524E4C,))
        p = subprocess.Popen([QUARNEL, "--quiet", "--db-wait", wait, "--db", server.uri(db), str(site)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if released_after is not None:
            time.sleep(released_after)
            assert p.poll() is None, "the recorder did not wait for the lock"
            holder.execute("SELECT pg_advisory_unlock(%s)", (0x51524E4C,))
        _, err = p.communicate(timeout=60)
    assert p.returncode == status, err
    assert run_count(server, db) == (1 if status == 1 else 0)
    if status == 2:
        assert len(err.splitlines()) == 1 and "another recorder" in err and "nothing was run" in err, err


@pytest.mark.parametrize("setup, words", [
    ("CREATE TABLE run (id int)", "another program"),
    ("CREATE TABLE quarnel_schema (version int); INSERT INTO quarnel_schema VALUES (99)", "newer quarnel"),
])
def test_a_database_not_ours_is_refused_before_the_run(postgres_db, tmp_path, setup, words):
    server, db = postgres_db
    with server.connect(db, autocommit=True) as c:
        c.execute(setup)
    site = write_site(tmp_path / "site", many(2))
    r = quarnel("--db", server.uri(db), site)
    assert r.returncode == 2
    assert r.stdout == "" and not (site / f"Status_check_results_{site.name}.log").exists()
    assert len(r.stderr.splitlines()) == 1 and words in r.stderr and "nothing was run" in r.stderr
    assert server.password not in r.stderr


def test_a_login_that_may_only_read_is_refused_for_recording_and_answers_queries(postgres_db, tmp_path):
    server, db = postgres_db
    site = write_site(tmp_path / "site", many(2))
    assert quarnel("--quiet", "--db", server.uri(db), site).returncode == 1
    reader, secret = f"reader_{db}", "rd-" + server.password
    with server.connect(db, autocommit=True) as c:
        # Names of our own making: identifiers and a literal, quoted.
        c.execute(f"CREATE ROLE \"{reader}\" LOGIN PASSWORD '{secret}'")
        c.execute(f"GRANT SELECT ON ALL TABLES IN SCHEMA public TO \"{reader}\"")
    uri = server.uri(db).replace(f"{server.user}:{server.password}@", f"{reader}:{secret}@")
    r = quarnel("--quiet", "--db", uri, site)
    assert r.returncode == 2 and "nothing was run" in r.stderr and secret not in r.stderr, r.stderr
    assert run_count(server, db) == 1
    q = quarnel("runs", "--db", uri, "--json")
    assert q.returncode == 0, q.stderr
    assert len(json.loads(q.stdout)) == 1


def test_a_login_that_may_not_make_the_tables_is_refused_before_the_run(postgres_db, tmp_path):
    server, db = postgres_db
    site = write_site(tmp_path / "site", many(2))
    login, secret = f"nocreate_{db}", "nc-" + server.password
    with server.connect(db, autocommit=True) as c:
        c.execute(f"CREATE ROLE \"{login}\" LOGIN PASSWORD '{secret}'")
    uri = server.uri(db).replace(f"{server.user}:{server.password}@", f"{login}:{secret}@")
    r = quarnel("--quiet", "--db", uri, site)
    assert r.returncode == 2, r.stderr
    assert len(r.stderr.splitlines()) == 1 and "cannot get its tables made" in r.stderr, r.stderr
    assert "permission denied" in r.stderr and "nothing was run" in r.stderr and secret not in r.stderr
    assert run_count(server, db) == 0


# ---------------------------------------------------------------------------
# The password
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("where", ["after the user", "as a parameter"])
def test_a_password_in_the_uri_goes_nowhere(postgres_db, tmp_path, where):
    server, db = postgres_db
    site = write_site(tmp_path / "site", many(3))
    uri = server.uri(db) if where == "after the user" else server.uri(db, False, password=server.password)
    r = quarnel("--db", uri, "--json", tmp_path / "out.json", site)
    assert r.returncode == 1, r.stderr
    again = quarnel("--quiet", f"--db={uri}", site)
    assert again.returncode == 1, again.stderr
    seen = r.stdout + r.stderr + again.stderr + (tmp_path / "out.json").read_text()
    seen += (site / f"Status_check_results_{site.name}.log").read_text()
    for query in (["runs", "--db", uri, "--json"], ["history", "--db", uri, "ap-0000", "--json"],
                  ["changes", "--db", uri, site, "--json"]):
        q = quarnel(*query)
        assert q.returncode in (0, 1), q.stderr
        seen += q.stdout + q.stderr
    # Every stored text of every table.
    for table in ("run", "ap", "procedure", "quarnel_schema"):
        seen += repr(server.query(db, f"SELECT * FROM {table}"))
    assert server.password not in seen
    for (options,) in server.query(db, "SELECT options FROM run ORDER BY id"):
        assert any("***" in o for o in json.loads(options)), options


@pytest.mark.parametrize("uri", ["postgresql://", "postgres:///?service=campaign"])
def test_libpq_s_own_files_need_no_password_on_the_command_line(postgres_db, tmp_path, uri):
    # The environment names the server, or a service file does; the
    # password comes from the password file either way.
    server, db = postgres_db
    site = write_site(tmp_path / "site", many(2))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env.update(server.env(db))
    if "service" in uri:
        services = tmp_path / "services.conf"
        services.write_text(f"[campaign]\nhost={server.socket_dir}\nport={server.port}\ndbname={db}\n")
        env["PGSERVICEFILE"] = str(services)
        del env["PGHOST"], env["PGDATABASE"]
    r = quarnel("--quiet", "--db", uri, site, env=env)
    assert r.returncode == 1, r.stderr
    assert run_count(server, db) == 1


@pytest.mark.parametrize("make_uri, words", [
    # Refused login: a wrong password, which must not show either.
    (lambda s, db: s.uri(db).replace(s.password, "Wr0ng-" + s.password), "password authentication failed"),
    # A URI libpq cannot parse, whose message quotes the password's piece.
    (lambda s, db: s.uri(db).replace(s.password, s.password + "%zz"), "percent"),
    # A '/' in the password, not percent-encoded: libpq takes a piece of
    # the password for a port number, and quotes it.
    (lambda s, db: f"postgresql://{s.user}:{s.password[:10]}/{s.password[10:]}@localhost/{db}",
     'for connection option "port"'),
    # Nothing listening.
    (lambda s, db: s.uri(db, host="/nonexistent-quarnel-socket"), "cannot connect"),
    # No such database on the server.
    (lambda s, db: s.uri(db + "_gone"), "does not exist"),
])
def test_a_server_not_to_be_had_is_refused_before_the_run(postgres_db, tmp_path, make_uri, words):
    server, db = postgres_db
    site = write_site(tmp_path / "site", many(2))
    uri = make_uri(server, db)
    r = quarnel("--db", uri, site)
    assert r.returncode == 2, r.stderr
    assert r.stdout == "" and not (site / f"Status_check_results_{site.name}.log").exists()
    assert len(r.stderr.splitlines()) == 1, r.stderr
    assert words in r.stderr and "nothing was run" in r.stderr
    assert "Wr0ng" not in r.stderr
    # Nor any piece of it.
    pw = server.password
    assert not [pw[i:i + 8] for i in range(len(pw) - 7) if pw[i:i + 8] in r.stderr], r.stderr
    assert run_count(server, db) == 0


# ---------------------------------------------------------------------------
# Faults during the recording
# ---------------------------------------------------------------------------

def _hold_the_ap_table(server, db):
    """Holds a lock that keeps any COPY into the AP table waiting, and
    returns the connection holding it (its rollback frees the table)."""
    c = server.connect(db)
    c.execute("LOCK TABLE ap IN SHARE MODE")
    return c


def _wait_for_copy(server, db, proc):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        rows = server.query(db, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY ap %' "
                                "AND wait_event_type = 'Lock'")
        if rows[0][0]:
            return
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.02)
    pytest.fail("the recorder never reached its COPY")


def _ready(server, db, tmp_path):
    site = write_site(tmp_path / "site", many(50))
    # The schema first, and one whole run before the one that goes wrong.
    assert quarnel("--quiet", "--db", server.uri(db), site).returncode == 1
    return site


def test_a_recorder_killed_during_its_copy_leaves_no_part_of_its_run(postgres_db, tmp_path):
    server, db = postgres_db
    site = _ready(server, db, tmp_path)
    holder = _hold_the_ap_table(server, db)
    try:
        p = subprocess.Popen([QUARNEL, "--quiet", "--db", server.uri(db), str(site)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _wait_for_copy(server, db, p)
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=30)
    finally:
        holder.rollback()
        holder.close()
    assert p.returncode == -signal.SIGKILL
    # The server ends the dead client's transaction once it notices.
    deadline = time.monotonic() + 30
    while server.query(db, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY ap %'")[0][0]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert [(n, aps, stored) for _, _, aps, stored, n in runs_whole(server, db)] == [(50, 50, 50)]


def test_a_server_gone_during_the_recording_writes_the_report_and_stores_nothing(tmp_path):
    server = start_server()
    try:
        db = server.new_database()
        site = _ready(server, db, tmp_path)
        summary = site / f"Status_check_results_{site.name}.log"
        before = summary.read_text()
        holder = _hold_the_ap_table(server, db)
        p = subprocess.Popen([QUARNEL, "--quiet", "--db", server.uri(db), str(site)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        _wait_for_copy(server, db, p)
        server.stop("immediate")
        _, err = p.communicate(timeout=60)
        holder.close()
        assert p.returncode == 5, err
        assert len(err.splitlines()) == 1 and "could not be recorded" in err, err
        assert server.password not in err
        assert len(summary.read_text()) > len(before)
        server.start_again()
        assert [aps for _, _, aps, _, _ in runs_whole(server, db)] == [50]
    finally:
        remove(server)


def test_a_connection_lost_during_the_commit_is_not_said_to_leave_the_database_as_it_was(postgres_db, tmp_path):
    # A trigger deferred to the commit ends the recorder's own session
    # there: the COMMIT is sent and never answered, as when the network goes
    # at that moment.  Whether the server committed cannot be known then.
    server, db = postgres_db
    site = _ready(server, db, tmp_path)
    with server.connect(db) as c:
        c.execute("CREATE FUNCTION quit_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
                  "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$")
        c.execute("CREATE CONSTRAINT TRIGGER quit_at_commit AFTER INSERT ON run DEFERRABLE INITIALLY DEFERRED "
                  "FOR EACH ROW EXECUTE FUNCTION quit_at_commit()")
    p = quarnel("--quiet", "--db", server.uri(db), site)
    assert p.returncode == 5, p.stderr
    [line] = p.stderr.splitlines()
    assert "its commit was not confirmed" in line and "may have recorded it as run 2" in line, line
    assert "the database is as it was" not in line and server.password not in line
    assert [aps for _, _, aps, _, _ in runs_whole(server, db)] == [50]


def test_a_server_restarted_while_the_logs_are_read_still_gets_the_run(tmp_path):
    # The connection opened before the analysis is gone by its end: the
    # recorder connects again before it sends anything of the run.
    server = start_server()
    try:
        db = server.new_database()
        site = _ready(server, db, tmp_path)
        write_site(site, many(300, prefix="filler"))
        proc, read_end = held_run("--db", server.uri(db), site, stderr=subprocess.PIPE, text=True)
        server.stop("fast")
        server.start_again()
        reader = release(read_end)
        _, err = proc.communicate(timeout=60)
        reader.join(timeout=30)
        assert proc.returncode == 1, err
        assert [aps for _, _, aps, _, _ in runs_whole(server, db)] == [50, 350]
    finally:
        remove(server)

