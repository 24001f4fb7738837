"""Several sites in one run of the quarnel command.

Each site of a run of several must get exactly what a run of its own gives
it: its summary file (but the banner's time), its records in the --json
document, its rows in the run store.  The checks compare a run of several
sites with one run per site over the same directories, so the reference is
the command's own one-site behaviour, never the code that runs several.
"""

import fcntl
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from command import QUARNEL, command_installed, skip_module_without_command  # noqa: F401 (an autouse fixture)
from captures import capture

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))
import gen_site  # noqa: E402

skip_module_without_command()

BANNER_TIME = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
SUMMARY = "Status_check_results_{}.log"


def quarnel(*args, cwd, stdin=None):
    return subprocess.run([QUARNEL, *map(str, args)], cwd=cwd, capture_output=True, timeout=120,
                          input=stdin)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    return path


def summaries(root, names):
    """Each site's summary file, the banner's time masked; the files go, so
    that the next run starts from the same tree."""
    out = {}
    for name in names:
        path = root / name / SUMMARY.format(name)
        out[name] = BANNER_TIME.sub(b"<time>", path.read_bytes()) if path.exists() else None
        if path.exists():
            path.unlink()
    return out


@pytest.fixture
def campaign(tmp_path):
    """Three generated sites of a few dozen APs (every verdict among them),
    and a fourth with one AP that leaves its verdict unverified."""
    for k, aps in enumerate((40, 25, 60)):
        gen_site.make_site(str(tmp_path / f"site-{k}"), aps, 3000, seed=k + 1)
    write(tmp_path / "site-3" / "ap-cut-01.log", capture(host="ap-cut-01", tail=False))
    return tmp_path


NAMES = ["site-0", "site-1", "site-2", "site-3"]


def ap_rows(engine, run_id):
    cols = [r[0] for r in engine.rows(
        "SELECT column_name FROM information_schema.columns WHERE table_name = 'ap'")] if engine.kind != "sqlite" \
        else [r[1] for r in engine.rows("PRAGMA table_info(ap)")]
    cols = [c for c in cols if c != "run_id"]
    return engine.rows(f"SELECT {', '.join(cols)} FROM ap WHERE run_id = {int(run_id)} ORDER BY row")


def run_row(engine, run_id):
    return engine.rows(
        "SELECT site, site_dir, summary_file, exit_status, aps, exposed, unverified, n_image_partition_swap,"
        " n_devshell, n_simple_archive_download, n_image_integrity_failed, n_low_flash_cleanup,"
        f" n_enable_mode_failed FROM run WHERE id = {int(run_id)}")


def evidence(engine, run_id):
    return engine.rows(f"SELECT first_row, aps, raw_bytes, data FROM evidence WHERE run_id = {int(run_id)}"
                       " ORDER BY first_row")


@pytest.mark.parametrize("jobs", ["1", "4"])
def test_several_sites_give_what_one_run_per_site_gives(campaign, store_engine, jobs):
    alone, alone_docs = [], {}
    for name in NAMES:
        proc = quarnel("--quiet", "-j", jobs, "--db", store_engine.db, "--json", f"{name}.json", name, cwd=campaign)
        alone.append(proc.returncode)
        alone_docs[name] = json.loads((campaign / f"{name}.json").read_text())
    alone_summaries = summaries(campaign, NAMES)

    proc = quarnel("--quiet", "-j", jobs, "--db", store_engine.db, "--json", "all.json", *NAMES, cwd=campaign)
    assert alone[-1] == 4 and 1 in alone
    assert proc.returncode == 1, proc.stderr
    assert summaries(campaign, NAMES) == alone_summaries
    together = json.loads((campaign / "all.json").read_text())
    assert together == {"sites": [alone_docs[n] for n in NAMES], "failed": []}

    # The runs one at a time are 1-4, the sites of the run together 5-8.
    for k, name in enumerate(NAMES):
        assert run_row(store_engine, k + 5) == run_row(store_engine, k + 1)
        assert run_row(store_engine, k + 5)[0][0] == name
        assert ap_rows(store_engine, k + 5) == ap_rows(store_engine, k + 1)
        assert evidence(store_engine, k + 5) == evidence(store_engine, k + 1)
    # Each site's warnings are told apart by its tag.
    assert b"quarnel: [site-3] site-3/ap-cut-01.log (ap-cut-01): " in proc.stderr


# With several sites each site's records may go into the large pages a site
# before it gave back, old contents and all: the records must be built
# whole in place.  Sites of different sizes, so that a smaller site's
# records land on a page a larger one filled; the plain path (no page
# kept) must give the same bytes.
@pytest.mark.parametrize("plain", ["", "spares"])
def test_sites_on_reused_pages_give_what_one_run_per_site_gives(tmp_path, plain):
    names = [f"s{k}" for k in range(6)]
    for k, name in enumerate(names):
        gen_site.make_site(str(tmp_path / name), (300, 40, 220, 9, 150, 60)[k], 1500, seed=k + 11)
    env = {**os.environ, "QUARNEL_PLAIN": plain}

    def run(*args):
        return subprocess.run([QUARNEL, "--quiet", "-j", "4", *args], cwd=tmp_path, capture_output=True,
                              timeout=120, env=env)

    alone = {}
    for name in names:
        assert run("--json", f"{name}.json", name).returncode in (0, 1, 4)
        alone[name] = json.loads((tmp_path / f"{name}.json").read_text())
    alone_summaries = summaries(tmp_path, names)
    proc = run("--json", "all.json", *names)
    assert proc.returncode in (0, 1, 4), proc.stderr
    assert summaries(tmp_path, names) == alone_summaries
    assert json.loads((tmp_path / "all.json").read_text()) == {"sites": [alone[n] for n in names], "failed": []}


def test_a_failing_site_leaves_the_others_whole(campaign, store_engine):
    # A free space that cannot be read ends site-1's run (3); site-9 is no
    # directory at all (refused before any site runs).
    write(campaign / "site-1" / "ap-zz-bad.log", capture(host="ap-zz-bad", part2="1.2.3M"))
    good = ["site-0", "site-2"]
    for name in good:
        quarnel("--quiet", "--db", store_engine.db, "--json", f"{name}.json", name, cwd=campaign)
    alone_summaries = summaries(campaign, good)
    alone_docs = [json.loads((campaign / f"{n}.json").read_text()) for n in good]

    proc = quarnel("--db", store_engine.db, "--json", "all.json", "--metrics", "all.prom",
                   "site-0", "site-9", "site-1", "site-2", cwd=campaign)
    assert proc.returncode == 3
    err = proc.stderr.decode()
    assert err.startswith("quarnel: [site-9] site-9: no such directory")
    assert "quarnel: [site-1] ValueError: could not convert string to float: '1.2.3'" in err
    assert summaries(campaign, good + ["site-1"]) == {**alone_summaries, "site-1": None}
    doc = json.loads((campaign / "all.json").read_text())
    assert doc["sites"] == alone_docs
    assert doc["failed"] == [{"log_dir": "site-9", "exit_status": 2}, {"log_dir": "site-1", "exit_status": 3}]
    # Runs 1-2 alone; 3-4 the good sites of the run together, and nothing of site-1.
    assert [r[0] for r in store_engine.rows("SELECT site FROM run ORDER BY id")] == good + good
    for k in range(2):
        assert ap_rows(store_engine, k + 3) == ap_rows(store_engine, k + 1)
    prom = (campaign / "all.prom").read_text()
    assert 'quarnel_aps{site="site-0"}' in prom and 'quarnel_aps{site="site-2"}' in prom
    assert "site-1" not in prom and "site-9" not in prom
    # The short result: a block per site that has a report, then the run's line.
    assert proc.stdout.decode().endswith(
        "sites: 4 given, 2 reported, 2 without a report\nexit status 3: the run failed\n")


def kind_of_site(root, name, kind):
    site = root / name
    site.mkdir()
    if kind == "healthy":
        write(site / "ap-1.log", capture(host=f"{name}-ap"))
    elif kind == "exposed":
        write(site / "ap-1.log", capture(host=f"{name}-ap", part2="12.0M"))
    elif kind == "unverified":
        write(site / "ap-1.log", capture(host=f"{name}-ap", tail=False))
    elif kind == "failing":
        write(site / "ap-1.log", capture(host=f"{name}-ap", part2="1.2.3M"))
    elif kind == "missing":
        site.rmdir()
    # "empty": no log at all


@pytest.mark.parametrize("kinds, status", [
    (["healthy", "healthy"], 0),
    (["healthy", "empty"], 7),
    (["empty", "unverified"], 4),
    (["unverified", "exposed", "healthy"], 1),
    (["exposed", "missing"], 2),
    (["missing", "failing", "exposed"], 3),
])
def test_the_most_severe_status_of_the_sites(tmp_path, kinds, status):
    names = [f"s{k}" for k in range(len(kinds))]
    for name, kind in zip(names, kinds):
        kind_of_site(tmp_path, name, kind)
    proc = quarnel("--quiet", *names, cwd=tmp_path)
    assert proc.returncode == status, proc.stderr


def test_checks_before_the_run_hold_for_every_site(tmp_path):
    for name in ("a", "b"):
        kind_of_site(tmp_path, name, "exposed")
    (tmp_path / "elsewhere").mkdir()
    kind_of_site(tmp_path / "elsewhere", "a", "exposed")
    # An output that cannot be made, or two sites of one name: nothing runs.
    for args in (["--json", "no/such/dir/run.json", "a", "b"], ["a", "elsewhere/a"]):
        proc = quarnel("--quiet", *args, cwd=tmp_path)
        assert proc.returncode == 2
        assert not list(tmp_path.rglob("Status_check_results_*")), args
    assert b"two sites named 'a'" in proc.stderr


def test_sites_from_a_list(tmp_path):
    for name in ("a", "b", "c d"):
        kind_of_site(tmp_path, name, "healthy")
    # Blank lines are skipped, the last line needs no line feed, a name
    # keeps its spaces, and a directory given twice is run once.
    write(tmp_path / "list", "a\n\n\nc d\na")
    proc = quarnel("--json", "-", "--sites-from", "list", "b", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    assert [s["summary_file"] for s in doc["sites"]] == [f"{n}/{SUMMARY.format(n)}" for n in ("a", "c d", "b")]
    assert b"quarnel: [a] given before (the same directory); run once\n" in proc.stderr

    proc = quarnel("--quiet", "--sites-from", "-", cwd=tmp_path, stdin=b"b\n")
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "b" / SUMMARY.format("b")).read_bytes().count(b"Tessaly Run:") == 2


@pytest.mark.parametrize("text, problem", [
    (b"\n\n", b"--sites-from: the list names no LOG_DIR"),
    (b"a\nb\0c\n", b"--sites-from list: line 2 holds a NUL byte"),
])
def test_a_list_that_names_no_site(tmp_path, text, problem):
    write(tmp_path / "list", text)
    proc = quarnel("--sites-from", "list", cwd=tmp_path)
    assert proc.returncode == 2 and problem in proc.stderr


def test_the_trace_of_several_sites_is_each_site_s_trace_in_turn(tmp_path):
    # Nested directories, a file that is no log, a link to a directory (listed,
    # never entered) and an empty log: what the walk tells, in its order,
    # whether the site was listed ahead of its turn or not.
    for name in ("a", "b", "c"):
        gen_site.make_site(str(tmp_path / name / "floor1"), 12, 2000, seed=len(name) + ord(name))
        write(tmp_path / name / "ap-top.log", capture(host=f"{name}-top"))
        write(tmp_path / name / "notes.txt", "not a log\n")
        os.symlink(tmp_path / name / "floor1", tmp_path / name / "floor1-again")
    write(tmp_path / "b" / "empty" / "ap-blank.log", b"")
    alone = []
    for name in ("a", "b", "c"):
        alone.append(quarnel("--trace", "-j", "4", name, cwd=tmp_path).stdout)
        summaries(tmp_path, [name])
    together = quarnel("--trace", "-j", "4", "a", "b", "c", cwd=tmp_path)
    assert together.returncode == 1, together.stderr
    assert BANNER_TIME.sub(b"<time>", together.stdout) == BANNER_TIME.sub(b"<time>", b"".join(alone))


def test_a_stop_signal_keeps_the_sites_already_done(tmp_path):
    # The run is held in a write of its progress line to a full pipe while
    # the second site is read: SIGINT then stops it before that site's
    # report; the first site, reported and recorded, stays done.
    write(tmp_path / "first" / "ap-1.log", capture(host="first-ap", part2="12.0M"))
    gen_site.make_site(str(tmp_path / "second"), 3000, 600, seed=7)
    db = tmp_path / "runs.db"
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    proc = subprocess.Popen([QUARNEL, "--quiet", "--progress=always", "--db", str(db), "--json", "all.json",
                             "--metrics", "all.prom", "first", "second"], cwd=tmp_path, stderr=write_end)
    os.close(write_end)
    deadline = time.monotonic() + 30
    wchan = f"/proc/{proc.pid}/wchan"
    # Held once its main thread waits in the pipe's write, with the first
    # site done (its line said).
    while not open(wchan).read().endswith("pipe_write"):
        assert proc.poll() is None and time.monotonic() < deadline, "the run never filled its pipe"
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    err = b""
    while chunk := os.read(read_end, 65536):
        err += chunk
    os.close(read_end)
    assert proc.wait(timeout=30) == 130, err
    assert err.endswith(b"quarnel: stopped by SIGINT before the report of second; nothing of it was written,"
                        b" the sites before it are done\n")
    assert (tmp_path / "first" / SUMMARY.format("first")).exists()
    assert not (tmp_path / "second" / SUMMARY.format("second")).exists()
    # Recorded in the database file itself, not only in its log.
    assert not (tmp_path / "runs.db-wal").exists()
    assert [r[0] for r in sqlite3.connect(db).execute("SELECT site FROM run")] == ["first"]
    # The files of the whole run are not written, nor left half made.
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("runs.db")) == ["first", "second"]


# With several jobs a site's logs are read while the site before it is
# reported; what each site says must still come in its turn: its progress
# and warnings after the short result of the site before, a site whose log
# ends its run failing when its turn comes.  Standard output and error go
# to one file, so that their order shows; the run without the read-ahead
# must give the same bytes.
def test_each_site_says_its_lines_in_its_turn(campaign):
    write(campaign / "site-2" / "ap-zz-bad.log", capture(host="ap-zz-bad", part2="1.2.3M"))

    def run(plain):
        with open(campaign / f"out-{plain}", "wb") as out:
            proc = subprocess.run([QUARNEL, "-j", "4", "--progress=always", *NAMES], cwd=campaign, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=120, env={**os.environ, "QUARNEL_PLAIN": plain})
        assert proc.returncode == 3
        summaries(campaign, NAMES)
        return BANNER_TIME.sub(b"<time>", (campaign / f"out-{plain}").read_bytes())

    text = run("")
    assert text == run("overlap")
    ends = [text.index(b"  exit status ", text.index(f"site {campaign / n}:".encode())) for n in ("site-0", "site-1")]
    assert ends[0] < text.index(b"\rquarnel: 16/25 logs") and ends[1] < text.index(b"\rquarnel: 16/61 logs")
    assert ends[1] < text.index(b"quarnel: [site-2] ValueError: could not convert string to float: '1.2.3'")
    assert text.index(b"ValueError") < text.index(b"\rquarnel: 1/1 logs") < text.index(b"quarnel: [site-3] ")


def test_a_stop_during_a_report_drops_the_next_site_read_meanwhile(tmp_path):
    # The first site's summary file is a FIFO: the run is held in opening it,
    # in that site's report, while the second site's logs are read ahead.
    # SIGINT waits for the report, which then ends the run as it ends it
    # without the read-ahead: nothing of the second site is said, written
    # or recorded, and the first is not recorded either.
    gen_site.make_site(str(tmp_path / "first"), 40, 2000, seed=3)
    gen_site.make_site(str(tmp_path / "second"), 300, 2000, seed=4)
    write(tmp_path / "second" / "ap-cut-01.log", capture(host="ap-cut-01", tail=False))
    fifo = tmp_path / "first" / SUMMARY.format("first")
    os.mkfifo(fifo)
    db = tmp_path / "runs.db"
    with open(tmp_path / "trace", "wb") as out:
        proc = subprocess.Popen([QUARNEL, "-j", "4", "--trace", "--db", str(db), "first", "second"], cwd=tmp_path,
                                stdout=out, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not open(f"/proc/{proc.pid}/wchan").read().endswith("wait_for_partner"):
            assert proc.poll() is None and time.monotonic() < deadline, "the run never opened its summary file"
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        # The report opens its file once for each of its two blocks: read
        # with the reading end held open throughout, until the run is over.
        report = b""
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        while True:
            over = proc.poll() is not None
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                chunk = b""
            report += chunk
            if over and not chunk:
                break
            assert time.monotonic() < deadline + 30, "the run never ended"
            if not chunk:
                time.sleep(0.01)
        os.close(fd)
        err = proc.communicate(timeout=30)[1]
    assert proc.returncode == 130, err
    assert report.count(b"\n") > 40 and b"Total Susceptible APs: " in report
    assert err.endswith(b"quarnel: stopped by SIGINT once the report of first was complete (not recorded);"
                        b" the sites before it are done\n")
    assert b"[second]" not in err
    trace = (tmp_path / "trace").read_bytes()
    assert trace.count(b"DEBUG START") == 1 and b"second" not in trace
    assert not (tmp_path / "second" / SUMMARY.format("second")).exists()
    assert list(sqlite3.connect(db).execute("SELECT count(*) FROM run")) == [(0,)]
