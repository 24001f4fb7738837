"""The PostgreSQL client library is loaded when a server store is opened,
and only then: a run without --db, or with an SQLite file, never maps libpq
(nor the libraries libpq brings).  Seen in the running command's own memory
map while it waits mid-run, against a run into a real server that maps it.
When the library cannot be loaded, the server URI is refused in one line
with the loader's reason; made to happen the way it happens on a machine,
with a broken libpq first on the loader's search path."""

import os
import re
import sqlite3  # noqa: F401  (maps the system's libsqlite3 into this process, for a library without libpq's functions)
import subprocess

import pytest

from command import QUARNEL, command_installed, held_run, release, skip_module_without_command  # noqa: F401  # (an autouse fixture)
from captures import capture

skip_module_without_command()

LIBPQ = re.compile(r"/libpq[-.][^/]*$")


def write_site(root, count):
    root.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (root / f"ap-{i:03d}.log").write_text(capture(host=f"ap-{i:03d}", ip=f"10.20.{i // 200}.{i % 200 + 10}"))
    return root


def mapped_while_held(*args):
    """The files mapped into a run held mid-run, then the run let go to its end."""
    proc, read_end = held_run(*args, stderr=subprocess.PIPE, text=True)
    try:
        with open(f"/proc/{proc.pid}/maps") as f:
            mapped = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
    finally:
        reader = release(read_end)
        _, err = proc.communicate(timeout=60)
        reader.join(timeout=30)
    return mapped, proc.returncode, err


def skip_without_the_server_engine(tmp_path):
    # A build without libpq at all refuses every server URI in its own words.
    probe = subprocess.run([QUARNEL, "runs", "--db", f"postgresql:///campaign?host={tmp_path / 'no-server'}"],
                           capture_output=True, text=True, timeout=60)
    if "built without PostgreSQL support" in probe.stderr:
        pytest.skip("this quarnel was built without its PostgreSQL engine")


@pytest.mark.parametrize("db", [None, "runs.db"])
def test_a_run_without_a_server_never_maps_libpq(tmp_path, db):
    site = write_site(tmp_path / "site", 300)
    mapped, status, err = mapped_while_held(*(["--db", tmp_path / db] if db else []), site)
    assert status == 0, err
    assert not [m for m in mapped if LIBPQ.search(m)]


def test_a_run_into_a_server_maps_libpq(postgres_db, tmp_path):
    skip_without_the_server_engine(tmp_path)
    server, dbname = postgres_db
    site = write_site(tmp_path / "site", 300)
    mapped, status, err = mapped_while_held("--db", server.uri(dbname), site)
    assert status == 0, err
    assert [m for m in mapped if LIBPQ.search(m)], sorted(mapped)


def _not_a_library(where):
    (where / "libpq.so.5").write_text("not a library\n")
    return "file too short"


def _a_library_without_libpq_s_functions(where):
    # A real shared library under libpq's name: the one SQLite this process runs.
    with open("/proc/self/maps") as f:
        sqlite_lib = next(line.split()[-1] for line in f if "/libsqlite3.so" in line)
    os.symlink(sqlite_lib, where / "libpq.so.5")
    return "libpq.so.5 has no PQconnectdbParams"


@pytest.mark.parametrize("make_libpq", [_not_a_library, _a_library_without_libpq_s_functions])
@pytest.mark.parametrize("args", [["runs"], ["--quiet"]], ids=["query", "recording"])
def test_a_client_library_that_cannot_load_refuses_the_server_uri_in_one_line(tmp_path, make_libpq, args):
    skip_without_the_server_engine(tmp_path)
    # A directory whose name the loader's message quotes, with a control
    # character in it: shown escaped, never raw.
    libs = tmp_path / "libs\x1b[31m"
    libs.mkdir()
    why = make_libpq(libs)
    site = write_site(tmp_path / "site", 2)
    command = [QUARNEL, *args, "--db", "postgresql://quarnel:s3cret@127.0.0.1:1/campaign"]
    if args != ["runs"]:
        command.append(str(site))
    env = {**os.environ, "LD_LIBRARY_PATH": str(libs)}
    run = subprocess.run(command, capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 2, run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1, run.stderr
    assert lines[0].startswith("quarnel: --db postgresql://quarnel:***@127.0.0.1:1/campaign: names a PostgreSQL "
                               "server, and the PostgreSQL client library cannot be loaded: "), lines[0]
    assert why in lines[0]
    assert "\x1b" not in run.stderr and "s3cret" not in run.stderr
    if make_libpq is _not_a_library:
        assert "libs\\x1b[31m/libpq.so.5" in lines[0]
    assert sorted(p.name for p in site.iterdir()) == ["ap-000.log", "ap-001.log"]
