"""The quarnel command against the module it is built on.

Every comparison runs the module and the command on two copies of one
generated site, each from its own working directory with the same relative
LOG_DIR text, and expects the same bytes: the debug trace (the module's
captured with redirect_stdout and encoded as UTF-8), every file of the tree
afterwards (the summary file with its "Tessaly Run: " line masked) and the
records, which the command writes as JSON.  The only other difference
allowed is the absolute path of the working directory in the trace header,
and the summary file's name where LOG_DIR ends in "/", "." or "..": the
command names it after the directory itself, the module after the last
piece of the text it was given.

The command says more than the module: one warning on standard error for
each AP whose healthy verdict lacks evidence, exit status 4 when such an AP
is the only thing wrong, and the evidence of every AP in its JSON document.
The tests work those out from the module's trace (which APs it marked) and
its extractors (what each log showed), never from the command's output.
"""

import contextlib
import difflib
import errno
import importlib.metadata
import io
import json
import os
import pty
import re
import shutil
import socket
import stat
import subprocess
import threading
import tty
from pathlib import Path

import pytest

import Quarnel
from command import QUARNEL, command_installed, skip_module_without_command  # noqa: F401 (an autouse fixture)
from evidence import ap_name, fact_values, missing_evidence, unverified_line

skip_module_without_command()


SAFE_RUNNING = "17.12.4.213"
BUGGY_RUNNING = "17.12.4.200"
SAFE_BACKUP = "17.15.5.12"
BUGGY_BACKUP = "17.9.4.100"
ALL_GOOD = ("Good",) * 6
RECORD_KEYS = ["ap_name", "ap_model", "ap_ip", "recovery", "active_boot_part",
               "partition_note"]
DOCUMENT_KEYS = ["summary_file", "records", "aps"]


# ---------------------------------------------------------------------------
# Site generator
# ---------------------------------------------------------------------------

def capture(host, ip="10.20.30.11", model="(zr4ma)", running=SAFE_RUNNING,
            backup=SAFE_BACKUP, boot="part1", part1="188.0M", part2="240.0M",
            cnss=True, integrity=ALL_GOOD, got_ip=False, newline="\n"):
    """One AP's saved CLI session; a piece set to None is left out."""
    prompt = (host or "AP") + "#"
    out = []
    if host is not None:
        ip_key = f" ip='{ip}'" if ip and not got_ip else ""
        out.append(f"<run hostname='{host}'{ip_key} user='netops' job='flash-audit-0307'>")
    out += [f"ssh netops@{ip or 'ap'}", "netops's password:", "",
            (host or "AP") + ">enable", "Password:"]
    if got_ip:
        out.append(f"%DHCP-6-ADDRESS_ASSIGN: Interface wired0 GOT IP[{ip}] mask 255.255.255.0")
    out += [prompt + "show version"]
    if model is not None:
        out.append(f"Korvane AP Software, {model}, release {running or '17.0'}, build korv-rel")
    out += ["Copyright (c) 2012-2024 Korvane Networks", "",
            f"{host or 'AP'} uptime is 9 days, 23 hours, 1 minute",
            "Hardware model       : ZR-4 ruggedised"]
    if running is not None:
        out += [f"AP Running Image     : {running}", f"Primary Boot Image   : {running}"]
    if backup is not None:
        out.append(f"Backup Boot Image    : {backup}")
    out += ["", prompt + "show boot"]
    if boot is not None:
        out.append(f"BOOT path-list:      {boot}")
    out += ["Console baud rate:   9600", "", prompt + "show filesystems",
            "Filesystem                Size      Used Available Use% Mounted on",
            "/dev/root                32.9M     32.9M         0 100% /"]
    if part1 is not None:
        out.append(f"/dev/ubivol/part1       340.0M    152.0M  {part1:>8}  45% /part1")
    if part2 is not None:
        out.append(f"/dev/ubivol/part2       340.0M    265.0M  {part2:>8}  78% /part2")
    out += ["", prompt + "show flash logs", "Directory of /storage/logs/",
            "-rw-r--r--    1 root     root         20480 Mar  7 08:58 dhcpd.log"]
    if cnss:
        out.append("-rw-r--r--    1 root     root        422171 Mar  7 09:01 cnssdaemon.log")
    out.append("")
    if integrity is not None:
        files = ["part.bin", "ramfs_data_korvane.cpio", "ovra.tar.gz"] * 2
        out += [prompt + "show image integrity", "/part1 (Primary)", "As part of image"]
        for i, (name, status) in enumerate(zip(files, integrity)):
            if i == 3:
                out += ["/part2 (Backup)", "As part of image"]
            out.append(f" {name} : {status}")
        out.append("")
    out += [prompt + "exit", "Connection closed.", "</run>", ""]
    return newline.join(out).encode("utf-8")


# One AP per verdict kind, plus the odd logs that a real site has.
APS = [
    ("ap-lobby-01", {}),                                                   # healthy
    ("ap-stock-03", dict(running=BUGGY_RUNNING, part2="75.0M")),           # low + swap
    ("ap-yard-11", dict(model="(kv2s)", part2="15.2M")),                   # critical only
    ("ap-hall-06", dict(part2="63.8M")),                                   # low only
    ("ap-gym-08", dict(boot="part2", part1="96.3M", part2="41.0M")),       # part1 ok, part2 low
    ("ap-dock-04", dict(backup=BUGGY_BACKUP, part2="1.2G")),               # buggy backup
    ("ap-lab-05", dict(integrity=("Good", "Good", "Failed", "Good", "Good", "Good"))),
    ("ap-cafe-02", dict(integrity=("Good",) * 5 + ("good",), running=BUGGY_RUNNING,
                        part2="10M")),                                     # three failures
    ("ap-roof-09", dict(boot=None, running=BUGGY_RUNNING, part2="9.5M")),  # critical + low flash
    ("ap-dorm-10", dict(boot="part2", running=BUGGY_RUNNING, backup=BUGGY_BACKUP,
                        part1="60.0M", part2="300M")),                     # low + buggy backup low
    ("ap-kiosk-12", dict(cnss=False, running=BUGGY_RUNNING, part2="18.0M")),  # no radio log
    ("ap-attic-14", dict(part1="312.46M", part2="512.25M", integrity=None)),
    ("ap-vault-15", dict(part1="99999999999999999999M", part2="40960K", ip="")),
    ("ap-shed-16", dict(part1="0M", part2="0.5G", got_ip=True)),
    ("ap-k\u00fcche-17", dict(newline="\r\n", part2="79.99M")),
    ("ap-north-wing-stairwell-18", dict(model="(ZR4MA)", running="17.12.4", backup="17.x.1.1")),
    ("ap-mezz-19", dict(boot="part2", part1="80.0M", part2="79.9M", running="16.1.x.1")),
    # Characters that JSON output has to escape, in the host name and the address.
    ('ap-"q"\\b\t\x01\x7f\u2028\U0001f600-20', dict(part2="33.3M")),
    ("ap-wrap-21", dict(ip="10.20.40.21\n  (mgmt)", part2="44.4M")),
]


def write_site(root, rounds=2):
    """A site of nested folders holding every verdict kind `rounds` times."""
    folders = ["", "floor1", "floor1/wing-a", "floor2/closet/shelf", "annex"]
    written = []
    for r in range(rounds):
        for host, opts in APS:
            opts = dict(opts)
            n = len(written)
            name = f"{host}-r{r}" if r else host
            ip = opts.pop("ip", f"10.20.{30 + r}.{11 + n % 200}")
            folder = root / folders[n % len(folders)]
            folder.mkdir(parents=True, exist_ok=True)
            (folder / f"{name}.log").write_bytes(capture(name, ip=ip, **opts))
            written.append(folder / f"{name}.log")
    # A second capture of one AP (same host name and address) in a rescan folder.
    (root / "floor1" / "rescan").mkdir()
    (root / "floor1" / "rescan" / "ap-hall-06-rescan.log").write_bytes(
        capture("ap-hall-06", ip="10.20.30.14", part2="12.0M"))
    # Logs without identity, odd names, files that are not logs.
    (root / "annex" / "ap9.log").write_bytes(b"ap9>show clock\n*09:05:35 UTC\n")
    (root / "annex" / "AP2.LOG").write_bytes(
        capture("ap-upper-02", part2="22.5M").replace(b"ap-upper", b"ap-up\xffper"))
    (root / "annex" / ".log").write_bytes(b"")
    (root / "annex" / "notes.txt").write_text("walk-through 7 March: kiosk AP behind glass\n")
    (root / "annex" / "ap-lobby-01.log.bak").write_bytes(capture("ap-lobby-01"))
    (root / "floor2" / "Status_check_results_march.log").write_text("earlier report\n")
    (root / "empty").mkdir()
    # Names that are not UTF-8 reach the trace as the bytes on disk.
    (root / "annex" / os.fsdecode(b"photo-\xff.jpg")).write_bytes(b"\xff\xd8\xff\xe0")
    (root / os.fsdecode(b"floor-\xfe")).mkdir()
    (root / os.fsdecode(b"floor-\xfe") / "ap-sub-22.log").write_bytes(
        capture("ap-sub-22", ip="10.20.50.22", part2="5M"))
    (root / "floor2" / "to-floor1").symlink_to("../floor1")
    (root / "floor2" / "alias.log").symlink_to(os.path.relpath(written[1], root / "floor2"))
    # An earlier run's report, which both runs append to.
    (root / f"Status_check_results_{root.name}.log").write_text(
        "\n=== earlier run ===\nap-lobby-01 ((zr4ma)) [10.20.30.11] -> DEV SHELL RECOVERY")


def write_small_site(root):
    root.mkdir(parents=True)
    (root / "ap-stock-03.log").write_bytes(capture("ap-stock-03", ip="10.20.30.13",
                                                   running=BUGGY_RUNNING, part2="75.0M"))
    (root / "floor1").mkdir()
    (root / "floor1" / "ap-lobby-01.log").write_bytes(capture("ap-lobby-01", ip="10.20.30.11"))


def write_healthy_site(root):
    root.mkdir(parents=True)
    for i in range(3):
        (root / f"ap-lib-0{i}.log").write_bytes(capture(f"ap-lib-0{i}", ip=f"10.9.0.{i + 2}"))


# ---------------------------------------------------------------------------
# Running both sides
# ---------------------------------------------------------------------------

TIMESTAMP = re.compile(rb"^Tessaly Run: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", re.M)


def snapshot(root):
    """Every entry under root: file bytes (run banner masked) or link target."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif stat.S_ISREG(os.lstat(path).st_mode):
                data = Path(path).read_bytes()
                found[rel] = ("file", TIMESTAMP.sub(b"Tessaly Run: <time>", data))
            else:
                found[rel] = ("dir" if name in dirs else "special",)
    return found


def unix_socket(path):
    # Bound by its bare name from inside its folder: socket addresses are
    # limited to about a hundred bytes, scratch paths can be longer.
    cwd = os.getcwd()
    os.chdir(os.path.dirname(path))
    try:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind(os.path.basename(path))
    finally:
        os.chdir(cwd)


def copy_entry(src, dst):
    if stat.S_ISSOCK(os.lstat(src).st_mode):
        unix_socket(dst)
    else:
        shutil.copy2(src, dst)


class Pair:
    """A site laid out twice under tmp_path: mod/ for the module, cli/ for the command."""

    def __init__(self, tmp_path, builder, site="site"):
        self.tmp = tmp_path
        src = tmp_path / "src"
        src.mkdir()
        if builder is not None:
            builder(src / site)
        self.mod = tmp_path / "mod"
        self.cli = tmp_path / "cli"
        shutil.copytree(src, self.mod, symlinks=True, copy_function=copy_entry)
        shutil.copytree(src, self.cli, symlinks=True, copy_function=copy_entry)
        self.before = snapshot(self.cli)
        # Both sides must see the same listing order, or the walk would differ.
        for top, dirs, files in os.walk(self.mod):
            twin = self.cli / os.path.relpath(top, self.mod)
            assert os.listdir(top) == os.listdir(twin), "copies list in different orders"

    def module(self, log_dir, entries=None):
        trace = io.StringIO()
        result = error = None
        cwd = os.getcwd()
        os.chdir(self.mod)
        try:
            with contextlib.redirect_stdout(trace):
                try:
                    result = Quarnel.analyze_logs(log_dir, entries)
                except Exception as exc:  # noqa: BLE001 - the command must report the same
                    error = exc
        finally:
            os.chdir(cwd)
        text = trace.getvalue().encode("utf-8", "surrogateescape")
        return text.replace(os.fsencode(os.path.realpath(self.mod)), b"<cwd>"), result, error

    def command(self, *args, trace=True, **kw):
        """Runs the command in cli/; with `trace` (unless --quiet is given) it
        prints the debug trace the module's is compared with."""
        if trace and "--quiet" not in args and "--trace" not in args:
            args = ("--trace", *args)
        proc = subprocess.run([QUARNEL, *args], cwd=self.cli, capture_output=True,
                              timeout=300, **kw)
        cwd = os.fsencode(os.path.realpath(self.cli))
        proc.stdout = proc.stdout.replace(cwd, b"<cwd>")
        proc.stderr = proc.stderr.replace(cwd, b"<cwd>")
        return proc


def show_diff(label, got, want):
    g = got.decode("utf-8", "backslashreplace").splitlines(keepends=True)
    w = want.decode("utf-8", "backslashreplace").splitlines(keepends=True)
    diff = "".join(list(difflib.unified_diff(w, g, "module", "quarnel", n=1))[:60])
    return f"{label} differs (- module, + quarnel):\n{diff}"


def assert_same_bytes(label, got, want):
    assert got == want, show_diff(label, got, want)


def assert_same_tree(pair, want=None):
    """The command's tree against the module's, or against `want`."""
    got = snapshot(pair.cli)
    if want is None:
        want = snapshot(pair.mod)
    assert sorted(got) == sorted(want), "files written differ"
    for rel in want:
        if want[rel][0] == "file":
            assert_same_bytes(rel, got[rel][1], want[rel][1])
        else:
            assert got[rel] == want[rel], rel


def place(tmp_path, args, files):
    """Write the option files beside the copies; fill their folder into args."""
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    return [a.replace("{dir}", str(tmp_path)) for a in args]


def failure_line(error):
    return f"quarnel: {type(error).__name__}: {error}\n".encode("utf-8", "backslashreplace")


def expected_records(result):
    return [list(row.items()) for row in result[0]]


def load_document(data):
    """The command's JSON document: the summary file, the records (each a
    list of pairs, so that the key order is checked) and the APs."""
    pairs = json.loads(data, object_pairs_hook=list)
    assert [k for k, _ in pairs] == DOCUMENT_KEYS
    records = dict(pairs)["records"]
    for record in records:
        assert [k for k, _ in record] == RECORD_KEYS
    doc = json.loads(data)
    return doc["summary_file"], records, doc["aps"]


def masked_records(records, root):
    cwd = os.path.realpath(root)
    return [[(k, v.replace(cwd, "<cwd>")) for k, v in record] for record in records]


def masked(path, root):
    return path.replace(os.path.realpath(root), "<cwd>")


# One analysed log in the module's trace, up to the verdict line.
PROCESSED = re.compile(rb"^\[PARSER\] PROCESSING: (.*)\n(?:.*\n)*?"
                       rb"\[PARSER\] RESULT: AP (NOT )?MARKED VULNERABLE$", re.M)


def module_verdicts(pair, trace):
    """Every log the module analysed, in its order: the path as the trace
    shows it, the AP name, whether the module marked the AP, what its log
    lacked (for an AP left unmarked) and the extractors' values."""
    aps = []
    for shown, unmarked in PROCESSED.findall(trace):
        shown = os.fsdecode(shown)
        path = os.path.join(pair.mod, shown.replace("<cwd>", os.path.realpath(pair.mod), 1))
        aps.append({"file": shown, "name": ap_name(path), "marked": not unmarked,
                    "missing": missing_evidence(path) if unmarked else [],
                    "facts": fact_values(path)})
    return aps


def expected_warnings(aps, log_dir):
    """The command's lines on stderr: each unverified AP's, or, where the
    module found no log at all, that one line."""
    if not aps:
        return b"quarnel: no AP log found under %s\n" % os.fsencode(log_dir)
    return b"".join(unverified_line(ap["file"], ap["name"], ap["missing"])
                    for ap in aps if ap["missing"])


def expected_status(result, aps):
    if result[0]:
        return 1
    if not aps:
        return 7
    return 4 if any(ap["missing"] for ap in aps) else 0


def check_aps(got, pair, want, records, entries):
    """The document's APs: the module's logs in its order, each with its
    verdict and evidence, then the enable-mode entries."""
    logs, enable = got[:len(want)], got[len(want):]
    assert [(masked(ap["file"], pair.cli), ap["ap_name"]) for ap in logs] == \
        [(ap["file"], ap["name"]) for ap in want]
    for ap, expected in zip(logs, want):
        assert (ap["recovery"] is not None, bool(ap["failures"])) == (expected["marked"],) * 2, ap
        assert ap["unverified"] == expected["missing"], ap
        assert {name: fact["value"] for name, fact in ap["facts"].items()} == expected["facts"], ap
    assert len(enable) == len(entries or [])
    assert all(ap["file"] is None and ap["unverified"] == [] and "facts" not in ap for ap in enable)
    # The enable-mode records come last, in the order of the entries.
    enable_records = [dict(r) for r in records[len(records) - len(enable):]]
    assert [(ap["ap_name"], ap["ap_model"], ap["ap_ip"], ap["recovery"]) for ap in enable] == \
        [(r["ap_name"], r["ap_model"], r["ap_ip"], r["recovery"]) for r in enable_records]
    assert sorted(ap["recovery"] for ap in got if ap["recovery"] is not None) == \
        sorted(dict(r)["recovery"] for r in records)


def command_summary(pair, cli_dir, mod_summary):
    """The summary file the command writes: in the same directory as the
    module's, named after the directory itself, which a LOG_DIR such as
    "site/" or "site/floor1/.." does not end in."""
    if not mod_summary:
        return ""
    name = os.path.basename(os.path.abspath(os.path.join(pair.cli, cli_dir)))
    return os.path.join(cli_dir, f"Status_check_results_{name}.log")


def renamed_summary(pair, trace, mod_summary, cli_summary):
    """The module's trace and tree with its report moved to the command's
    summary file, where the two names differ: the command appends the same
    report to its own file."""
    want = snapshot(pair.mod)
    mod_rel = os.path.relpath(os.path.join(pair.mod, mod_summary), pair.mod)
    cli_rel = os.path.relpath(os.path.join(pair.cli, cli_summary), pair.cli)
    if not mod_summary or mod_rel == cli_rel:
        return trace, want
    earlier = pair.before[mod_rel][1] if mod_rel in pair.before else b""
    report = want[mod_rel][1][len(earlier):]
    if mod_rel in pair.before:
        want[mod_rel] = pair.before[mod_rel]
    else:
        del want[mod_rel]
    want[cli_rel] = ("file", (want[cli_rel][1] if cli_rel in want else b"") + report)
    line = b"\nDEBUG summary_filename: %s\n"
    trace = trace.replace(line % os.fsencode(masked(mod_summary, pair.mod)),
                          line % os.fsencode(masked(cli_summary, pair.cli)))
    return trace, want


def compare(pair, log_dir, cli_args=(), entries=None, env=None):
    """Run both sides; check exit status, stderr, trace, tree and records.

    "{cwd}" in log_dir stands for each side's own working directory; `env`
    is the command's environment (by default this process's).
    """
    mod_dir = log_dir.replace("{cwd}", os.path.realpath(pair.mod))
    cli_dir = log_dir.replace("{cwd}", os.path.realpath(pair.cli))
    trace, result, error = pair.module(mod_dir, entries)
    assert error is None, f"the module failed: {error!r}"
    aps = module_verdicts(pair, trace)
    out = pair.tmp / "records.json"
    proc = pair.command(*cli_args, "--json", str(out), cli_dir, env=env)
    assert_same_bytes("stderr", proc.stderr, expected_warnings(aps, masked(cli_dir, pair.cli)))
    assert proc.returncode == expected_status(result, aps)
    cli_summary = command_summary(pair, cli_dir, result[1])
    trace, tree = renamed_summary(pair, trace, result[1], cli_summary)
    assert_same_bytes("trace", proc.stdout, trace)
    assert_same_tree(pair, tree)
    summary_file, records, got_aps = load_document(out.read_bytes())
    assert masked(summary_file, pair.cli) == masked(cli_summary, pair.cli)
    assert (masked_records(records, pair.cli)
            == masked_records(expected_records(result), pair.mod))
    check_aps(got_aps, pair, aps, records, entries)
    return result


# ---------------------------------------------------------------------------
# The same run as the module
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("jobs", [["--jobs", "1"], ["-j", "2"], ["--jobs", "8"], []],
                         ids=["jobs1", "j2", "jobs8", "default"])
def test_site_matches_module(tmp_path, jobs):
    pair = Pair(tmp_path, lambda root: write_site(root, rounds=4))
    rows, _ = compare(pair, "site", jobs)
    assert {row["recovery"] for row in rows} >= {
        "Recover with devshell", "Safe state but AP has buggy image in the backup partition",
        "Image integrity check has failed for these APs",
        "Partition is safe but the flash storage is low"}


# A site large enough for the command to make its report's lines in parts,
# on several threads (a part per 256 APs at most): the same bytes as the
# module's one thread, for any number of jobs.
@pytest.mark.parametrize("jobs", ["1", "3", "8"])
def test_large_site_matches_module(tmp_path, jobs):
    pair = Pair(tmp_path, lambda root: write_site(root, rounds=60))
    rows, _ = compare(pair, "site", ["-j", jobs])
    assert len(rows) > 3 * 256
    # The JSON document's entries are made in parts as well: the same bytes
    # as one job makes, to a file and to standard output.
    one = pair.tmp / "one.json"
    assert pair.command("-j", "1", "--quiet", "--json", str(one), "site").returncode == 1
    made = (pair.tmp / "records.json").read_bytes()
    assert_same_bytes("JSON", made, one.read_bytes())
    piped = pair.command("-j", jobs, "--quiet", "--json", "-", "site")
    assert_same_bytes("JSON on stdout", piped.stdout, made.replace(os.fsencode(os.path.realpath(pair.cli)), b"<cwd>"))


# The memory tricks (the heap and the records' slabs in large pages, the
# address space set aside while the workers start) are advice that a system
# may ignore: with each turned off, the run is still the module's, byte for
# byte, on one job and on several.
@pytest.mark.parametrize("plain", ["all", "heap", "slabs", "room"])
@pytest.mark.parametrize("jobs", ["1", "4"])
def test_plain_memory_paths_match_module(tmp_path, plain, jobs):
    pair = Pair(tmp_path, lambda root: write_site(root, rounds=60))
    rows, _ = compare(pair, "site", ["-j", jobs], env={**os.environ, "QUARNEL_PLAIN": plain})
    assert len(rows) > 3 * 256


@pytest.mark.parametrize("jobs", ["1", "8"])
def test_large_site_failing_in_its_status_table(tmp_path, jobs):
    # A row that cannot be written, after hundreds that can: the file keeps
    # every row before it, however the rows were made.
    def build(root):
        write_site(root, rounds=30)
        (root / "floor2" / "closet" / "shelf" / os.fsdecode(b"ap-\xc3\xbc\xff\xfe.log")).write_bytes(
            b"ap>show clock\n")
    pair = Pair(tmp_path, build)
    trace, _, error = pair.module("site")
    assert error is not None, "the module did not fail: the case is broken"
    proc = pair.command("-j", jobs, "site")
    assert (proc.returncode, proc.stderr) == (3, failure_line(error))
    assert_same_bytes("trace", proc.stdout, trace)
    assert_same_tree(pair)


# Without --json the command keeps no record: with several jobs the recovery
# items and quick lines are made while the logs are read, of each log alone,
# and stand unless a later capture of an AP, or an enable-mode entry of it,
# takes over an earlier log's partition information (whose note a quick line
# may show).  With one job or many, with or without such an AP, the summary
# file is the module's.
@pytest.mark.parametrize("jobs", ["1", "2", "8"])
@pytest.mark.parametrize("rescan, entries", [
    (False, None),
    (True, None),
    (False, [{"name": "ap-hall-06", "model": "(zr4ma)", "ip": "10.20.30.14"}, {"name": "ap-gone"}]),
], ids=["each-ap-once", "ap-captured-twice", "entry-of-a-logged-ap"])
def test_summary_without_records_matches_module(tmp_path, jobs, rescan, entries):
    def build(root):
        write_site(root, rounds=3)
        if not rescan:
            shutil.rmtree(root / "floor1" / "rescan")
            return
        # Another capture of the AP that boots from part2 with only part2
        # low, now booting from part1: both are low on flash, and whichever
        # the walk meets first shows the other's note in its quick line.
        (root / "floor1" / "rescan" / "ap-gym-08-rescan.log").write_bytes(
            capture("ap-gym-08", ip="10.20.30.15", part2="63.8M"))
    pair = Pair(tmp_path, build)
    trace, result, error = pair.module("site", entries)
    assert error is None, f"the module failed: {error!r}"
    # The quick lines whose note is the partition information's are there.
    quick = (pair.mod / result[1]).read_bytes().split(b"QUICK RECOVERY SUMMARY")[-1]
    assert b"] -> AP is booting from part2" in quick and b"] -> PARTITION SAFE BUT LOW FLASH" in quick
    args = [arg for e in entries or [] for arg in
            ("--enable-failed", ",".join([e["name"], e.get("model", ""), e.get("ip", "")]))]
    proc = pair.command("-j", jobs, *args, "site")
    assert proc.returncode == 1
    assert_same_bytes("trace", proc.stdout, trace)
    assert_same_tree(pair)


@pytest.mark.parametrize("log_dir", ["site/", "./site//", "site/floor1/..", "{cwd}/site",
                                     "{cwd}//site/./floor2/../"])
def test_log_dir_spellings(tmp_path, log_dir):
    # Each spelling appends to the earlier report in site/, whose name the
    # module gets wrong for all but "{cwd}/site".
    compare(Pair(tmp_path, write_site), log_dir)


def test_log_dir_that_is_not_utf8(tmp_path):
    # The folder's name goes into the summary file name and, as "\udcff",
    # into the JSON records, as the interpreter's json module writes it.
    site = os.fsdecode(b"site-\xff")
    compare(Pair(tmp_path, write_small_site, site=site), site)


@pytest.mark.parametrize("builder, summary_file, has_records", [
    (write_healthy_site, "site/Status_check_results_site.log", False),
    (lambda root: root.mkdir(), "", False),     # no AP at all: nothing written, []
    (write_small_site, "site/Status_check_results_site.log", True),
], ids=["healthy", "empty", "small"])
def test_completed_runs(tmp_path, builder, summary_file, has_records):
    # compare() checks the exit status: 1 exactly when there are records.
    rows, path = compare(Pair(tmp_path, builder), "site")
    assert (path, bool(rows)) == (summary_file, has_records)


ENOENT = os.strerror(errno.ENOENT)


@pytest.mark.parametrize("builder, log_dir, entries, message", [
    # The module traces "Directory exists: False" and returns ([], "").
    (None, "site", None, f"quarnel: site: no such directory ({ENOENT})\n"),
    (write_small_site, "", None, f"quarnel: : no such directory ({ENOENT})\n"),
    # With an entry the module gets as far as the report, and fails there.
    (None, "site", [{"name": "ap-annex-07"}], f"quarnel: site: no such directory ({ENOENT})\n"),
    (lambda root: root.write_text("not a folder\n"), "site", [{"name": "ap-annex-07"}],
     "quarnel: site: not a directory\n"),
], ids=["missing", "empty-name", "missing-with-entry", "file-with-entry"])
def test_log_dir_that_is_no_directory(tmp_path, builder, log_dir, entries, message):
    # Where the module goes on as if all were well (or fails late), the
    # command stops before its first word of trace: a typo is no clean site.
    pair = Pair(tmp_path, builder)
    _, result, error = pair.module(log_dir, entries)
    assert (result, error is not None) == ((None, True) if entries else (([], ""), False))
    args = ["--enable-failed", entries[0]["name"]] if entries else []
    proc = pair.command(*args, "--json", "out.json", log_dir)
    assert (proc.returncode, proc.stdout, proc.stderr) == (2, b"", message.encode())
    assert snapshot(pair.cli) == pair.before


# ---------------------------------------------------------------------------
# Enable-mode entries
# ---------------------------------------------------------------------------

JSON_ENTRIES = (
    '[{"name": "ap-annex-07", "model": "(zr4ma)", "ip": "10.20.30.77"},\n'
    ' {"name": "ap-k\\u00fcche-08", "model": null, "ip": null},\n'
    ' {"name": null, "model": "(zr4m)", "ip": "10.20.30.79"},\n'
    ' {"name": "", "model": "", "ip": ""},\n'
    ' {"name": "ap-stock-03", "model": "(zr4m)", "ip": "10.20.30.13"}]\n')
JSON_DICTS = [
    {"name": "ap-annex-07", "model": "(zr4ma)", "ip": "10.20.30.77"},
    {"name": "ap-k\u00fcche-08", "model": None, "ip": None},
    {"name": None, "model": "(zr4m)", "ip": "10.20.30.79"},
    {"name": "", "model": "", "ip": ""},
    {"name": "ap-stock-03", "model": "(zr4m)", "ip": "10.20.30.13"},
]
CSV_ENTRIES = ('name,model,ip\n'
               'ap-annex-07,(zr4ma),10.20.30.77\n'
               '"ap-annex, west",,10.20.30.78\n'
               ',(zr4m),\n'
               'ap-lobby-01,(zr4ma),10.20.30.11\n')
CSV_DICTS = [
    {"name": "ap-annex-07", "model": "(zr4ma)", "ip": "10.20.30.77"},
    {"name": "ap-annex, west", "model": "", "ip": "10.20.30.78"},
    {"name": "", "model": "(zr4m)", "ip": ""},
    {"name": "ap-lobby-01", "model": "(zr4ma)", "ip": "10.20.30.11"},
]

ENABLE_CASES = {
    "option": (["--enable-failed", "ap-annex-07,(zr4ma),10.20.30.77"],
               {}, [{"name": "ap-annex-07", "model": "(zr4ma)", "ip": "10.20.30.77"}]),
    "option-pieces": (
        ["--enable-failed", "ap-solo", "--enable-failed", ",(zr4m)",
         "--enable-failed", "ap-x,,10.0.0.5", "--enable-failed", "ap-y,(zr4mb),10.0.0.6,spare",
         "--enable-failed", ",,", "--enable-failed", "",
         "--enable-failed", "ap-stock-03,(zr4m),10.20.30.13",
         "--enable-failed", "ap-k\u00fcche-north-wing-stairwell-09,(zr4ma),"],
        {},
        [{"name": "ap-solo"}, {"name": "", "model": "(zr4m)"},
         {"name": "ap-x", "model": "", "ip": "10.0.0.5"},
         {"name": "ap-y", "model": "(zr4mb)", "ip": "10.0.0.6,spare"},
         {"name": "", "model": "", "ip": ""}, {"name": ""},
         {"name": "ap-stock-03", "model": "(zr4m)", "ip": "10.20.30.13"},
         {"name": "ap-k\u00fcche-north-wing-stairwell-09", "model": "(zr4ma)", "ip": ""}]),
    "option-blank-pieces-kept": (["--enable-failed", " ap-pad , ,10.0.0.4 "], {},
                                 [{"name": " ap-pad ", "model": " ", "ip": "10.0.0.4 "}]),
    "json": (["--enable-failed-file", "{dir}/aps.json"], {"aps.json": JSON_ENTRIES}, JSON_DICTS),
    "json-missing-keys": (["--enable-failed-file", "{dir}/aps.json"],
                          {"aps.json": '[{"name": "ap-annex-07"}, {}]'},
                          [{"name": "ap-annex-07"}, {}]),
    "json-empty-list": (["--enable-failed-file", "{dir}/aps.json"], {"aps.json": "[]"}, []),
    "csv": (["--enable-failed-file", "{dir}/aps.csv"], {"aps.csv": CSV_ENTRIES}, CSV_DICTS),
    "csv-name-and-ip-only": (["--enable-failed-file", "{dir}/aps.csv"],
                             {"aps.csv": "ip,name\n10.0.0.9,ap-annex-07\n,ap-annex-08\n"},
                             [{"name": "ap-annex-07", "ip": "10.0.0.9"},
                              {"name": "ap-annex-08", "ip": ""}]),
    "json-escapes": (["--enable-failed-file", "{dir}/aps.json"],
                     {"aps.json": '[{"name": "ap-\\u0000-nul", "model": "\\ud83d\\ude00",'
                                  ' "ip": "10.0.0.1\\n\\"x\\"\\\\"}]'},
                     [{"name": "ap-\u0000-nul", "model": "\U0001f600", "ip": '10.0.0.1\n"x"\\'}]),
    "csv-quoting": (["--enable-failed-file", "{dir}/aps.csv"],
                    {"aps.csv": 'name,model,ip,site\n'
                                '"ap ""west""\nannex",(zr4m),10.0.0.3,north\n'
                                'ap-short\n'
                                'ap-comma,"(zr4m), rev b",10.0.0.4,south\n'},
                    [{"name": 'ap "west"\nannex', "model": "(zr4m)", "ip": "10.0.0.3"},
                     {"name": "ap-short"},
                     {"name": "ap-comma", "model": "(zr4m), rev b", "ip": "10.0.0.4"}]),
    "csv-spreadsheet-export": (["--enable-failed-file", "{dir}/aps.csv"],
                               {"aps.csv": "\ufeffname,model,ip\r\nap-annex-07,(zr4ma),10.0.0.7\r\n"
                                           "\r\nap-annex-08,,10.0.0.8\r\n\r\n"},
                               [{"name": "ap-annex-07", "model": "(zr4ma)", "ip": "10.0.0.7"},
                                {"name": "ap-annex-08", "model": "", "ip": "10.0.0.8"}]),
    "json-by-content": (["--enable-failed-file", "{dir}/aps.txt"],
                        {"aps.txt": "\n  \t" + JSON_ENTRIES}, JSON_DICTS),
    "csv-by-content": (["--enable-failed-file", "{dir}/aps.list"],
                       {"aps.list": CSV_ENTRIES}, CSV_DICTS),
    "command-line-order": (
        ["--enable-failed", "ap-first", "--enable-failed-file", "{dir}/aps.csv",
         "--enable-failed", "ap-middle,(zr4mb),10.1.1.1", "--enable-failed-file", "{dir}/aps.json",
         "--enable-failed", "ap-last"],
        {"aps.csv": CSV_ENTRIES, "aps.json": JSON_ENTRIES},
        [{"name": "ap-first"}, *CSV_DICTS, {"name": "ap-middle", "model": "(zr4mb)",
                                            "ip": "10.1.1.1"}, *JSON_DICTS, {"name": "ap-last"}]),
}


@pytest.mark.parametrize("case", ENABLE_CASES)
def test_enable_failed_entries(tmp_path, case):
    args, files, entries = ENABLE_CASES[case]
    args = place(tmp_path, args, files)
    compare(Pair(tmp_path, write_small_site), "site", args, entries)


def test_enable_failed_entries_without_logs(tmp_path):
    # Enable-mode entries alone make a report in an empty site.
    rows, _ = compare(Pair(tmp_path, lambda root: root.mkdir()), "site",
                      ["--enable-failed", "ap-annex-07,(zr4ma),10.20.30.77"],
                      [{"name": "ap-annex-07", "model": "(zr4ma)", "ip": "10.20.30.77"}])
    assert len(rows) == 1


# ---------------------------------------------------------------------------
# Usage errors and failed runs
# ---------------------------------------------------------------------------

USAGE_ERRORS = {
    "unknown-option": (["--frobnicate", "site"], {}),
    "no-log-dir": ([], {}),
    "no-log-dir-after-options": (["--quiet", "-j", "2"], {}),
    # What belongs to one site has no place in a run of several.
    "several-with-enable-failed": (["--enable-failed", "ap-1", "site", "site"], {}),
    "several-with-html": (["--html", "p.html", "site", "other"], {}),
    "several-with-csv": (["--csv", "t.csv", "site", "other"], {}),
    "several-with-site-name": (["--site", "x", "site", "other"], {}),
    "enable-failed-without-value": (["--enable-failed"], {}),
    "jobs-not-a-number": (["--jobs", "many", "site"], {}),
    "progress-bad-value": (["--progress=sometimes", "site"], {}),
    "bad-json": (["--enable-failed-file", "{dir}/aps.json", "site"],
                 {"aps.json": '[{"name": "ap-annex-07",}]'}),
    "json-number-value": (["--enable-failed-file", "{dir}/aps.json", "site"],
                          {"aps.json": '[{"name": 7, "model": "(zr4ma)", "ip": "10.0.0.1"}]'}),
    "json-list-value": (["--enable-failed-file", "{dir}/aps.json", "site"],
                        {"aps.json": '[{"name": "ap-1", "ip": ["10.0.0.1"]}]'}),
    "json-bool-value": (["--enable-failed-file", "{dir}/aps.json", "site"],
                        {"aps.json": '[{"name": true}]'}),
    "json-entry-not-object": (["--enable-failed-file", "{dir}/aps.json", "site"],
                              {"aps.json": '["ap-annex-07"]'}),
    "json-deeply-nested": (["--enable-failed-file", "{dir}/aps.json", "site"],
                           {"aps.json": '[{"name": ' + "[" * 200000 + "]" * 200000 + "}]"}),
    "json-not-a-list": (["--enable-failed-file", "{dir}/aps.json", "site"],
                        {"aps.json": '{"name": "ap-annex-07"}'}),
    "json-trailing-text": (["--enable-failed-file", "{dir}/aps.json", "site"],
                           {"aps.json": '[{"name": "ap-annex-07"}] x'}),
    "json-extension-csv-text": (["--enable-failed-file", "{dir}/aps.json", "site"],
                                {"aps.json": CSV_ENTRIES}),
    "csv-no-name-header": (["--enable-failed-file", "{dir}/aps.csv", "site"],
                           {"aps.csv": "model,ip\n(zr4ma),10.0.0.1\n"}),
    "csv-empty": (["--enable-failed-file", "{dir}/aps.csv", "site"], {"aps.csv": ""}),
    "csv-extension-json-text": (["--enable-failed-file", "{dir}/aps.csv", "site"],
                                {"aps.csv": '[{"name": "ap-annex-07"}]\n'}),
    "bad-file-after-good-option": (["--enable-failed", "ap-annex-07",
                                    "--enable-failed-file", "{dir}/aps.json", "site"],
                                   {"aps.json": "[{]"}),
    "enable-failed-file-missing": (["--enable-failed-file", "{dir}/absent.json", "site"], {}),
    "enable-failed-file-is-a-folder": (["--enable-failed-file", "{dir}", "site"], {}),
    "jobs-zero": (["--jobs", "0", "site"], {}),
}


@pytest.mark.parametrize("case", USAGE_ERRORS)
def test_usage_errors(tmp_path, case):
    args, files = USAGE_ERRORS[case]
    args = place(tmp_path, args, files)
    pair = Pair(tmp_path, write_small_site)
    proc = pair.command(*args)
    assert proc.returncode == 2, proc
    # One line, or one and the lines of the usage that it ends in.
    assert re.fullmatch(rb"quarnel: [^\n]+\n(?: {7}quarnel [^\n]+\n)*", proc.stderr), proc.stderr
    assert proc.stdout == b""
    assert snapshot(pair.cli) == pair.before, "a usage error wrote into the site"


def site_with(extra):
    def build(root):
        write_small_site(root)
        extra(root)
    return build


NO_ENTRY = ([], {}, None)

FAILED_RUNS = {
    # A selected log that cannot be opened ends the run before any report.
    "broken-link": (site_with(lambda r: (r / "floor1" / "x.log").symlink_to("gone.log")),
                    NO_ENTRY),
    "broken-link-quote-in-name": (
        site_with(lambda r: (r / "caf\u00e9's.log").symlink_to("/nonexistent/ap.log")), NO_ENTRY),
    # The file name in the message is the interpreter's repr(): characters
    # that are not printable (controls, format characters, separators other
    # than the blank, private use, unassigned) are escaped, the rest kept.
    "broken-link-unprintable-name": (site_with(lambda r: (r / os.fsdecode(
        "odd\t\n\x7f\xa0\u2028\u200b\u3000\ufeff\ue000\u0378\U000e0001"
        "\U0001f600e\u0301'\"".encode() + b"\xff.log")).symlink_to("nowhere.log")), NO_ENTRY),
    # Characters assigned in Unicode 15.0 (Kannada, Kawi, Nag Mundari, CJK
    # extension H) and 15.1 (ideographic description characters, CJK
    # extension I): kept by an interpreter whose database has them, escaped
    # by an older one, so the command has to follow the interpreter it was
    # built for.
    "broken-link-name-of-newer-unicode": (site_with(lambda r: (r / (
        "ap-\u0cf3\U00011f00\U0001e4d0\U00031350-\u2ffc\u31ef\U0002ebf0.log")).symlink_to(
        "nowhere.log")), NO_ENTRY),
    "socket-named-log": (site_with(lambda r: unix_socket(r / "floor1" / "agent.log")), NO_ENTRY),
    "unreadable-free-space": (site_with(lambda r: (r / "floor1" / "ap-dock-04.log").write_bytes(
        capture("ap-dock-04", part1="1.2.3M"))), NO_ENTRY),
    # Errors of the report stage, after part of the report may be written.
    # (A summary file that is a folder is refused before the run:
    # tests/test_cli_intake.py.)
    "undecodable-file-name": (site_with(lambda r: (r / os.fsdecode(b"ap-\xc3\xbc\xff\xfe.log")).write_bytes(
        b"ap>show clock\n")), NO_ENTRY),
    # (An entry file whose JSON holds a lone surrogate is refused at intake,
    # before the run: tests/test_cli_hostile.py.)
}


@pytest.mark.parametrize("case", FAILED_RUNS)
def test_failed_run_reports_the_module_exception(tmp_path, case):
    builder, (args, files, entries) = FAILED_RUNS[case]
    args = place(tmp_path, args, files)
    pair = Pair(tmp_path, builder)
    trace, _, error = pair.module("site", entries)
    assert error is not None, "the module did not fail: the case is broken"
    proc = pair.command(*args, "site")
    assert (proc.returncode, proc.stderr) == (3, failure_line(error))
    assert_same_bytes("trace", proc.stdout, trace)
    assert_same_tree(pair)
    quiet = pair.command("--quiet", *args, "site")
    assert (quiet.returncode, quiet.stderr, quiet.stdout) == (3, failure_line(error), b"")


@pytest.mark.parametrize("jobs", ["1", "8"])
def test_first_failing_log_in_walk_order_decides(tmp_path, jobs):
    # Two bad logs in a large site: however the reads are spread over
    # threads, the run ends where the module's sequential run ends.
    def build(root):
        write_site(root, rounds=3)
        (root / "floor1" / "wing-a" / "ap-dock-04.log").write_bytes(
            capture("ap-dock-04", part2="7..5M"))
        (root / "annex" / "gone.log").symlink_to("nowhere.log")
    pair = Pair(tmp_path, build)
    trace, _, error = pair.module("site")
    assert error is not None
    proc = pair.command("-j", jobs, "site")
    assert (proc.returncode, proc.stderr) == (3, failure_line(error))
    assert_same_bytes("trace", proc.stdout, trace)
    assert_same_tree(pair)


# ---------------------------------------------------------------------------
# Output options
# ---------------------------------------------------------------------------

@pytest.fixture
def site_pair(tmp_path):
    pair = Pair(tmp_path, write_site)
    trace, result, error = pair.module("site")
    assert error is None
    return pair, trace, result


def test_quiet_prints_nothing(site_pair):
    # Nothing but the warnings, which --quiet does not silence.
    pair, trace, result = site_pair
    out = pair.tmp / "records.json"
    proc = pair.command("--quiet", "--json", str(out), "site")
    assert (proc.returncode, proc.stdout) == (1, b"")
    assert_same_bytes("stderr", proc.stderr, expected_warnings(module_verdicts(pair, trace), "site"))
    assert_same_tree(pair)
    assert load_document(out.read_bytes())[1] == expected_records(result)


@pytest.mark.parametrize("quiet", [True, False], ids=["quiet", "with-trace"])
def test_json_on_stdout(site_pair, quiet):
    # Standard output holds the document alone; the trace, when there is
    # one, goes to standard error ahead of the warnings.
    pair, trace, result = site_pair
    proc = pair.command(*(["--quiet"] if quiet else []), "--json", "-", "site")
    assert proc.returncode == 1
    head = b"" if quiet else trace
    assert_same_bytes("stderr", proc.stderr, head + expected_warnings(module_verdicts(pair, trace), "site"))
    assert load_document(proc.stdout.decode("utf-8"))[1] == expected_records(result)
    assert_same_tree(pair)


def test_progress_only_on_a_terminal(site_pair):
    pair, trace, _ = site_pair
    proc = pair.command("--progress", "site")
    assert proc.returncode == 1
    assert_same_bytes("stderr", proc.stderr, expected_warnings(module_verdicts(pair, trace), "site"))
    assert_same_bytes("trace", proc.stdout, trace)


def write_row_site(count):
    """A site of `count` healthy AP logs, with a note and an earlier report
    beside them that are no logs and must not be counted."""
    def build(root):
        root.mkdir(parents=True)
        for i in range(count):
            (root / f"ap-row-{i:02d}.log").write_bytes(capture(f"ap-row-{i:02d}", ip=f"10.9.1.{i + 2}"))
        (root / "notes.txt").write_text("rows A to C\n")
        (root / "Status_check_results_site.log").write_text("earlier report\n")
    return build


FORTY_LOGS = b"\rquarnel: 16/40 logs\rquarnel: 32/40 logs\rquarnel: 40/40 logs\n"

# Every 16 logs and after the last, each count over the last one; one line
# break once the last log is done.
PROGRESS_CASES = [
    pytest.param(40, "1", FORTY_LOGS, id="40-logs-jobs1"),
    pytest.param(40, "8", FORTY_LOGS, id="40-logs-jobs8"),
    pytest.param(32, "8", b"\rquarnel: 16/32 logs\rquarnel: 32/32 logs\n", id="32-logs-end-shown-once"),
    pytest.param(17, "8", b"\rquarnel: 16/17 logs\rquarnel: 17/17 logs\n", id="17-logs"),
    pytest.param(3, "8", b"\rquarnel: 3/3 logs\n", id="3-logs"),
    pytest.param(0, "8", b"", id="no-log"),
]


@pytest.mark.parametrize("count, jobs, shown", PROGRESS_CASES)
def test_progress_always(tmp_path, count, jobs, shown):
    pair = Pair(tmp_path, write_row_site(count))
    trace, result, error = pair.module("site")
    assert error is None and result[0] == []
    proc = pair.command("--progress=always", "-j", jobs, "site")
    # A site without a log says so, after the progress it showed.
    none = b"quarnel: no AP log found under site\n" if count == 0 else b""
    assert (proc.returncode, proc.stderr) == (7 if count == 0 else 0, shown + none)
    assert_same_bytes("trace", proc.stdout, trace)
    assert_same_tree(pair)


def test_failure_message_after_progress_starts_its_own_line(tmp_path):
    def build(root):
        write_site(root, rounds=3)
        (root / "annex" / "gone.log").symlink_to("nowhere.log")
    pair = Pair(tmp_path, build)
    _, _, error = pair.module("site")
    proc = pair.command("--quiet", "--progress=always", "site")
    assert proc.returncode == 3
    assert proc.stderr.endswith(failure_line(error)), proc.stderr
    before = proc.stderr[:-len(failure_line(error))]
    # The counts shown so far, every 16 logs, none of them the last log;
    # then the line break that the error message needs.
    shown = re.fullmatch(rb"((?:\rquarnel: \d+/\d+ logs)*)(\n?)", before)
    assert shown, proc.stderr
    counts = re.findall(rb"\rquarnel: (\d+)/(\d+) logs", shown[1])
    assert [int(done) for done, _ in counts] == [16 * (k + 1) for k in range(len(counts))], proc.stderr
    assert len({total for _, total in counts}) <= 1
    assert all(int(done) < int(total) for done, total in counts)
    assert shown[2] == (b"\n" if counts else b""), proc.stderr


def test_progress_on_a_terminal(tmp_path):
    pair = Pair(tmp_path, write_row_site(40))
    trace, _, _ = pair.module("site")
    master, slave = pty.openpty()
    # Raw mode: the terminal hands on the bytes as written ("\n" not made "\r\n").
    tty.setraw(slave)
    shown = []

    def pump():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:
                return
            if not data:
                return
            shown.append(data)

    reader = threading.Thread(target=pump)
    reader.start()
    try:
        proc = subprocess.Popen([QUARNEL, "--trace", "--progress", "site"], cwd=pair.cli,
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        stdout, _ = proc.communicate(timeout=300)
    finally:
        reader.join(10)
        os.close(master)
    assert proc.returncode == 0
    assert b"".join(shown) == FORTY_LOGS
    stdout = stdout.replace(os.fsencode(os.path.realpath(pair.cli)), b"<cwd>")
    assert_same_bytes("trace", stdout, trace)


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_documents_every_option(flag):
    proc = subprocess.run([QUARNEL, flag], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, "")
    lines = proc.stdout.splitlines()
    for option in ["--enable-failed", "--enable-failed-file", "--json", "--html", "--quiet", "--progress",
                   "--jobs", "-j", "--help", "--version"]:
        assert re.search(rf"(^|[\s,\[]){re.escape(option)}\b", proc.stdout), option
    for option in ["--enable-failed", "--enable-failed-file", "--json", "--html", "--quiet", "--progress",
                   "-j|--jobs"]:
        example = [ln for ln in lines
                   if re.match(rf"\s*(\$ )?quarnel\b.*\s({option})(\s|=|$)", ln)]
        assert example, f"no example command line for {option}"


def test_help_and_readme_list_the_same_exit_statuses():
    help_text = subprocess.run([QUARNEL, "--help"], capture_output=True, text=True, timeout=60).stdout
    in_help = re.findall(r"^  (\d+)  ", help_text.split("exit status:")[1], re.M)
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    table = readme.split("Exit status:")[1].split("\n\n")[1]
    in_readme = [n for row in re.findall(r"^\| ([\d, ]+) \|", table, re.M) for n in row.split(", ")]
    assert in_help == in_readme == ["0", "1", "2", "3", "4", "5", "6", "7", "130", "143"]


def test_version():
    proc = subprocess.run([QUARNEL, "--version"], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == f"quarnel {importlib.metadata.version('Quarnel')}\n"
