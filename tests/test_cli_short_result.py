"""What `quarnel LOG_DIR` prints by default: a short result of the site, the
debug trace only on request, and nothing a terminal would act on."""

import contextlib
import io
import json
import os
import pty
import re
import subprocess
import sys
import threading
import tty
from pathlib import Path

import pytest

import Quarnel
from captures import capture
from command import QUARNEL, command_installed, skip_module_without_command  # noqa: F401 (an autouse fixture)

skip_module_without_command()

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import gen_site  # noqa: E402

# The section titles in the order of urgency the short result lists them in.
TITLES = ["Recover with devshell", "Image integrity failed", "Recover with image partition swap",
          "Safe state but buggy backup image", "Partition safe but low flash", "Failed to enter enable mode"]
RECORD_TEXTS = ["Recover with devshell", "Image integrity check has failed for these APs",
                "Recover with image partition swap",
                "Safe state but AP has buggy image in the backup partition",
                "Partition is safe but the flash storage is low", "Failed to enter enable mode."]

# Host names that drive a terminal: a title change, a colour, a C1 CSI, a
# backspaces that would overwrite the name.
HOSTILE = ["ap-\x1b]0;pwned\x07\x1b[31m-01", "ap-\u009b31m-02", "ap-\x08\x08spoof-03"]


def quarnel(*args, **kw):
    return subprocess.run([QUARNEL, *map(str, args)], capture_output=True, timeout=300, **kw)


def hostile_site(root):
    """200 generated logs, three of them renamed to hostile host names and
    made the most urgent of all (the least free space), one more unverified
    under a hostile file name, and an enable-mode entry beside them."""
    facts = gen_site.make_site(str(root), 200, 32768, seed=7)
    for f, name in zip(facts, HOSTILE):
        path = Path(f.path)
        data = path.read_bytes().replace(f"hostname='{f.hostname}'".encode(), f"hostname='{name}'".encode(), 1)
        path.write_bytes(data)
    for k, name in enumerate(HOSTILE):
        (root / f"urgent-{k}.log").write_text(capture(host=name, ip=f"10.99.0.{k}", part2=f"0.{k}M"))
    (root / "ap-\x1b[2J-blank.log").write_bytes(b"")
    return root


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return hostile_site(tmp_path_factory.mktemp("short") / "bldg-a")


def short_lines(proc):
    assert proc.stdout.endswith(b"\n")
    return proc.stdout.decode().splitlines()


def test_short_result_names_every_count(site, tmp_path):
    doc_path = tmp_path / "run.json"
    proc = quarnel("--json", doc_path, "--enable-failed", "ap-annex-07,(zr4ma),10.20.30.77", site)
    assert proc.returncode == 1, proc.stderr
    doc = json.loads(doc_path.read_text())
    lines = short_lines(proc)
    assert len(lines) <= 20, proc.stdout.decode()

    logs = sum(1 for ap in doc["aps"] if ap["file"] is not None)
    assert lines[0] == f"site {site}: {len(doc['aps'])} APs seen ({logs} logs, 1 enable-mode entry)"
    records = doc["records"]
    assert lines[1] == f"  {len(records)} recovery entries, most urgent first:"
    per_procedure = [sum(1 for r in records if r["recovery"].startswith(text)) for text in RECORD_TEXTS]
    shown = [(int(m[1]), m[2]) for m in (re.fullmatch(r"    +(\d+)  (.+)", ln) for ln in lines[2:8]) if m]
    # The six in their order, those with no entry left out.
    assert shown == [(n, title) for n, title in zip(per_procedure, TITLES) if n]
    unverified = sum(1 for ap in doc["aps"] if ap["unverified"])
    assert unverified >= 1
    assert f"  {unverified} APs unverified (each named on standard error)" in lines

    # The first to act on: the least free space of the most urgent
    # procedure present, which the three hostile urgent APs are, escaped.
    first = lines.index("  act first:") + 1
    acts = lines[first:first + 5]
    assert [re.match(r"    (\S+)", ln)[1] for ln in acts[:3]] == [
        "ap-\\x1b]0;pwned\\x07\\x1b[31m-01", "ap-\\x9b31m-02", "ap-\\x08\\x08spoof-03"]
    frees = [float(re.search(r"free (\d+\.\d) MB$", ln)[1]) for ln in acts]
    assert frees == sorted(frees)
    assert all(TITLES[0] in ln for ln in acts)
    assert lines[first + 5] == f"    (5 of {len(records)}; every entry is in the summary file)"
    assert lines[-2] == f"  summary file: {site}/Status_check_results_bldg-a.log"
    assert lines[-1] == "  exit status 1: at least one AP needs recovery"


def raw_controls(data):
    """The control characters in `data` but the line feed, C1 ones too."""
    text = data.decode("utf-8", "surrogateescape")
    return sorted({c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) < 0xA0})


@pytest.mark.parametrize("args", [[], ["--quiet"], ["--json", "-"], ["--progress=always"],
                                  ["--enable-failed", "ap-\x1b[5m,(zr4m),10.0.0.9"]],
                         ids=["default", "quiet", "json-stdout", "progress", "hostile-entry"])
def test_no_raw_control_character_reaches_the_streams(site, args):
    proc = quarnel(*args, site)
    assert proc.returncode == 1, proc.stderr
    # The progress line rewrites itself with carriage returns, its own.
    err = proc.stderr.replace(b"\rquarnel: ", b"quarnel: ") if "--progress=always" in args else proc.stderr
    assert raw_controls(proc.stdout) == [] and raw_controls(err) == []
    assert b"ap-\\x1b[2J-blank.log" in proc.stderr


def module_trace(log_dir):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        Quarnel.analyze_logs(str(log_dir))
    return out.getvalue().encode("utf-8", "surrogateescape")


def test_trace_into_a_pipe_is_the_module_trace_byte_for_byte(site):
    # Both walks find the summary file an earlier run left.
    assert quarnel("--quiet", site).returncode == 1
    proc = quarnel("--trace", site)
    assert proc.returncode == 1
    want = module_trace(site)
    assert b"\x1b]0;pwned\x07" in want
    assert proc.stdout == want


def on_a_terminal(*args):
    """Runs the command with its standard output on a terminal: what the
    terminal got, and the exit status."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    shown = []

    def pump():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            shown.append(data)

    reader = threading.Thread(target=pump)
    reader.start()
    try:
        proc = subprocess.Popen([QUARNEL, *map(str, args)], stdout=slave, stderr=subprocess.DEVNULL)
        os.close(slave)
        proc.wait(timeout=300)
    finally:
        reader.join(30)
        os.close(master)
    return b"".join(shown), proc.returncode


@pytest.mark.parametrize("args", [["--trace"], []], ids=["trace", "default"])
def test_terminal_gets_control_characters_escaped(site, args):
    shown, status = on_a_terminal(*args, site)
    assert status == 1
    assert raw_controls(shown) == []
    assert b"ap-\\x1b]0;pwned\\x07\\x1b[31m-01" in shown


def test_quiet_prints_nothing_and_json_stdout_holds_the_document_alone(site):
    quiet = quarnel("--quiet", site)
    assert (quiet.returncode, quiet.stdout) == (1, b"")
    assert b"site " not in quiet.stderr
    doc = quarnel("--json", "-", site)
    assert doc.returncode == 1
    assert json.loads(doc.stdout)["summary_file"].endswith("Status_check_results_bldg-a.log")
    # The short result moves to standard error, after the warnings.
    assert doc.stderr.decode().splitlines()[-1] == "  exit status 1: at least one AP needs recovery"


@pytest.mark.parametrize("build, status, lines", [
    (lambda root: (root / "ap-quay-31.log").write_text(capture(host="ap-quay-31")), 0,
     ["  nothing to recover", "  0 APs unverified",
      "  exit status 0: no AP needs recovery, and every verdict rests on its evidence"]),
    (lambda root: (root / "ap-blank.log").write_bytes(b""), 4,
     ["  nothing to recover", "  1 AP unverified (each named on standard error)",
      "  exit status 4: no AP needs recovery, but not every verdict rests on its evidence (see standard error)"]),
], ids=["healthy", "unverified"])
def test_short_result_without_recovery(tmp_path, build, status, lines):
    root = tmp_path / "site"
    root.mkdir()
    build(root)
    proc = quarnel("site", cwd=tmp_path)
    assert proc.returncode == status
    got = short_lines(proc)
    assert got[0] == f"site {root}: 1 AP seen (1 log)"
    assert "  act first:" not in got
    for line in lines:
        assert line in got
    assert got[-2] == "  summary file: site/Status_check_results_site.log"
