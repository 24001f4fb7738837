"""Calls from several interpreter threads at once give the single-threaded
results.

The module keeps no state between calls, so nothing that one call does may
show in another.  The trace is written to sys.stdout, which every thread
shares; the tests point it at one stream for their whole run and compare
only results and summary files, never the interleaved trace.

That stream's write() is Python code, and the switch interval is cut to a
microsecond: the interpreter then hands the lock to other threads while a
call is suspended in the middle of its trace, which is where shared state
in the module would show.
"""

import io
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import Quarnel

from names import EXTRACTORS  # noqa: E402
from captures import capture  # noqa: E402

ANALYZE_THREADS = 4
EXTRACT_THREADS = 4
RUNS = 150
CALLS = 3_000


# Every verdict a site can produce, so that records of every option are built.
SITE_LOGS = {
    "ap-lobby-01.log": capture("ap-lobby-01", "10.20.30.11"),
    "ap-cafe-02.log": capture("ap-cafe-02", "10.20.30.12", running="17.12.4.212", part2="74.4M"),
    "floor2/ap-f2-07.log": capture("ap-f2-07", "10.20.32.7", running="17.12.4.212", part2="12.0M",
                                   integrity="Bad"),
    "floor2/ap-f2-08.log": capture("ap-f2-08", "10.20.32.8", boot="part2", part1="96.0M", part2="40.0M"),
    "floor2/ap-f2-09.log": capture("ap-f2-09", "10.20.32.9", boot="part2", running="17.12.4.212",
                                   backup="17.9.4.100"),
    "yard/ap-yard-11.log": capture("ap-yard-11", "10.20.33.11", integrity="Bad"),
    "yard/ap-yard-12.log": "ap-yard-12#show clock\n*09:03:21.549 UTC Thu Mar 7 2024\n",
}
ENABLE_FAILED = [{"name": "ap-roof-21", "model": "(zr4mb)", "ip": "10.20.34.21"}, {"ip": "10.20.34.22"}]


class SharedTrace(io.StringIO):
    def write(self, s):
        return super().write(s)


@pytest.fixture
def shared_stdout(monkeypatch):
    out = SharedTrace()
    monkeypatch.setattr(sys, "stdout", out)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield out
    finally:
        sys.setswitchinterval(interval)


def make_site(path, variant):
    for name, text in SITE_LOGS.items():
        # Each site differs a little, so that one site's records cannot pass
        # for another's.
        text = text.replace("10.20.", f"10.{20 + variant}.")
        p = path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text, encoding="utf-8")
    return str(path)


def report_of(summary):
    text = Path(summary).read_text(encoding="utf-8")
    os.remove(summary)
    return re.sub(r"(?m)^Tessaly Run: .*$", "Tessaly Run: <time>", text)


def outcome(fn, *args):
    try:
        return "ok", fn(*args)
    except Exception as e:
        return type(e).__name__, str(e)


def run_threads(workers):
    """Start every worker at the same moment; return what went wrong."""
    problems = []
    barrier = threading.Barrier(len(workers))

    def guarded(work):
        try:
            barrier.wait()
            work(problems)
        except BaseException as e:  # a crash in a worker is a finding, not a hang
            problems.append(f"{threading.current_thread().name}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=guarded, args=(w,), name=f"worker-{i}") for i, w in enumerate(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not [t.name for t in threads if t.is_alive()], "a worker hung"
    return problems


def test_analyses_and_extractors_in_eight_threads(tmp_path, shared_stdout):
    sites = [make_site(tmp_path / f"site-{i}", i) for i in range(ANALYZE_THREADS)]
    shared = make_site(tmp_path / "shared", 9)
    logs = [os.path.join(shared, name) for name in SITE_LOGS] + [os.path.join(shared, "gone.log"), shared]

    expected_runs = []
    for site in sites:
        rows, summary = Quarnel.analyze_logs(site, ENABLE_FAILED)
        expected_runs.append((rows, report_of(summary)))
    expected_calls = {(name, log): outcome(getattr(Quarnel, name), log) for name in EXTRACTORS for log in logs}
    assert any(o[0] == "FileNotFoundError" for o in expected_calls.values())
    assert all(len(rows) == 7 for rows, _ in expected_runs)
    assert len({r["recovery"] for r in expected_runs[0][0]}) == 5

    def analyst(index):
        site, (want_rows, want_report) = sites[index], expected_runs[index]

        def work(problems):
            for run in range(RUNS):
                rows, summary = Quarnel.analyze_logs(site, ENABLE_FAILED)
                if rows != want_rows:
                    problems.append(f"{site} run {run}: records {rows!r}")
                if report_of(summary) != want_report:
                    problems.append(f"{site} run {run}: summary file differs")
        return work

    def extractor(index):
        plan = list(expected_calls.items())
        plan = plan[index::EXTRACT_THREADS] + plan[:index:EXTRACT_THREADS]

        def work(problems):
            for i in range(CALLS):
                (name, log), want = plan[(i * 7) % len(plan)]
                got = outcome(getattr(Quarnel, name), log)
                if got != want:
                    problems.append(f"{name}({log!r}): {got!r} != {want!r}")
        return work

    problems = run_threads([analyst(i) for i in range(ANALYZE_THREADS)]
                           + [extractor(i) for i in range(EXTRACT_THREADS)])
    assert problems == []


def test_analysis_started_from_inside_another_analysis_trace(tmp_path, monkeypatch):
    # A stream that reacts to the trace (a log shipper, a progress display)
    # may itself call into the module while a call is suspended in it.
    outer = make_site(tmp_path / "outer", 1)
    inner = make_site(tmp_path / "inner", 2)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    want_outer = Quarnel.analyze_logs(outer, ENABLE_FAILED)
    want_outer = want_outer[0], report_of(want_outer[1])
    want_inner = Quarnel.analyze_logs(inner)
    want_inner = want_inner[0], report_of(want_inner[1])

    nested = []

    class Reentrant(io.StringIO):
        def write(self, s):
            if s.startswith("[PARSER] PROCESSING: " + outer):
                rows, summary = Quarnel.analyze_logs(inner)
                nested.append((rows, report_of(summary)))
            return super().write(s)

    monkeypatch.setattr(sys, "stdout", Reentrant())
    rows, summary = Quarnel.analyze_logs(outer, ENABLE_FAILED)

    assert nested == [want_inner] * len(SITE_LOGS)
    assert (rows, report_of(summary)) == want_outer


# ---------------------------------------------------------------------------
# The interpreter's lock is released while a call waits on a file
# ---------------------------------------------------------------------------

# Runs in a child, so that a call that waits holding the lock shows as a
# time-out instead of a suite that never ends: the writer feeding the FIFO is
# a thread of the same interpreter, and could not write a byte.  A counter
# thread spins meanwhile; the writer notes its count at every piece it feeds.
SLOW_FIFO_CHILD = """
import json, os, sys, threading, time
import Quarnel

call, fifo, target, text = sys.argv[1:5]
data = text.encode()
ticks = 0
done = False
seen = []

def count():
    global ticks
    while not done:
        ticks += 1

def feed():
    with open(fifo, "wb", buffering=0) as w:
        for i in range(0, len(data), 61):
            w.write(data[i:i + 61])
            seen.append(ticks)
            time.sleep(0.01)

threads = [threading.Thread(target=count), threading.Thread(target=feed)]
for t in threads:
    t.start()
try:
    if call == "_read_lines":
        result = "".join(Quarnel._read_lines(target))
    else:
        sys.stdout = None  # no trace: nothing but the call itself to let others run
        rows, summary = Quarnel.analyze_logs(target)
        sys.stdout = sys.__stdout__
        result = [row["ap_name"] for row in rows]
finally:
    done = True
    for t in threads:
        t.join()
print(json.dumps({"result": result, "seen": seen}))
"""


def slow_fifo_site(tmp_path):
    """A site of one log and one FIFO named like a log, whose writer (the
    child) feeds it `text` slowly: the site, the FIFO and that text."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "ap-lobby-01.log").write_text(capture(), encoding="utf-8")
    fifo = site / "ap-slow-05.log"
    os.mkfifo(fifo)
    text = capture("ap-slow-05", "10.20.30.15", running="17.12.4.212", part2="74.4M")
    return site, fifo, text


@pytest.mark.parametrize("call", ["_read_lines", "analyze_logs"])
def test_other_threads_run_while_a_call_waits_on_a_slow_fifo(tmp_path, call):
    site, fifo, text = slow_fifo_site(tmp_path)
    target = fifo if call == "_read_lines" else site

    try:
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(SLOW_FIFO_CHILD), call, str(fifo),
                               str(target), text], capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the call kept the interpreter's lock while it waited: the writer thread never ran")
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)

    assert report["result"] == (text if call == "_read_lines" else ["ap-slow-05"])
    seen = report["seen"]
    assert len(seen) > 10
    # The counter went on between the first piece and the last, all of which
    # the call was waiting for.
    assert seen[-1] > seen[0]


# ---------------------------------------------------------------------------
# What the trace holds is out before others can run
# ---------------------------------------------------------------------------

# A feeder thread writes the FIFO log only once the trace in a StringIO has
# announced it, and a timer's handler prints to the same stream meanwhile.
# The trace may reach such a stream in fewer writes, but every line written
# before the call waits must be there while it waits, and a handler's output
# must land between whole lines, where print() would have put it.
WAITING_READER_CHILD = """
import io, json, signal, sys, threading, time
import Quarnel

site, fifo, text = sys.argv[1:4]
trace = io.StringIO()

def tick(signum, frame):
    print("tick")

def feed():
    want = "[PARSER] PROCESSING: " + fifo + "\\n"
    while want not in trace.getvalue():
        time.sleep(0.005)
    time.sleep(0.2)
    with open(fifo, "w") as w:
        w.write(text)

signal.signal(signal.SIGALRM, tick)
feeder = threading.Thread(target=feed)
feeder.start()
sys.stdout = trace
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
try:
    rows, summary = Quarnel.analyze_logs(site)
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
    sys.stdout = sys.__stdout__
feeder.join()
print(json.dumps({"trace": trace.getvalue(), "rows": [r["ap_name"] for r in rows]}))
"""


def test_trace_is_out_before_the_call_waits_and_handlers_print_between_lines(tmp_path):
    site, fifo, text = slow_fifo_site(tmp_path)
    try:
        proc = subprocess.run([sys.executable, "-c", WAITING_READER_CHILD, str(site), str(fifo), text],
                              capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the trace announcing the FIFO was held back while the call waited on it")
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report["rows"] == ["ap-slow-05"]

    lines = report["trace"].split("\n")
    assert all(line == "tick" or "tick" not in line for line in lines)
    announced = lines.index(f"[PARSER] PROCESSING: {fifo}")
    named = lines.index("[PARSER] AP Name      : ap-slow-05")
    # The handler ran while the call waited on the FIFO, after the line that
    # announced it.
    assert set(lines[announced + 1:named]) == {"tick"}


# ---------------------------------------------------------------------------
# Logs read ahead on worker threads
# ---------------------------------------------------------------------------

# With the trace dropped or going to a stream of the interpreter's own types,
# regular-file logs are read on worker threads, ahead of the trace; a stream
# whose write is the caller's code keeps every read on the calling thread,
# each after the trace has named its log.  Both ways must give the same
# records, summary, trace and error, whatever stands among the logs: a FIFO
# (read on the calling thread when its turn comes, fed only once the trace
# has named it), a socket, a dangling link, or a regular file whose read
# fails on the worker.
def bound_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))


# How to make each odd log, and how the call ends.
ODD_LOGS = {
    "fifo": (os.mkfifo, "ok"),
    "socket": (bound_socket, "OSError"),
    "dangling link": (lambda p: os.symlink("nowhere.log", p), "FileNotFoundError"),
    "read fails": (lambda p: os.symlink("/proc/self/mem", p), "OSError"),
}


def mixed_site(path, odd):
    """More regular logs than are read ahead at once (256), with an odd one
    amid them in the walk order."""
    path.mkdir()
    for i in range(300):
        (path / f"ap-{i:03d}.log").write_text(
            capture(f"ap-{i:03d}", f"10.20.{i // 250}.{i % 250}", part2=f"{20 + i % 90}.0M"), encoding="utf-8")
    odd_path = path / "ap-odd.log"
    ODD_LOGS[odd][0](odd_path)
    return str(path), str(odd_path)


def analysis_with(site, fifo, stream):
    """analyze_logs(site) with sys.stdout = stream: its outcome and trace.  A
    FIFO log is fed once the trace has named it (at once with no trace)."""
    feeder = None
    if fifo:
        def feed():
            want = f"[PARSER] PROCESSING: {fifo}\n"
            for _ in range(2000):
                if stream is None or want in stream.getvalue():
                    break
                threading.Event().wait(0.005)
            with open(fifo, "w") as w:
                w.write(capture("ap-fifo", "10.20.31.1", running="17.12.4.212", part2="74.4M"))
        feeder = threading.Thread(target=feed)
        feeder.start()
    saved = sys.stdout
    sys.stdout = stream
    try:
        rows, summary = Quarnel.analyze_logs(site)
        got = ("ok", rows, report_of(summary))
    except OSError as e:
        got = (type(e).__name__, e.errno, e.filename, str(e))
    finally:
        sys.stdout = saved
        if feeder:
            feeder.join()
    return got, None if stream is None else stream.getvalue()


@pytest.mark.parametrize("odd", ODD_LOGS)
def test_logs_read_ahead_give_what_the_calling_thread_reads(tmp_path, odd):
    site, odd_path = mixed_site(tmp_path / "site", odd)
    fifo = odd_path if odd == "fifo" else None

    on_caller, caller_trace = analysis_with(site, fifo, SharedTrace())
    ahead, ahead_trace = analysis_with(site, fifo, io.StringIO())
    dropped, _ = analysis_with(site, fifo, None)

    assert ahead == on_caller
    assert ahead_trace == caller_trace
    assert dropped == on_caller
    assert ahead[0] == ODD_LOGS[odd][1]
    if odd == "fifo":
        assert "ap-fifo" in [row["ap_name"] for row in ahead[1]]


@pytest.mark.parametrize("threads", ["start", "cannot start"])
@pytest.mark.parametrize("unreadable", [False, True])
def test_workers_that_fail_to_open_or_to_start_change_nothing(shared_dir, unprivileged, open_up, threads,
                                                               unreadable):
    # Where file modes bind: a log that cannot be opened fails on a worker
    # as it fails on the calling thread; a process that may start no thread
    # reads every log on the calling thread, with the same trace.
    site, odd_path = mixed_site(shared_dir / "site", "read fails")
    os.remove(odd_path)
    open_up(site)
    os.chmod(site, 0o777)
    if unreadable:
        os.chmod(os.path.join(site, "ap-170.log"), 0)

    def body():
        if threads == "cannot start":
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        return [analysis_with(site, None, SharedTrace()), analysis_with(site, None, io.StringIO())]

    report = unprivileged(body)
    on_caller, ahead = report["result"]
    assert ahead == on_caller
    assert ahead[0][0] == ("PermissionError" if unreadable else "ok")
