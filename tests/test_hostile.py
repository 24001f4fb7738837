"""analyze_logs on log trees that fight back.

The log directory is filled by a collector running on a shared jump host, so
the tree can hold link loops, links out of the tree, directories the process
may not read, files that disappear or grow while the analysis runs, names
that are not UTF-8, huge flat directories and absurdly deep ones.  Each test
builds such a tree from real files and checks that the call either completes
with the right result or fails with the interpreter's own error, leaving the
summary file as the report stage promises.

The debug trace goes to whatever ``sys.stdout`` is at the moment of writing;
the tests put an ``io.StringIO`` there (pytest's capture would refuse the
surrogate escapes of non-UTF-8 names) and, for the vanishing and growing
logs, an object that acts on the log when the trace names it.
"""

import errno
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import Quarnel
from captures import capture, capture_tail  # noqa: E402

HEADERS = ["AP Name", "Model", "Primary Image", "Primary Buggy", "Backup Image", "Backup Buggy",
           "Boot Partition", "Image Integrity Failed", "Part1 Free MB", "Part2 Free MB", "Low Memory"]
HEADER_LINE = "".join(h.ljust(22) for h in HEADERS) + "\n"
SEPARATOR_LINE = "-" * 242 + "\n"
TABLE_TITLE = "=========== AP FLASH CHECK STATUS SUMMARY ===========\n\n"


# An exposed AP: buggy running image, booting from part1, part2 nearly full.
EXPOSED = dict(host="ap-annex-09", ip="10.20.31.9", running="17.12.4.212", part2="12.0M")


def write(path, text):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def write_bytes_name(path, text):
    """Create a file whose path is given as file-system bytes."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, text.encode("utf-8"))
    finally:
        os.close(fd)


def summary_of(log_dir):
    return os.path.join(log_dir, f"Status_check_results_{os.path.basename(log_dir)}.log")


def found(trace):
    return [line[len("FOUND FILE: "):] for line in trace.split("\n") if line.startswith("FOUND FILE: ")]


def processed(trace):
    prefix = "[PARSER] PROCESSING: "
    return [line[len(prefix):] for line in trace.split("\n") if line.startswith(prefix)]


def table_names(report):
    """AP names of the status rows of every report in a summary file."""
    names, in_table = [], False
    for line in report.split("\n"):
        if line == SEPARATOR_LINE[:-1]:
            in_table = True
        elif in_table and line == "":
            in_table = False
        elif in_table:
            names.append(line[:22].rstrip())
    return names


def without_timestamp(report):
    return re.sub(r"(?m)^Tessaly Run: .*$", "Tessaly Run: <time>", report)


class Trace(io.StringIO):
    """Stands in for sys.stdout; runs ``action`` once, at the moment the
    trace holds ``line`` in full (the module writes the text and the line
    feed separately, and may split either)."""

    def __init__(self, line=None, action=None):
        super().__init__()
        self.line, self.action, self.fired = line, action, False

    def write(self, s):
        n = super().write(s)
        if self.line is not None and not self.fired and self.line in self.getvalue():
            self.fired = True
            self.action()
        return n


@pytest.fixture
def trace(monkeypatch):
    def install(line=None, action=None):
        out = Trace(line, action)
        monkeypatch.setattr(sys, "stdout", out)
        return out
    return install


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


# --- links ------------------------------------------------------------------

def test_links_to_directories_are_listed_but_never_entered(workdir, trace):
    write("outside/ap-annex-09.log", capture(**EXPOSED))
    write("site/ap-lobby-01.log", capture())
    write("site/floor2/ap-f2-07.log", capture(host="ap-f2-07", ip="10.20.32.7"))
    os.symlink("b", "site/a")                           # a -> b -> a: a loop of two
    os.symlink("a", "site/b")
    os.symlink(".", "site/self")                        # the directory holding the link
    os.symlink("..", "site/floor2/up")                  # its parent
    os.symlink("../outside", "site/annex")              # out of the tree, relative
    os.symlink(str(workdir / "outside"), "site/floor2/annex")  # and absolute

    out = trace()
    rows, summary = Quarnel.analyze_logs("site")
    text = out.getvalue()

    listed = found(text)
    assert sorted(listed) == sorted(["site/a", "site/b", "site/ap-lobby-01.log", "site/floor2/ap-f2-07.log"])
    # Nothing is listed through a link: not the tree again, not the outside.
    assert not [p for p in listed if re.search(r"/(self|up|annex)(/|$)", p)]
    assert "ap-annex-09" not in text
    assert sorted(processed(text)) == ["site/ap-lobby-01.log", "site/floor2/ap-f2-07.log"]
    assert rows == []
    report = Path(summary).read_text(encoding="utf-8")
    assert sorted(table_names(report)) == ["ap-f2-07", "ap-lobby-01"]


def test_log_dir_given_as_a_link_is_walked(workdir, trace):
    write("archive/2024-03-07/ap-lobby-01.log", capture())
    os.symlink("archive/2024-03-07", "latest")
    out = trace()
    rows, summary = Quarnel.analyze_logs("latest")
    assert found(out.getvalue()) == ["latest/ap-lobby-01.log"]
    assert summary == "latest/Status_check_results_latest.log"
    assert table_names(Path(summary).read_text(encoding="utf-8")) == ["ap-lobby-01"]


def test_log_named_link_loop_ends_the_call(workdir, trace):
    write("site/ap-lobby-01.log", capture())
    os.symlink("ap-loop.log", "site/ap-loop.log")
    out = trace()
    with pytest.raises(OSError) as err:
        Quarnel.analyze_logs("site")
    assert err.value.errno == errno.ELOOP
    assert err.value.filename == "site/ap-loop.log"
    assert "FOUND FILE: site/ap-loop.log" in out.getvalue()
    assert not os.path.exists("site/Status_check_results_site.log")


# --- permissions, where file modes bind (as nobody, when the suite runs as root) ---

# The same bits for owner, group and others, so that the modes mean the same
# whether the test runs as root (and the child as nobody) or as a plain user.
@pytest.mark.parametrize("mode", [
    pytest.param(0o000, id="no-permission"),
    pytest.param(0o111, id="search-only"),
])
def test_subdirectory_that_cannot_be_listed_is_skipped(shared_dir, unprivileged, open_up, mode):
    site = shared_dir / "site"
    write(site / "ap-lobby-01.log", capture())
    write(site / "locked" / "ap-annex-09.log", capture(**EXPOSED))
    write(site / "locked" / "inner" / "ap-deep-02.log", capture(host="ap-deep-02"))
    write(site / "open" / "ap-f2-07.log", capture(host="ap-f2-07", ip="10.20.32.7"))
    open_up(site)
    os.chmod(site, 0o777)  # the child writes the summary file here
    os.chmod(site / "locked", mode)

    got = unprivileged(lambda: Quarnel.analyze_logs(str(site)))

    assert "error" not in got, got
    assert sorted(found(got["trace"])) == [f"{site}/ap-lobby-01.log", f"{site}/open/ap-f2-07.log"]
    rows, summary = got["result"]
    assert rows == []
    assert summary == summary_of(str(site))
    assert sorted(table_names(Path(summary).read_text(encoding="utf-8"))) == ["ap-f2-07", "ap-lobby-01"]


def test_subdirectory_listed_but_not_searchable_ends_the_call_at_its_log(shared_dir, unprivileged,
                                                                         open_up):
    # Read permission without search permission: the names can be listed,
    # so the log is found, but it cannot be opened.
    site = shared_dir / "site"
    write(site / "ap-lobby-01.log", capture())
    write(site / "listonly" / "ap-annex-09.log", capture(**EXPOSED))
    open_up(site)
    os.chmod(site, 0o777)
    os.chmod(site / "listonly", 0o444)

    got = unprivileged(lambda: Quarnel.analyze_logs(str(site)))

    hidden = f"{site}/listonly/ap-annex-09.log"
    assert hidden in found(got["trace"])
    assert got["error"] == "PermissionError"
    assert got["errno"] == errno.EACCES
    assert got["filename"] == hidden
    assert not os.path.exists(summary_of(str(site)))


def test_read_only_log_directory_keeps_the_earlier_report(shared_dir, unprivileged, open_up,
                                                          monkeypatch):
    site = shared_dir / "site"
    write(site / "ap-lobby-01.log", capture())
    write(site / "floor2" / "ap-annex-09.log", capture(**EXPOSED))
    open_up(site)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    _, summary = Quarnel.analyze_logs(str(site))  # the earlier run, with every right
    before = Path(summary).read_bytes()
    os.chmod(summary, 0o444)
    os.chmod(site, 0o555)

    got = unprivileged(lambda: Quarnel.analyze_logs(str(site)))

    assert got["error"] == "PermissionError", got
    assert got["errno"] == errno.EACCES
    assert got["filename"] == summary
    assert "[PARSER] AP Name      : ap-annex-09" in got["trace"]
    assert "DEBUG summary_filename:" not in got["trace"]
    assert Path(summary).read_bytes() == before


# --- logs that change under the analysis -----------------------------------------
#
# A log is named in its "[PARSER] PROCESSING: " line before it is read.  It is
# read once for all ten extractors, so a change after that (here: once its
# identity lines are out) no longer reaches this AP's verdict: every AP is
# judged on one consistent reading of its log.

PROCESSING = "[PARSER] PROCESSING: site/zz/ap-lobby-01.log\n"
IDENTITY_DONE = PROCESSING + (
    "[PARSER] AP Name      : ap-lobby-01\n"
    "[PARSER] AP Model     : (zr4ma)\n"
    "[PARSER] AP IP        : 10.20.30.11\n"
    "[PARSER] Model Allowed: True\n")


def test_log_that_vanishes_ends_the_call(workdir, trace):
    write("site/ap-f2-07.log", capture(host="ap-f2-07", ip="10.20.32.7"))
    write("site/zz/ap-lobby-01.log", capture())  # evaluated last: the other AP's rows are dropped
    out = trace(PROCESSING, lambda: os.remove("site/zz/ap-lobby-01.log"))
    with pytest.raises(FileNotFoundError) as err:
        Quarnel.analyze_logs("site")
    assert out.fired
    assert err.value.filename == "site/zz/ap-lobby-01.log"
    assert not os.path.exists("site/Status_check_results_site.log")


def test_log_that_vanishes_after_it_was_read_is_judged_as_read(workdir, trace):
    write("site/zz/ap-lobby-01.log", capture())
    fresh = workdir / "fresh" / "site"
    write(fresh / "zz" / "ap-lobby-01.log", capture())
    fresh_rows, _ = Quarnel.analyze_logs(str(fresh))

    out = trace(IDENTITY_DONE, lambda: os.remove("site/zz/ap-lobby-01.log"))
    rows, summary = Quarnel.analyze_logs("site")
    assert out.fired
    assert rows == fresh_rows
    assert os.path.exists(summary)


@pytest.mark.parametrize("moment", [PROCESSING, IDENTITY_DONE], ids=["before-first-read", "after-identity"])
def test_log_that_grows_is_analysed_on_one_reading(workdir, trace, moment):
    # The capture was cut short after "show boot"; the collector appends the
    # rest while the analysis runs: part2 almost full and a failed integrity
    # check, which change the verdict.
    head = capture(running="17.12.4.212", tail=False)
    rest = "\n".join(capture_tail("ap-lobby-01#", part2="12.0M", integrity="Bad")) + "\n"
    log = write("site/zz/ap-lobby-01.log", head)

    def grow():
        with open(log, "a", encoding="utf-8") as f:
            f.write(rest)

    write("site/ap-f2-07.log", capture(host="ap-f2-07", ip="10.20.32.7"))
    out = trace(moment, grow)
    rows, summary = Quarnel.analyze_logs("site")
    assert out.fired

    # Grown before the read: judged as grown; grown after it: judged as read.
    seen = head + rest if moment == PROCESSING else head
    fresh = workdir / "fresh" / "site"
    write(fresh / "ap-f2-07.log", capture(host="ap-f2-07", ip="10.20.32.7"))
    write(fresh / "zz" / "ap-lobby-01.log", seen)
    fresh_rows, fresh_summary = Quarnel.analyze_logs(str(fresh))

    if moment == PROCESSING:
        assert [r["ap_model"] for r in fresh_rows] == [
            "(zr4ma) [MULTI: Image integrity failed, Very low memory in part2 [12.0 MB], Partition swap required]"]
    assert rows == fresh_rows
    assert without_timestamp(Path(summary).read_text(encoding="utf-8")) == \
        without_timestamp(Path(fresh_summary).read_text(encoding="utf-8"))


# --- names that are not UTF-8 ---------------------------------------------------

def test_log_named_in_bytes_that_are_not_utf8_cannot_be_reported(workdir, trace):
    write("site/ap-lobby-01.log", capture())
    os.mkdir("site/zz")  # walked after the files of site/, so its row comes second
    write_bytes_name(b"site/zz/ap\xff.log", capture(host=None))
    out = trace()

    with pytest.raises(UnicodeEncodeError) as err:
        Quarnel.analyze_logs("site")

    text = out.getvalue()
    assert "FOUND FILE: site/zz/ap\udcff.log\n" in text
    assert "[PARSER] PROCESSING: site/zz/ap\udcff.log\n" in text
    assert "[PARSER] AP Name      : ap\udcff.log\n" in text
    assert "DEBUG summary_filename:" not in text
    e = err.value
    assert e.encoding == "utf-8"
    assert e.reason == "surrogates not allowed"
    assert e.object[e.start:e.end] == "\udcff"
    assert re.fullmatch(r"'utf-8' codec can't encode character '\\udcff' in position \d+: "
                        r"surrogates not allowed", str(e))

    # The report stops before the row that cannot be written.
    report = Path("site/Status_check_results_site.log").read_text(encoding="utf-8")
    banner = re.match(r"\n={60}\nTessaly Run: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n={60}\n\n", report)
    assert banner
    rest = report[banner.end():]
    assert rest.startswith(TABLE_TITLE + HEADER_LINE + SEPARATOR_LINE)
    rows = rest[len(TABLE_TITLE + HEADER_LINE + SEPARATOR_LINE):]
    assert rows.startswith("ap-lobby-01".ljust(22))
    assert rows.endswith("\n") and rows.count("\n") == 1


@pytest.mark.parametrize("log_dir, log", [
    pytest.param(b"site", b"site/floor\xfe/ap-f2-07.log", id="subdirectory"),
    pytest.param(b"site\xfe", b"site\xfe/ap-f2-07.log", id="log-dir"),
    pytest.param(b"site", b"site/ap-f2-07\xff.log", id="log-named-by-its-run-header"),
])
def test_names_that_are_not_utf8_where_no_report_text_needs_them(workdir, trace, log_dir, log):
    os.makedirs(os.path.dirname(log), exist_ok=True)
    write_bytes_name(log, capture(host="ap-f2-07", ip="10.20.32.7"))
    out = trace()
    shown = os.fsdecode(log)

    rows, summary = Quarnel.analyze_logs(os.fsdecode(log_dir))

    assert found(out.getvalue()) == [shown]
    assert processed(out.getvalue()) == [shown]
    assert summary == summary_of(os.fsdecode(log_dir))
    assert rows == []
    assert table_names(Path(summary).read_text(encoding="utf-8")) == ["ap-f2-07"]


# --- size and shape -------------------------------------------------------------

def test_fifty_thousand_files_in_one_directory(workdir, trace):
    site = workdir / "site"
    site.mkdir()
    logs = {f"ap-{i:03d}.log" for i in range(300)}
    others = set()
    kinds = ["txt", "log.bak", "cfg", "pcap", "log.1"]
    for i in range(50_000 - len(logs)):
        others.add(f"capture-{i:05d}.{kinds[i % len(kinds)]}")
    for name in others:
        os.close(os.open(site / name, os.O_WRONLY | os.O_CREAT, 0o644))
    for i, name in enumerate(sorted(logs)):
        write(site / name, capture(host=name[:-4], ip=f"10.21.{i // 250}.{i % 250 + 1}"))

    out = trace()
    start = time.monotonic()
    rows, summary = Quarnel.analyze_logs("site")
    elapsed = time.monotonic() - start

    text = out.getvalue()
    listed = found(text)
    assert len(listed) == 50_000
    assert set(listed) == {f"site/{n}" for n in logs | others}
    assert sorted(processed(text)) == sorted(f"site/{n}" for n in logs)
    # The whole walk comes first.
    assert text.rindex("FOUND FILE: ") < text.index("[PARSER] PROCESSING: ")
    assert sorted(table_names(Path(summary).read_text(encoding="utf-8"))) == sorted(n[:-4] for n in logs)
    assert elapsed < 60, f"{elapsed:.1f} s"
    shutil.rmtree(site)


def test_directories_of_logs_leave_no_descriptor_open_and_need_none(workdir, trace):
    # More directories than the walk keeps open for the reads, and the same
    # site analysed where the limit of open files leaves no room for any.
    for i in range(20):
        write(f"site/b{i:02d}/ap-b{i:02d}.log", capture(host=f"ap-b{i:02d}", ip=f"10.22.0.{i + 1}"))
    write("site/ap-lobby-01.log", capture(**EXPOSED))
    trace()
    before = sorted(os.listdir("/proc/self/fd"))
    rows, summary = Quarnel.analyze_logs("site")
    assert sorted(os.listdir("/proc/self/fd")) == before
    table = table_names(Path(summary).read_text(encoding="utf-8"))
    assert len(table) == 21
    os.remove(summary)

    tight = textwrap.dedent("""
        import json, resource, sys, Quarnel
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        sys.stdout = None
        rows, summary = Quarnel.analyze_logs("site")
        print(json.dumps(rows), file=sys.stderr)
    """)
    done = subprocess.run([sys.executable, "-c", tight], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stderr) == json.loads(json.dumps(rows))
    assert table_names(Path(summary).read_text(encoding="utf-8")) == table


def test_log_two_hundred_levels_down(workdir, trace):
    deep = "site/" + "/".join(f"lvl{i:03d}" for i in range(200))
    write(f"{deep}/ap-deep-01.log", capture(**dict(EXPOSED, host="ap-deep-01")))
    write("site/ap-lobby-01.log", capture())
    out = trace()

    rows, summary = Quarnel.analyze_logs("site")

    assert found(out.getvalue()) == ["site/ap-lobby-01.log", f"{deep}/ap-deep-01.log"]
    assert processed(out.getvalue()) == ["site/ap-lobby-01.log", f"{deep}/ap-deep-01.log"]
    assert [r["ap_name"] for r in rows] == ["ap-deep-01"]
    assert table_names(Path(summary).read_text(encoding="utf-8")) == ["ap-lobby-01", "ap-deep-01"]


@pytest.mark.parametrize("call", ["analyze_logs", "_read_lines", "ap_ip_from_run_header"])
def test_ctrl_c_reaches_a_call_blocked_on_a_fifo(tmp_path, call):
    # A FIFO named like a log blocks the read until a writer comes, maybe
    # never; Ctrl-C must still end the call with KeyboardInterrupt, as it
    # ends open() in plain Python, also in the extractor that absorbs errors.
    site = tmp_path / "site"
    write(site / "ap-lobby-01.log", capture())
    os.mkfifo(site / "zz-stuck.log")
    target = str(site) if call == "analyze_logs" else str(site / "zz-stuck.log")
    child = textwrap.dedent(f"""
        import io, signal, sys, Quarnel
        signal.signal(signal.SIGINT, signal.default_int_handler)
        print("inside", flush=True)
        sys.stdout = io.StringIO()
        try:
            Quarnel.{call}({target!r})
        except KeyboardInterrupt:
            sys.__stdout__.write("interrupted\\n")
    """)
    proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "inside\n"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert out == "interrupted\n"


@pytest.mark.parametrize("call", ["analyze_logs", "_read_lines"])
def test_signal_handlers_that_return_let_a_call_blocked_on_a_fifo_go_on(tmp_path, call):
    # A timer's handler runs while the call waits (the read is interrupted,
    # the handler runs with the interpreter's lock held, the read resumes);
    # the call then reads the FIFO to its end as if nothing had happened.
    site = tmp_path / "site"
    write(site / "ap-lobby-01.log", capture())
    fifo = site / "zz-late.log"
    os.mkfifo(fifo)
    text = capture(**dict(EXPOSED, host="ap-late-02"))
    target = str(site) if call == "analyze_logs" else str(fifo)
    child = textwrap.dedent(f"""
        import io, json, signal, sys, threading, time, Quarnel
        handled = 0
        def tick(signum, frame):
            global handled
            handled += 1
        def feed():
            with open({str(fifo)!r}, "w") as w:
                time.sleep(0.5)
                w.write({text!r})
        signal.signal(signal.SIGALRM, tick)
        writer = threading.Thread(target=feed)
        writer.start()
        sys.stdout = io.StringIO()
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        result = Quarnel.{call}({target!r})
        signal.setitimer(signal.ITIMER_REAL, 0)
        during = handled
        writer.join()
        if {call!r} == "analyze_logs":
            result = [row["ap_name"] for row in result[0]]
        else:
            result = "".join(result)
        sys.__stdout__.write(json.dumps([result, during > 0]))
    """)
    proc = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    expected = ["ap-late-02"] if call == "analyze_logs" else text
    assert json.loads(proc.stdout) == [expected, True]
