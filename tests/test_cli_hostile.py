"""The quarnel command where its surroundings fight back.

Each test runs the installed command under the one condition that breaks
it: a resource limit set in the child before it starts, a FIFO or a device
where a file should be, a reader that goes away, a signal sent at a moment
the test makes sure of (a pipe that the command has filled, a FIFO that it
has opened).  Each checks the exit status, the one line on standard error
that names the file or value, and that the summary file the site already
held keeps its earlier bytes.  A hang fails through the subprocess timeout.

The module's side of the same files (it reads FIFOs and logs of any size,
as it always has) is in test_hostile.py.
"""

import errno
import fcntl
import json
import os
import re
import resource
import select
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from command import QUARNEL, command_installed, held_run, skip_module_without_command  # noqa: F401 (an autouse fixture)
from captures import capture
from store_engines import AP_FILE

skip_module_without_command()

# The sanitizer builds reserve terabytes of address space for themselves: an
# address-space limit stops them before the command runs.  The thread
# sanitizer's command is linked with its runtime, and says so in the
# environment.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "") or bool(os.environ.get("QUARNEL_SANITIZED"))
needs_address_space_limit = pytest.mark.skipif(
    SANITIZED, reason="an address-space limit starves the sanitizer's own allocator")

NOBODY = 65534
HANG = 120  # seconds: a command still running then has hung
SUMMARY = "Status_check_results_site.log"
EARLIER = b"\n=== earlier run ===\nap-lobby-01 ((zr4ma)) [10.20.30.11] -> DEV SHELL RECOVERY\n"
TIMESTAMP = re.compile(rb"^Tessaly Run: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", re.M)
# An AP that needs recovery: buggy running image, part2 nearly full.
EXPOSED = dict(host="ap-annex-09", ip="10.20.31.9", running="17.12.4.212", part2="12.0M")



def write_site(root, count=3):
    """`count` verified APs, the first of them exposed, and an earlier run's
    summary file, so every run exits 1 and appends to existing bytes."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "ap-annex-09.log").write_text(capture(**EXPOSED))
    for i in range(1, count):
        folder = root / f"floor{i % 3}"
        folder.mkdir(exist_ok=True)
        (folder / f"ap-hall-{i:03}.log").write_text(capture(host=f"ap-hall-{i:03}", ip=f"10.20.40.{i % 250 + 1}"))
    (root / SUMMARY).write_bytes(EARLIER)
    return root


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A small site at ./site, run by its relative name."""
    monkeypatch.chdir(tmp_path)
    return write_site(tmp_path / "site")


def limits(**rlimits):
    """A preexec_fn setting resource limits (RLIMIT_<NAME>=soft) in the child."""
    def apply():
        for name, value in rlimits.items():
            which = getattr(resource, "RLIMIT_" + name.upper())
            hard = resource.getrlimit(which)[1]
            resource.setrlimit(which, (value, hard))
    return apply


def quarnel(*args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("capture_output", True)
    return subprocess.run([QUARNEL, *map(str, args)], timeout=HANG, **kwargs)


def appended(root):
    """What the runs added to the summary file, run banners masked; the
    earlier content must still be there, byte for byte."""
    data = (root / SUMMARY).read_bytes()
    assert data.startswith(EARLIER), "the earlier report was touched"
    return TIMESTAMP.sub(b"Tessaly Run: <time>", data[len(EARLIER):])


def one_line(stderr, pattern):
    assert re.fullmatch(rb"quarnel: " + pattern + rb"\n", stderr), stderr


# ---------------------------------------------------------------------------
# Entry files: refused before the run, nothing written
# ---------------------------------------------------------------------------

def deep(levels):
    return "[" * levels + "]" * levels


ENTRY_FILES = {
    # A value nested far deeper than the machine stack could follow, under a
    # key the command skips.
    "nested-under-unused-key": ("aps.json", '[{"name": "a", "x": ' + deep(100_000) + "}]",
                                rb"bad JSON at offset \d+: nested deeper than 1000 levels"),
    "nested-in-an-object": ("aps.json", '[{"name": "a", "x": ' + '{"k": ' * 5000 + "1" + "}" * 5000 + "}]",
                            rb"bad JSON at offset \d+: nested deeper than 1000 levels"),
    # Escapes of lone surrogates: no summary file can hold them, whichever
    # half, whatever byte they might once have stood for.
    "escaped-undecodable-byte": ("aps.json", '[{"name": "ap-\\udcff"}]',
                                 rb"bad JSON at offset \d+: a lone surrogate is not text"),
    "escaped-high-surrogate": ("aps.json", '[{"model": "\\ud800"}]',
                               rb"bad JSON at offset \d+: a lone surrogate is not text"),
    "escaped-low-surrogate-after-pair": ("aps.json", '[{"ip": "\\ud83d\\ude00\\udc00"}]',
                                         rb"bad JSON at offset \d+: a lone surrogate is not text"),
    "regular-file-over-the-cap": ("aps.csv", "name\n" + " " * (16 << 20),
                                  rb"larger than 16 MiB, which no list of APs is"),
}


@pytest.mark.parametrize("case", ENTRY_FILES)
def test_bad_entry_file_is_refused_before_the_run(site, case):
    name, text, message = ENTRY_FILES[case]
    Path(name).write_text(text)
    proc = quarnel("--enable-failed-file", name, "site")
    assert proc.returncode == 2, proc
    one_line(proc.stderr, rb"--enable-failed-file " + name.encode() + rb": " + message)
    assert proc.stdout == b""
    assert (site / SUMMARY).read_bytes() == EARLIER


@needs_address_space_limit
def test_endless_entry_file_stops_at_the_cap(site):
    # /dev/zero never ends: read whole, it fills any memory the process may
    # have; read up to the cap, it is refused well inside a small limit.
    os.symlink("/dev/zero", "aps.json")
    proc = quarnel("--enable-failed-file", "aps.json", "site", preexec_fn=limits(AS=256 << 20))
    assert proc.returncode == 2, proc
    one_line(proc.stderr, rb"--enable-failed-file aps.json: larger than 16 MiB, which no list of APs is")
    assert (site / SUMMARY).read_bytes() == EARLIER


@pytest.mark.parametrize("text", [
    '[{"name": "ap-annex-07", "x": [[{"a": [1, -2.5e3, {"b": null}]}, "s"], {}, []], "model": "(zr4ma)"}]',
    '[{"notes": ' + deep(1000) + ', "name": "ap-annex-07", "model": "(zr4ma)"}]',
    '[{"name": "ap-annex-07", "model": "(zr4ma)", "ip": "\\ud83d\\ude00"}]',
])
def test_values_under_unused_keys_are_skipped(site, text):
    Path("aps.json").write_text(text)
    proc = quarnel("--quiet", "--enable-failed-file", "aps.json", "site")
    assert proc.returncode == 1, proc
    assert b"  - ap-annex-07 ((zr4ma)) [" in appended(site)


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_signal_while_the_entry_file_waits_for_its_writer(site, sig, status):
    os.mkfifo("aps.json")
    proc = subprocess.Popen([QUARNEL, "--enable-failed-file", "aps.json", "site"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # A writer can open the FIFO without waiting only once the command has
    # it open for reading; held open and silent, it keeps the command
    # waiting in its read.
    deadline = time.monotonic() + HANG
    while True:
        try:
            writer = os.open("aps.json", os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            assert e.errno == errno.ENXIO and time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.01)
    try:
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=HANG)
    finally:
        os.close(writer)
    assert proc.returncode == status, err
    one_line(err, rb"stopped by " + sig.name.encode() + rb" before the run; nothing was written")
    assert out == b""
    assert (site / SUMMARY).read_bytes() == EARLIER


# ---------------------------------------------------------------------------
# Logs that are not regular files, or too large
# ---------------------------------------------------------------------------

def fifo_log(root):
    os.mkfifo(root / "zz.log")  # no writer, ever
    return "site/zz.log", rb"not a regular file \(a FIFO\)"


def device_log(root):
    os.symlink("/dev/zero", root / "floor1" / "zero.log")
    return "site/floor1/zero.log", rb"not a regular file \(a character device\)"


def sparse_log_over_a_gibibyte(root):
    # Sparse: a gibibyte and a byte on paper, nothing on the disk.
    with open(root / "floor2" / "huge.log", "wb") as f:
        f.truncate((1 << 30) + 1)
    return "site/floor2/huge.log", rb"larger than --max-log-size \(1073741824 bytes\)"


@pytest.mark.parametrize("make", [fifo_log, device_log, sparse_log_over_a_gibibyte])
@pytest.mark.parametrize("jobs", ["1", "4"])
def test_log_that_cannot_be_read_safely_ends_the_run(site, make, jobs):
    path, why = make(site)
    proc = quarnel("--quiet", "-j", jobs, "site")
    assert proc.returncode == 3, proc
    one_line(proc.stderr, re.escape(path.encode()) + rb": " + why + rb"; (no log is read from it|not read)")
    assert (site / SUMMARY).read_bytes() == EARLIER


@pytest.mark.parametrize("size, refused", [("1K", False), ("1023", True), ("1k", False)])
def test_max_log_size_bounds_each_log(site, size, refused):
    (site / "ap-annex-09.log").write_bytes(b"x" * 1024)
    for log in site.glob("floor*/*.log"):
        log.unlink()
    proc = quarnel("--quiet", "--max-log-size", size, "site")
    if refused:
        assert proc.returncode == 3, proc
        one_line(proc.stderr, rb"site/ap-annex-09.log: larger than --max-log-size \(1023 bytes\); not read")
        assert (site / SUMMARY).read_bytes() == EARLIER
    else:
        # Read, and unverified: the kilobyte of x says nothing.
        assert proc.returncode == 4, proc


@pytest.mark.parametrize("value", ["0", "", "1T", "2048G", "-1", "1.5G", "12345678901234"])
def test_max_log_size_values_refused(site, value):
    proc = quarnel(f"--max-log-size={value}", "site")
    assert proc.returncode == 2, proc
    one_line(proc.stderr, rb"--max-log-size takes a size [^\n]*'" + re.escape(value.encode()) + rb"'")
    assert (site / SUMMARY).read_bytes() == EARLIER


def test_explain_refuses_what_the_analysis_refuses(site):
    os.mkfifo(site / "zz.log")
    (site / "big.log").write_bytes(capture().encode() + b"x" * 4096)
    proc = quarnel("explain", "--max-log-size", "2K", "site/zz.log", "site/big.log", "site/ap-annex-09.log")
    assert proc.returncode == 3, proc
    assert proc.stderr == (b"quarnel: explain: site/zz.log: not a regular file (a FIFO); no log is read from it\n"
                           b"quarnel: explain: site/big.log: larger than --max-log-size (2048 bytes); not read\n")
    assert proc.stdout.split(b"\n")[0].endswith(b"): site/ap-annex-09.log: ap-annex-09")


@needs_address_space_limit
@pytest.mark.parametrize("options, log_mb, space_mb", [
    # The bound given outright: 16M for six workers.
    (["--max-log-size", "16M", "-j", "6"], 12, 48),
    # The bound that follows from -j alone: 8 MiB a job, 16 MiB for two.
    (["-j", "2"], 20, 40),
], ids=["max-log-size", "per-job"])
def test_bytes_in_flight_stay_under_the_bound(tmp_path, monkeypatch, options, log_mb, space_mb):
    # Six large logs, in an address space that holds one of them beside the
    # process but not two: the workers take turns, as the bound of 16M on
    # the bytes read at once makes them.
    monkeypatch.chdir(tmp_path)
    root = write_site(tmp_path / "site", count=1)
    filler = ("%SYS-6-LOGGED: console line kept for the record " + "x" * 50 + "\n") * ((log_mb << 20) // 100)
    for i in range(6):
        (root / f"ap-big-{i}.log").write_text(capture(host=f"ap-big-{i}", ip=f"10.1.0.{i + 2}") + filler)
    env = dict(os.environ, MALLOC_ARENA_MAX="1")  # one heap, so the limit counts logs, not arenas
    proc = quarnel("--quiet", *options, "site", env=env,
                   preexec_fn=limits(AS=space_mb << 20, STACK=1 << 20))
    assert (proc.returncode, proc.stderr) == (1, b"")
    assert b"ap-big-5" in appended(root)


# ---------------------------------------------------------------------------
# The summary file cannot take the report
# ---------------------------------------------------------------------------

def file_size_limit(root):
    # Past the earlier report, room for a little of the new one only.
    return limits(FSIZE=len(EARLIER) + 300), errno.EFBIG


def full_disk(root):
    (root / SUMMARY).unlink()
    (root / SUMMARY).symlink_to("/dev/full")
    return None, errno.ENOSPC


@pytest.mark.parametrize("condition", [file_size_limit, full_disk])
def test_write_error_names_the_summary_file(site, condition):
    preexec, err = condition(site)
    Path("run.json").write_text("earlier document\n")
    proc = quarnel("--quiet", "--json", "run.json", "site", preexec_fn=preexec)
    assert proc.returncode == 3, proc
    assert proc.stderr == (f"quarnel: OSError: [Errno {err}] {os.strerror(err)}: "
                           f"'site/{SUMMARY}'\n").encode()
    if condition is file_size_limit:
        assert (site / SUMMARY).read_bytes()[:len(EARLIER)] == EARLIER
    assert Path("run.json").read_text() == "earlier document\n"


# ---------------------------------------------------------------------------
# A directory whose listing breaks off part of the way through
# ---------------------------------------------------------------------------

# Preloaded into a run: reading a directory named "breaks" fails with EIO
# after BREAK_AFTER entries, as a disk error in the middle of a listing does.
LISTING_BREAKS = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static struct { DIR *d; long n; } seen[64];

static int breaks(DIR *d) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(d));
    ssize_t k = readlink(link, path, sizeof path - 1);
    if (k < 0) return 0;
    path[k] = 0;
    const char *slash = strrchr(path, '/');
    return slash && strcmp(slash + 1, "breaks") == 0;
}

static long *count_of(DIR *d) {
    for (int i = 0; i < 64; ++i) if (seen[i].d == d) return &seen[i].n;
    for (int i = 0; i < 64; ++i) if (!seen[i].d) { seen[i].d = d; seen[i].n = 0; return &seen[i].n; }
    return NULL;
}

#define WRAP(name, type)                                                   \
    type *name(DIR *d) {                                                   \
        static type *(*real)(DIR *);                                       \
        if (!real) real = (type * (*)(DIR *)) dlsym(RTLD_NEXT, #name);     \
        long *n = breaks(d) ? count_of(d) : NULL;                          \
        if (n && ++*n > atol(getenv("BREAK_AFTER"))) {                     \
            errno = EIO;                                                   \
            return NULL;                                                   \
        }                                                                  \
        return real(d);                                                    \
    }
WRAP(readdir, struct dirent)
WRAP(readdir64, struct dirent64)

int closedir(DIR *d) {
    static int (*real)(DIR *);
    if (!real) real = (int (*)(DIR *))dlsym(RTLD_NEXT, "closedir");
    for (int i = 0; i < 64; ++i) if (seen[i].d == d) seen[i].d = NULL;
    return real(d);
}
"""


@pytest.fixture(scope="module")
def listing_breaks(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    root = tmp_path_factory.mktemp("preload")
    (root / "breaks.c").write_text(LISTING_BREAKS)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(root / "breaks.so"), str(root / "breaks.c"), "-ldl"],
                   check=True)
    # After a sanitizer's runtime, which must stay first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(root / "breaks.so")]))
    return {**os.environ, "LD_PRELOAD": preload}


ANALYSE_IN_MODULE = """
import json, sys, Quarnel
records, _ = Quarnel.analyze_logs("site")
sys.stderr.write(json.dumps([r["ap_name"] for r in records]) + "\\n")
"""


@pytest.mark.parametrize("break_after", [1, 150])
def test_listing_that_breaks_off_loses_only_its_own_logs(tmp_path, monkeypatch, listing_breaks, break_after):
    # The workers start reading a directory's logs while it is still being
    # listed: a listing that then breaks off must take back every one of
    # them, whether a few dozen were read already or none.  The broken
    # directory comes first in the walk, so that the logs after it take the
    # places its logs had.
    monkeypatch.chdir(tmp_path)
    env = {**listing_breaks, "BREAK_AFTER": str(break_after)}
    site = tmp_path / "site"
    (site / "breaks").mkdir(parents=True)
    for other in ("fine", "good", "whole", "sound", "spare", "intact"):
        (site / other).mkdir()
        walked = [entry.name for entry in os.scandir(site)]
        if walked.index("breaks") < walked.index(other):
            break
        (site / other).rmdir()
    else:
        pytest.fail("no name that the listing puts after the broken directory")
    for folder, count in (("breaks", 300), (other, 40)):
        for i in range(count):
            host = f"ap-{folder}-{i:03}"
            (site / folder / f"{host}.log").write_text(capture(**{**EXPOSED, "host": host}))
    fine = sorted(f"ap-{other}-{i:03}" for i in range(40))
    warning = rb"site/breaks: cannot list this directory \(Input/output error\); its logs are not in the report"

    documents = []
    for jobs in ("1", "4", "15"):
        (tmp_path / "site" / SUMMARY).unlink(missing_ok=True)
        proc = quarnel("--quiet", "-j", jobs, "--json", f"run-{jobs}.json", "--db", f"runs-{jobs}.db", "site", env=env)
        assert proc.returncode == 1, proc
        one_line(proc.stderr, warning)
        document = json.loads(Path(f"run-{jobs}.json").read_text())
        assert sorted(ap["ap_name"] for ap in document["aps"]) == fine
        documents.append(document["aps"])
        with sqlite3.connect(f"runs-{jobs}.db") as db:
            rows = db.execute(f"SELECT row, name, {AP_FILE} FROM ap JOIN run ON run.id = ap.run_id"
                              " ORDER BY row").fetchall()
        assert [row for row, _, _ in rows] == list(range(1, 41))
        assert [name for _, name, _ in rows] == [ap["ap_name"] for ap in document["aps"]]
        assert all(f"/{other}/{name}.log" in file for _, name, file in rows)
    assert documents[1] == documents[0] and documents[2] == documents[0]

    (tmp_path / "site" / SUMMARY).unlink()
    proc = subprocess.run([sys.executable, "-c", ANALYSE_IN_MODULE], env=env, capture_output=True, timeout=HANG)
    assert proc.returncode == 0, proc
    assert json.loads(proc.stderr.splitlines()[-1]) == [ap["ap_name"] for ap in documents[0]]


# ---------------------------------------------------------------------------
# Worker threads that cannot be started
# ---------------------------------------------------------------------------

def as_nobody_with_one_process():
    # The limit counts the user's processes and threads, and binds only
    # below root: as nobody, with this process already the one allowed.
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))


THREAD_SHORTAGES = {
    "process-limit": (["-j", "8"], as_nobody_with_one_process,
                      rb"-j 8: no worker thread could be started \([^)]+\); the logs are read one at a time"),
    "address-space": (["-j", "4096"], limits(AS=256 << 20),
                      rb"-j 4096: \d+ of the 4096 worker threads could be started \([^)]+\); the run goes on with them"),
}


@pytest.mark.parametrize("case", THREAD_SHORTAGES)
def test_run_goes_on_with_the_workers_that_started(shared_workdir, open_up, case):
    args, preexec, message = THREAD_SHORTAGES[case]
    if case == "address-space" and SANITIZED:
        pytest.skip("an address-space limit starves the sanitizer's own allocator")
    root = write_site(shared_workdir / "site", count=40)
    open_up(root)
    os.chmod(root, 0o777)
    os.chmod(root / SUMMARY, 0o666)
    want = quarnel("-j", "1", "site")
    assert (want.returncode, want.stderr) == (1, b"")
    report = appended(root)
    (root / SUMMARY).write_bytes(EARLIER)

    proc = quarnel(*args, "site", preexec_fn=preexec)
    assert proc.returncode == 1, proc
    one_line(proc.stderr, message)
    assert proc.stdout == want.stdout
    assert appended(root) == report


# ---------------------------------------------------------------------------
# SIGINT and SIGTERM
# ---------------------------------------------------------------------------

STOPS = [(signal.SIGINT, 130, "1"), (signal.SIGTERM, 143, "4")]


def drain(fd, proc):
    """Everything the command writes to `fd` until it exits."""
    chunks = []
    deadline = time.monotonic() + HANG
    while True:
        exited = proc.poll() is not None
        ready, _, _ = select.select([fd], [], [], 0.05)
        try:
            chunk = os.read(fd, 65536) if ready else b""
        except BlockingIOError:  # a FIFO between two writers: a new one, no data yet
            chunk, ready = b"", False
        chunks.append(chunk)
        if not chunk:
            if exited:
                return b"".join(chunks)
            assert time.monotonic() < deadline, "the command hung"
            if ready:
                time.sleep(0.01)  # end of file: no writer, for the moment


@pytest.mark.parametrize("earlier_json", [True, False])
@pytest.mark.parametrize("sig, status, jobs", STOPS)
def test_signal_before_the_report_writes_nothing(tmp_path, monkeypatch, sig, status, jobs, earlier_json):
    # The trace goes into a pipe of one page that the test leaves unread:
    # the command fills it long before its last log and then waits in its
    # write, which is where the signal finds it.
    monkeypatch.chdir(tmp_path)
    root = write_site(tmp_path / "site", count=200)
    if earlier_json:
        Path("run.json").write_text("earlier document\n")
    proc, read_end = held_run("-j", jobs, "--json", "run.json", "site", stderr=subprocess.PIPE)
    try:
        proc.send_signal(sig)
        drain(read_end, proc)
        err = proc.stderr.read()
        proc.wait(timeout=HANG)
    finally:
        os.close(read_end)
        proc.stderr.close()
    assert proc.returncode == status, err
    one_line(err, rb"stopped by " + sig.name.encode() + rb" before the report; nothing was written")
    assert (root / SUMMARY).read_bytes() == EARLIER
    if earlier_json:
        assert Path("run.json").read_text() == "earlier document\n"
    else:
        assert not Path("run.json").exists(), "the JSON file made for the run was left behind"


@pytest.mark.parametrize("sig, status, jobs", STOPS)
def test_signal_during_the_report_finishes_it(tmp_path, monkeypatch, sig, status, jobs):
    # The summary file is a FIFO of one page that the test reads: once
    # report text comes out of it, the report has begun, and it cannot end
    # before the test reads on, so the signal sent then finds the command
    # in the report; it must wait for the report's end.
    monkeypatch.chdir(tmp_path)
    root = write_site(tmp_path / "site", count=60)
    want = quarnel("--quiet", "site")
    assert want.returncode == 1, want
    report = appended(root)
    (root / SUMMARY).unlink()
    os.mkfifo(root / SUMMARY)
    reader = os.open(root / SUMMARY, os.O_RDONLY | os.O_NONBLOCK)
    fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
    assert len(report) > 2 * fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ)
    with open("trace.txt", "wb") as trace:
        proc = subprocess.Popen([QUARNEL, "--trace", "-j", jobs, "--json", "run.json", "site"],
                                stdin=subprocess.DEVNULL, stdout=trace, stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([reader], [], [], HANG)
        first = os.read(reader, 1)
        assert first, "no report came out of the summary file"
        proc.send_signal(sig)
        got = first + drain(reader, proc)
        err = proc.stderr.read()
        proc.wait(timeout=HANG)
    finally:
        os.close(reader)
        proc.stderr.close()
    assert proc.returncode == status, err
    one_line(err, rb"stopped by " + sig.name.encode() + rb" once the report was complete")
    assert TIMESTAMP.sub(b"Tessaly Run: <time>", got) == report
    assert Path("trace.txt").read_bytes().endswith(f"DEBUG summary_filename: site/{SUMMARY}\n".encode())
    assert json.loads(Path("run.json").read_text())["summary_file"] == f"site/{SUMMARY}"


# ---------------------------------------------------------------------------
# A standard output that goes away
# ---------------------------------------------------------------------------

def closed_before_start(read_end):
    os.close(read_end)


def closed_after_the_first_line(read_end):
    # As `| head -1` does: it reads its line and leaves.
    with os.fdopen(read_end, "rb") as r:
        r.readline()


@pytest.mark.parametrize("reader", [closed_before_start, closed_after_the_first_line])
def test_closed_stdout_ends_the_trace_not_the_run(tmp_path, monkeypatch, reader):
    monkeypatch.chdir(tmp_path)
    root = write_site(tmp_path / "site", count=200)
    want = quarnel("--quiet", "--json", "want.json", "site")
    report = appended(root)
    (root / SUMMARY).write_bytes(EARLIER)

    read_end, write_end = os.pipe()
    if reader is closed_before_start:
        reader(read_end)
    proc = subprocess.Popen([QUARNEL, "--json", "run.json", "site"],
                            stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    if reader is closed_after_the_first_line:
        reader(read_end)
    _, err = proc.communicate(timeout=HANG)
    assert (proc.returncode, err) == (want.returncode, b"")
    assert appended(root) == report
    assert Path("run.json").read_bytes() == Path("want.json").read_bytes()


def test_explain_to_a_closed_stdout(site):
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.run([QUARNEL, "explain", "site/ap-annex-09.log", "site/floor1/ap-hall-001.log"],
                          stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE, timeout=HANG)
    os.close(write_end)
    assert (proc.returncode, proc.stderr) == (0, b"")
