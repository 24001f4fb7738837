"""Fixtures shared by the test files: running a call where file modes bind.

The suite runs as root, locally and in CI, and root reads every file,
lists every directory and writes into read-only ones.  Tests that check
how the module meets a file or directory it may not use therefore run the
call in a forked child that has dropped to ``nobody``; under any other user
the modes already bind and the call runs in the test's own process.  Either
way the test gets back the same report: the call's result or its error,
and the trace the call wrote to ``sys.stdout``.

``Quarnel`` and everything the child needs are imported before the fork,
so the child, which may no longer read the interpreter's own files, only
runs the call, writes its report down a pipe and leaves with ``os._exit``:
none of pytest's machinery (fixtures, capture, reporting) runs there.
"""

import io
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

NOBODY = 65534


def _error_name(exc):
    """The error's class as a traceback names it: bare for the interpreter's
    own exceptions, module-qualified for any other, so that a report's name
    tells ``PermissionError`` from a look-alike defined elsewhere."""
    cls = type(exc)
    if cls.__module__ == "builtins":
        return cls.__qualname__
    return f"{cls.__module__}.{cls.__qualname__}"


def _run(body):
    out = io.StringIO()
    saved = sys.stdout
    sys.stdout = out
    try:
        try:
            report = {"result": body()}
        except Exception as e:
            report = {"error": _error_name(e),
                      "errno": getattr(e, "errno", None),
                      "strerror": getattr(e, "strerror", None),
                      "filename": getattr(e, "filename", None),
                      "filename2": getattr(e, "filename2", None),
                      "message": str(e)}
    finally:
        sys.stdout = saved
    report["trace"] = out.getvalue()
    report["uid"] = os.geteuid()
    return report


def _encode(report):
    try:
        return json.dumps(report).encode()
    except (TypeError, ValueError):
        # Still a report, so that the test fails on what the call gave back
        # instead of on a child that died without a word.
        return json.dumps({"unreportable": repr(report), "uid": report["uid"]}).encode()


def _in_child_as_nobody(body):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            data = _encode(_run(body))
            while data:
                data = data[os.write(write_end, data):]
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the unprivileged child failed"
    return json.loads(b"".join(chunks))


def run_unprivileged(body):
    """Call ``body()`` where file modes bind and return its report: either
    ``result`` or the error (``error``, ``errno``, ``strerror``, ``filename``,
    ``filename2``, ``message``), with ``trace`` and the ``uid`` it ran as.

    The report went through JSON in either case, so a tuple comes back as a
    list whether or not the call ran in a child."""
    if os.geteuid() == 0:
        report = _in_child_as_nobody(body)
    else:
        report = json.loads(_encode(_run(body)))
    assert report["uid"] != 0
    return report


def open_to_everyone(root):
    """Readable files and traversable directories for everyone, whatever the
    umask; the test then closes what it means to close."""
    for dirpath, dirs, files in os.walk(root):
        os.chmod(dirpath, 0o755)
        for f in files:
            os.chmod(os.path.join(dirpath, f), 0o644)


@pytest.fixture
def unprivileged():
    return run_unprivileged


@pytest.fixture
def open_up():
    return open_to_everyone


@pytest.fixture
def shared_dir():
    """A scratch directory that ``nobody`` can traverse and write into:
    pytest's own base directory is private to its owner."""
    path = Path(tempfile.mkdtemp(prefix="quarnel-test-", dir="/tmp"))
    os.chmod(path, 0o777)
    try:
        yield path
    finally:
        # Give back whatever a test closed, so that the tree can be removed
        # whoever runs the suite; top-down, so each directory is opened
        # before the walk lists it.
        for root, dirs, _ in os.walk(path):
            for d in dirs:
                p = os.path.join(root, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(path)


@pytest.fixture
def shared_workdir(shared_dir, monkeypatch):
    """Run from ``shared_dir`` so that relative log paths stay short."""
    monkeypatch.chdir(shared_dir)
    return shared_dir


# The throwaway PostgreSQL server, for every test file that records into or
# queries the store's second engine.
from postgres import postgres_db, postgres_server  # noqa: E402,F401 (fixtures)

# Every engine of the run store the query tests run against (see
# store_engines.py).
STORE_ENGINES = ["sqlite", "postgresql"]


@pytest.fixture(params=STORE_ENGINES)
def store_engine(request, tmp_path):
    from store_engines import make_engine
    # The server only for the tests that use it: an SQLite-only run of the
    # suite never starts one.
    server = request.getfixturevalue("postgres_server") if request.param == "postgresql" else None
    yield make_engine(request.param, tmp_path, server)
