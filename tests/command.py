"""The quarnel command under test, for every test file that runs it.

A developer without the command (a build that skipped it) gets those files
skipped.  CI sets QUARNEL_REQUIRE_COMMAND: there a missing command is a
broken install, and every test of those files fails instead.
"""

import fcntl
import os
import shutil
import sqlite3
import subprocess
import termios
import threading
import time

import pytest

QUARNEL = shutil.which("quarnel")
MISSING = "the quarnel command is not on PATH (pip install . puts it there)"


def skip_module_without_command():
    if QUARNEL is None and not os.environ.get("QUARNEL_REQUIRE_COMMAND"):
        pytest.skip(MISSING, allow_module_level=True)


@pytest.fixture(autouse=True)
def command_installed():
    if QUARNEL is None:
        pytest.fail(f"{MISSING}, and QUARNEL_REQUIRE_COMMAND is set", pytrace=False)


def held_run(*args, **kw):
    """Starts a run whose trace goes into a pipe of one page that nobody reads
    yet: the run fills it long before its last log and waits in a write,
    mid-run, with its database long opened and checked.  Returns the process
    and the pipe's reading end; release() lets the run go on."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    size = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
    proc = subprocess.Popen([QUARNEL, "--trace", *map(str, args)], stdin=subprocess.DEVNULL, stdout=write_end,
                            **kw)
    os.close(write_end)
    deadline = time.monotonic() + 30
    pending = bytearray(4)
    while True:
        fcntl.ioctl(read_end, termios.FIONREAD, pending)
        if int.from_bytes(pending, "little") >= size:
            return proc, read_end
        if proc.poll() is not None:
            os.close(read_end)
            pytest.fail(f"the run ended before it filled its trace pipe: status {proc.returncode}")
        assert time.monotonic() < deadline, "the run never filled its trace pipe"
        time.sleep(0.01)


def release(read_end):
    """Reads the rest of a held run's trace, so that the run goes on."""
    def drain():
        while os.read(read_end, 65536):
            pass
        os.close(read_end)
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    return reader


def finish_with_the_lock_taken(proc, read_end, db):
    """Lets a held run go on to its end while another connection holds the
    database's write lock: the run's standard error."""
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    reader = release(read_end)
    _, err = proc.communicate(timeout=30)
    reader.join(timeout=30)
    holder.execute("ROLLBACK")
    holder.close()
    return err
