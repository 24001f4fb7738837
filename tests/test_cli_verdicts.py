"""What the quarnel command says about a run beyond what the module says.

An exit status of 0 has to mean that the site was seen and every AP in it
is healthy on the evidence of its log: a mistyped LOG_DIR, a --json file
that cannot be written, a directory that cannot be listed and an AP whose
log lacks what could have flagged it are each reported, and none of them
reads as a clean site.  `quarnel explain` shows, per log, the line behind
every fact; the tests hold those lines and values against the module's own
reader and extractors.

The sites here are built from tests/captures.py, under names of their own.
"""

import errno
import json
import os
import random
import subprocess
from pathlib import Path

import pytest

import Quarnel
from command import QUARNEL, command_installed, skip_module_without_command  # noqa: F401 (an autouse fixture)
from captures import capture
from evidence import FACTS, MISSING_WORDS, ap_name, fact_values, missing_evidence, unverified_line

skip_module_without_command()



ENOENT, ENOTDIR, EISDIR, EACCES = (os.strerror(e) for e in
                                   (errno.ENOENT, errno.ENOTDIR, errno.EISDIR, errno.EACCES))
TRACE_START = b"\n" + b"=" * 80 + b"\nTESSALY DEBUG START\n"

HEALTHY = dict(host="ap-quay-31", ip="10.44.0.31")
# Part2, where a new image would go, is low: "Partition safe but low flash".
EXPOSED = dict(host="ap-pier-32", ip="10.44.0.32", part2="55.0M")
BUGGY_RUNNING = "17.12.4.200"


def run(*args, cwd):
    return subprocess.run([QUARNEL, *args], cwd=cwd, capture_output=True, timeout=300)


def write(path, data):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    path.write_bytes(data)
    return path


def without(text, *pieces):
    """The capture without the lines that hold any of `pieces`."""
    return "\n".join(line for line in text.split("\n") if not any(p in line for p in pieces))


def tree(root):
    """Every file under root with its bytes, to tell what a run wrote."""
    found = {}
    for top, _, files in os.walk(root):
        for name in files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, root)] = Path(path).read_bytes()
    return found


def reports_in(summary):
    return Path(summary).read_text(encoding="utf-8").count("\nTessaly Run: ")


def document(data):
    doc = json.loads(data)
    assert list(doc) == ["summary_file", "records", "aps"]
    return doc


# ---------------------------------------------------------------------------
# LOG_DIR and --json: usage errors before anything is written
# ---------------------------------------------------------------------------

@pytest.fixture
def yard(tmp_path):
    """A small site, kestrel-yard/, with a log in a subfolder and an earlier
    report that the next run appends to."""
    site = tmp_path / "kestrel-yard"
    write(site / "ap-quay-31.log", capture(**HEALTHY))
    write(site / "north" / "ap-pier-32.log", capture(**EXPOSED))
    write(site / "Status_check_results_kestrel-yard.log",
          "\n=== earlier run ===\nap-old-01 -> DEV SHELL RECOVERY")
    return site


@pytest.mark.parametrize("log_dir, message", [
    ("nowhere", f"quarnel: nowhere: no such directory ({ENOENT})\n"),
    ("kestrel-yard/ap-quay-31.log/inner", f"quarnel: kestrel-yard/ap-quay-31.log/inner: "
                                          f"no such directory ({ENOTDIR})\n"),
    # The name comes back as typed, with what would move the terminal escaped.
    ("kestrel-\x1b[2Jyard\n", f"quarnel: kestrel-\\x1b[2Jyard\\x0a: no such directory ({ENOENT})\n"),
    ("kestrel-yard/ap-quay-31.log", "quarnel: kestrel-yard/ap-quay-31.log: not a directory\n"),
    ("link-to-log", "quarnel: link-to-log: not a directory\n"),
], ids=["missing", "below-a-file", "control-characters", "file", "link-to-file"])
def test_log_dir_that_is_no_directory(yard, log_dir, message):
    (yard.parent / "link-to-log").symlink_to("kestrel-yard/ap-quay-31.log")
    before = tree(yard.parent)
    proc = run("--json", "run.json", log_dir, cwd=yard.parent)
    assert (proc.returncode, proc.stdout, proc.stderr) == (2, b"", message.encode())
    assert tree(yard.parent) == before


@pytest.mark.parametrize("cwd, log_dir", [
    ("", "kestrel-yard/"),
    ("", "./kestrel-yard//"),
    ("kestrel-yard", "."),
    ("kestrel-yard/north", ".."),
    ("", "kestrel-yard/north/.."),
])
def test_summary_file_is_named_after_the_directory(yard, cwd, log_dir):
    # Every spelling of the directory appends to the one summary file, the
    # one a plain "kestrel-yard" run appends to.
    summary = yard / "Status_check_results_kestrel-yard.log"
    assert run("--quiet", "kestrel-yard", cwd=yard.parent).returncode == 1
    before = tree(yard)
    proc = run("--trace", "--json", "-", log_dir, cwd=yard.parent / cwd)
    assert proc.returncode == 1, proc.stderr
    shown = os.path.join(log_dir, "Status_check_results_kestrel-yard.log")
    assert document(proc.stdout)["summary_file"] == shown
    assert proc.stderr.endswith(f"\nDEBUG summary_filename: {shown}\n".encode())
    after = tree(yard)
    assert sorted(after) == sorted(before)
    assert reports_in(summary) == 2
    assert after[summary.name].startswith(before[summary.name])


def test_summary_file_of_a_parent_reached_through_a_link(yard):
    # The walk follows the link, so "link/.." is the link target's parent.
    work = yard.parent / "ops"
    work.mkdir()
    (work / "north-link").symlink_to(yard / "north")
    proc = run("--quiet", "--json", "-", "north-link/..", cwd=work)
    assert proc.returncode == 1
    assert document(proc.stdout)["summary_file"] == "north-link/../Status_check_results_kestrel-yard.log"


@pytest.mark.parametrize("target, message", [
    ("no-such-folder/run.json", f"cannot be written ({ENOENT})"),
    ("reports", f"cannot be written ({EISDIR})"),
], ids=["missing-folder", "a-folder"])
def test_json_target_that_cannot_be_opened_stops_the_run(yard, target, message):
    # A retry after fixing the target must not find a second report.
    (yard.parent / "reports").mkdir()
    before = tree(yard.parent)
    proc = run("--json", target, "kestrel-yard", cwd=yard.parent)
    assert (proc.returncode, proc.stdout) == (2, b"")
    assert proc.stderr == f"quarnel: --json {target}: {message}\n".encode()
    assert tree(yard.parent) == before


def test_read_only_json_target_keeps_both_files(shared_workdir, unprivileged, open_up):
    site = shared_workdir / "kestrel-yard"
    write(site / "ap-pier-32.log", capture(**EXPOSED))
    earlier = write(site / "Status_check_results_kestrel-yard.log", "\n=== earlier run ===\n")
    target = write(shared_workdir / "run.json", '{"summary_file": "from the run before"}\n')
    open_up(site)
    os.chmod(site, 0o777)  # a run that got this far could write its report
    os.chmod(earlier, 0o666)
    os.chmod(target, 0o444)
    before = tree(shared_workdir)

    def body():
        proc = run("--json", "run.json", "kestrel-yard", cwd=shared_workdir)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    got = unprivileged(body)
    assert got["result"] == [2, "", f"quarnel: --json run.json: cannot be written ({EACCES})\n"]
    assert tree(shared_workdir) == before
    assert earlier.read_text() == "\n=== earlier run ===\n"


@pytest.mark.parametrize("json_to", ["file", "stdout", "new-file"])
def test_failed_run_leaves_the_json_target_alone(yard, json_to):
    # The free space of this log cannot be read: the run stops there, before
    # any report and before the unverified empty log could be warned about.
    write(yard / "north" / "ap-reef-33.log", capture(host="ap-reef-33", part2="1.2.3M"))
    write(yard / "ap-blank-34.log", b"")
    target = write(yard.parent / "run.json", '{"summary_file": "from the run before"}\n')
    before = tree(yard.parent)
    # A file the run itself created is removed again: no empty document.
    name = {"file": "run.json", "stdout": "-", "new-file": "new.json"}[json_to]
    proc = run("--trace", "--json", name, "kestrel-yard", cwd=yard.parent)
    failure = b"quarnel: ValueError: could not convert string to float: '1.2.3'\n"
    assert proc.returncode == 3
    assert tree(yard.parent) == before
    assert target.read_bytes() == b'{"summary_file": "from the run before"}\n'
    if json_to == "stdout":
        # The trace went to standard error; standard output has no document
        # to hold, so it holds nothing.
        assert proc.stdout == b""
        assert proc.stderr.startswith(TRACE_START) and proc.stderr.endswith(failure)
        assert b"unverified" not in proc.stderr
    else:
        assert proc.stdout.startswith(TRACE_START)
        assert proc.stderr == failure


def test_json_on_stdout_holds_only_the_document(tmp_path):
    # The same site twice: a plain run prints the trace on standard output;
    # with "--json -" the same trace goes to standard error, ahead of the
    # warnings, and standard output parses as one document.
    for side in ("plain", "json"):
        write(tmp_path / side / "site" / "ap-quay-31.log", capture(**HEALTHY))
        write(tmp_path / side / "site" / "ap-blank-34.log", b"")
    plain = run("--trace", "site", cwd=tmp_path / "plain")
    as_json = run("--trace", "--json", "-", "site", cwd=tmp_path / "json")
    warning = unverified_line("site/ap-blank-34.log", "ap-blank-34.log", [
        "ap_model_from_log", "current_boot_partition", "image_integrity_failed", "part2_mem_available_mb"])
    assert (plain.returncode, plain.stderr) == (4, warning)
    assert as_json.returncode == 4
    trace = plain.stdout.replace(os.fsencode(tmp_path / "plain"), b"<tmp>")
    assert trace.startswith(TRACE_START)
    assert as_json.stderr.replace(os.fsencode(tmp_path / "json"), b"<tmp>") == trace + warning
    doc = document(as_json.stdout)
    assert doc["summary_file"] == "site/Status_check_results_site.log"
    assert sorted(ap["ap_name"] for ap in doc["aps"]) == ["ap-blank-34.log", "ap-quay-31"]


def test_unlistable_subdirectory_is_named_on_stderr(shared_workdir, unprivileged, open_up):
    site = shared_workdir / "harbour"
    write(site / "ap-quay-31.log", capture(**HEALTHY))
    write(site / "locked" / "ap-pier-32.log", capture(**EXPOSED))
    write(site / "outer" / "inner\x1b" / "ap-reef-33.log", capture(host="ap-reef-33"))
    open_up(site)
    os.chmod(site, 0o777)
    os.chmod(site / "locked", 0o000)
    os.chmod(site / "outer" / "inner\x1b", 0o111)  # searchable, but not readable

    def body():
        proc = run("--quiet", "--json", "run.json", "harbour", cwd=shared_workdir)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    got = unprivileged(body)
    status, stdout, stderr = got["result"]
    # Part of the site was not seen: not "all is well".
    assert (status, stdout) == (4, "")
    assert sorted(stderr.splitlines(keepends=True)) == [
        f"quarnel: harbour/locked: cannot list this directory ({EACCES}); "
        "its logs are not in the report\n",
        f"quarnel: harbour/outer/inner\\x1b: cannot list this directory ({EACCES}); "
        "its logs are not in the report\n"]
    doc = document((shared_workdir / "run.json").read_bytes())
    assert [ap["ap_name"] for ap in doc["aps"]] == ["ap-quay-31"]


# ---------------------------------------------------------------------------
# Unverified verdicts
# ---------------------------------------------------------------------------

def integrity_cut_short():
    text = capture(host="ap-reef-33")
    head, _, tail = text.rpartition(" ovra.tar.gz : Good\n")
    return head + tail


NOISE = random.Random(20240307).randbytes(4096)
NO_EVIDENCE = ["ap_model_from_log", "current_boot_partition", "image_integrity_failed",
               "part2_mem_available_mb"]

# The log, and the facts its AP's healthy verdict lacks.
EVIDENCE_CASES = {
    "empty-log": (b"", NO_EVIDENCE),
    "random-bytes": (NOISE, NO_EVIDENCE),
    "no-partition-lines": (without(capture(host="ap-reef-33"), "BOOT path-list", "/dev/ubivol/"),
                           ["current_boot_partition", "part2_mem_available_mb"]),
    # Booting from part2, the image would go to part1: its space counts.
    "no-space-of-the-target": (without(capture(host="ap-reef-33", boot="part2"), "/dev/ubivol/part1"),
                               ["part1_mem_available_mb"]),
    "space-of-the-running-partition-only-missing": (
        without(capture(host="ap-reef-33"), "/dev/ubivol/part1"), []),
    "capture-cut-short": (capture(host="ap-reef-33", tail=False),
                          ["image_integrity_failed", "part2_mem_available_mb"]),
    "five-integrity-statuses": (integrity_cut_short(), ["image_integrity_failed"]),
    # Without a banner the model is unknown, so its images are not asked for.
    "no-software-banner": (without(capture(host="ap-reef-33"), "Korvane AP Software"),
                           ["ap_model_from_log"]),
    "running-image-unreadable": (capture(host="ap-reef-33", running="17.x.4.1"),
                                 ["primary_version_check"]),
    "backup-unreadable-on-part2": (capture(host="ap-reef-33", running=BUGGY_RUNNING, backup="unknown",
                                           boot="part2"), ["backup_version_check"]),
    # A buggy running image on part1 is judged without the backup.
    "backup-unreadable-running-decides": (capture(host="ap-reef-33", running=BUGGY_RUNNING,
                                                  backup="unknown"), []),
    "uncovered-model-images-unreadable": (capture(host="ap-reef-33", model="(kv2s)", running="x",
                                                  backup="y"), []),
}


@pytest.mark.parametrize("case", EVIDENCE_CASES)
def test_unverified_verdict(tmp_path, case):
    log, missing = EVIDENCE_CASES[case]
    path = write(tmp_path / "harbour" / "ap-case.log", log)
    # The helper that the module comparisons rely on agrees with the table.
    assert missing_evidence(str(path)) == missing
    proc = run("--quiet", "--json", "run.json", "harbour", cwd=tmp_path)
    name = ap_name(str(path))
    want = unverified_line("harbour/ap-case.log", name, missing) if missing else b""
    assert (proc.returncode, proc.stdout, proc.stderr) == (4 if missing else 0, b"", want)
    [ap] = document((tmp_path / "run.json").read_bytes())["aps"]
    assert (ap["ap_name"], ap["recovery"], ap["failures"], ap["unverified"]) == (name, None, [], missing)


@pytest.mark.parametrize("beside, status", [
    ({}, 4),
    ({"north/ap-pier-32.log": capture(**EXPOSED)}, 1),
    ({"north/ap-reef-35.log": capture(host="ap-reef-35", integrity="Failed")}, 1),
], ids=["healthy-only", "exposed-ap", "integrity-failed"])
@pytest.mark.parametrize("entry", [False, True], ids=["no-entry", "enable-failed"])
def test_needing_recovery_outranks_unverified(tmp_path, beside, status, entry):
    # The warnings stand whatever else the run found.
    logs = {"ap-blank-34.log": b"", "ap-noise-36.log": NOISE,
            "ap-reef-33.log": without(capture(host="ap-reef-33"), "BOOT path-list", "/dev/ubivol/"),
            "ap-quay-31.log": capture(**HEALTHY), **beside}
    for rel, data in logs.items():
        write(tmp_path / "harbour" / rel, data)
    args = ["--enable-failed", "ap-annex-37,(zr4ma),10.44.0.37"] if entry else []
    proc = run("--quiet", *args, "harbour", cwd=tmp_path)
    assert proc.returncode == (1 if entry else status)
    assert sorted(proc.stderr.splitlines(keepends=True)) == [
        unverified_line("harbour/ap-blank-34.log", "ap-blank-34.log", NO_EVIDENCE),
        unverified_line("harbour/ap-noise-36.log", "ap-noise-36.log", NO_EVIDENCE),
        unverified_line("harbour/ap-reef-33.log", "ap-reef-33",
                        ["current_boot_partition", "part2_mem_available_mb"])]


def test_names_on_stderr_are_escaped(tmp_path):
    folder = tmp_path / "harbour" / os.fsdecode(b"night-\xfe\tshift")
    write(folder / "ap-\x1b[2J.log", b"")
    write(folder / "ap-bell.log", capture(host="ap-\x07\x7f\x85-bell", tail=False))
    proc = run("--quiet", "harbour", cwd=tmp_path)
    assert proc.returncode == 4
    assert sorted(proc.stderr.splitlines(keepends=True)) == [
        b"quarnel: harbour/night-\\xfe\\x09shift/ap-\\x1b[2J.log (ap-\\x1b[2J.log): "
        + ", ".join(MISSING_WORDS[f] for f in NO_EVIDENCE).encode() + b"; its verdict is unverified\n",
        b"quarnel: harbour/night-\\xfe\\x09shift/ap-bell.log (ap-\\x07\\x7f\\x85-bell): "
        b"no six readable integrity statuses, no part2 free space; its verdict is unverified\n"]


# ---------------------------------------------------------------------------
# quarnel explain
# ---------------------------------------------------------------------------

LONG_NOTE = "job='flash-audit-0307' note='" + "\u00e9" * 300 + "'>"


def two_captures():
    # The same AP captured twice, before and after a reboot into part2.
    return capture(host="ap-reef-46", part2="95.5M") + capture(host="ap-reef-46", boot="part2",
                                                              part1="81.0M", part2="64.0M")


EXPLAINED = {
    "ap-crlf.log": capture(host="ap-reef-41").replace("\n", "\r\n"),
    "ap-cr.log": capture(host="ap-reef-42", part2="44.0M").replace("\n", "\r"),
    # A run header far past the cut, in two-byte characters.
    "ap-long.log": capture(host="ap-reef-43").replace("job='flash-audit-0307'>", LONG_NOTE, 1),
    # A byte-order mark, and bytes that are no UTF-8 inside a deciding line.
    "ap-bytes.log": b"\xef\xbb\xbf" + capture(host="ap-reef-44").encode().replace(
        b"BOOT path-list:", b"BOOT\xff path-list:\xc3").replace(b"Backup Boot", b"Back\xe2\x82up Boot"),
    "ap-short.log": capture(host="ap-reef-45", tail=False),
    "ap-twice.log": two_captures(),
    "ap-blank.log": b"",
    "ap-noise.log": NOISE,
    os.fsdecode(b"ap-\xfe.log"): capture(host="ap-reef-47", running=BUGGY_RUNNING, part2="66.0M"),
}


def deciding_piece(name, value):
    """What the line behind a fact must show for that value, where the value
    names it."""
    if name == "cnssdaemon_log_present":
        return "cnssdaemon.log" if value else None
    if name == "image_integrity_failed":
        return None if value is None else "show image integrity"
    if name in ("part2_mem_available_mb", "part1_mem_available_mb"):
        # Every free space in these logs is written in MB with one decimal.
        return None if value[0] is None else f"{value[0]}M"
    if isinstance(value, list):
        value = value[0]
    return value or None


@pytest.fixture
def explained(tmp_path):
    paths = [str(write(tmp_path / "logs" / name, data).relative_to(tmp_path))
             for name, data in EXPLAINED.items()]
    return tmp_path, paths


def test_explain_points_at_the_deciding_lines(explained):
    cwd, paths = explained
    proc = run("explain", "--json", *paths, cwd=cwd)
    assert (proc.returncode, proc.stderr) == (0, b"")
    explanations = json.loads(proc.stdout)
    # The same logs in a run: its document must tell each AP's story alike.
    assert run("--quiet", "--json", "run.json", "logs", cwd=cwd).returncode == 1
    by_file = {ap["file"]: ap for ap in document((cwd / "run.json").read_bytes())["aps"]}
    assert [e["file"] for e in explanations] == paths
    for e, rel in zip(explanations, paths):
        path = str(cwd / rel)
        lines = Quarnel._read_lines(path)
        values = fact_values(path)
        assert e["ap_name"] == ap_name(path)
        assert list(e["facts"]) == FACTS
        for name, fact in e["facts"].items():
            assert fact["value"] == values[name], (rel, name)
            assert "error" not in fact
            piece = deciding_piece(name, fact["value"])
            if fact["line"] is None:
                assert fact["text"] is None and piece is None, (rel, name)
                continue
            assert 1 <= fact["line"] <= len(lines), (rel, name)
            assert fact["text"] == lines[fact["line"] - 1].removesuffix("\n")[:200], (rel, name)
            assert piece is None or piece in fact["text"], (rel, name, fact)
        run_ap = by_file[rel]
        assert {n: (f["value"], f["line"]) for n, f in e["facts"].items()} == \
            {n: (f["value"], f["line"]) for n, f in run_ap["facts"].items()}, rel
        assert [f["code"] for f in e["failures"]] == run_ap["failures"], rel
        assert (e["recovery"], e["unverified"]) == (run_ap["recovery"], run_ap["unverified"]), rel
        assert (e["action"] is None) == (e["recovery"] is None), rel
        assert "error" not in e


def test_explain_line_text_is_cut_to_200_characters(explained):
    cwd, paths = explained
    [e] = json.loads(run("explain", "--json", "logs/ap-long.log", cwd=cwd).stdout)
    header = "<run hostname='ap-reef-43' ip='10.20.30.11' user='netops' " + LONG_NOTE
    for name in ("ap_hostname_from_run_header", "ap_ip_from_run_header"):
        assert (e["facts"][name]["line"], e["facts"][name]["text"]) == (1, header[:200])
    assert len(header) > 300 and header[199] == "\u00e9"


def explain_error(path):
    try:
        Quarnel._read_lines(path)
    except OSError as exc:
        return f"quarnel: explain: {type(exc).__name__}: {exc}\n".encode()
    raise AssertionError(f"{path} can be read: the case is broken")


@pytest.mark.parametrize("as_json", [True, False], ids=["json", "text"])
def test_explain_goes_on_past_an_unreadable_log(explained, as_json, monkeypatch):
    cwd, _ = explained
    args = ["logs/ap-crlf.log", "logs/absent.log", "logs", "logs/ap-short.log"]
    proc = run("explain", *(["--json"] if as_json else []), *args, cwd=cwd)
    assert proc.returncode == 3
    monkeypatch.chdir(cwd)
    assert proc.stderr == explain_error("logs/absent.log") + explain_error("logs")
    if as_json:
        assert [e["ap_name"] for e in json.loads(proc.stdout)] == ["ap-reef-41", "ap-reef-45"]
    else:
        heads = [line for line in proc.stdout.decode().split("\n") if line and not line.startswith(" ")]
        assert heads == ["OK: logs/ap-crlf.log: ap-reef-41",
                         "UNVERIFIED (no six readable integrity statuses; no part2 free space): "
                         "logs/ap-short.log: ap-reef-45"]


def test_explain_of_a_log_it_may_not_read(shared_workdir, unprivileged, open_up):
    write(shared_workdir / "logs" / "ap-reef-41.log", capture(host="ap-reef-41"))
    write(shared_workdir / "logs" / "ap-locked.log", capture(host="ap-reef-48"))
    open_up(shared_workdir / "logs")
    os.chmod(shared_workdir / "logs" / "ap-locked.log", 0o000)

    def body():
        proc = run("explain", "--json", "logs/ap-locked.log", "logs/ap-reef-41.log", cwd=shared_workdir)
        return proc.returncode, json.loads(proc.stdout), proc.stderr.decode()

    status, explanations, stderr = unprivileged(body)["result"]
    assert (status, [e["ap_name"] for e in explanations]) == (3, ["ap-reef-41"])
    assert stderr == f"quarnel: explain: PermissionError: [Errno 13] {EACCES}: 'logs/ap-locked.log'\n"


@pytest.mark.parametrize("bad", ["part2_mem_available_mb", "part1_mem_available_mb"])
def test_explain_of_a_free_space_that_cannot_be_read(tmp_path, bad):
    path = write(tmp_path / "ap-reef-49.log",
                 capture(host="ap-reef-49", **{bad[:5]: "1.2.3M"}))
    with pytest.raises(ValueError) as raised:
        getattr(Quarnel, bad)(str(path))
    error = f"ValueError: {raised.value}"
    [e] = json.loads(run("explain", "--json", path.name, cwd=tmp_path).stdout)
    lines = Quarnel._read_lines(str(path))
    values = fact_values(str(path), FACTS[:FACTS.index(bad)])
    after = False
    for name, fact in e["facts"].items():
        if name == bad:
            assert (fact["value"], fact["error"]) == (None, error)
            assert fact["text"] == lines[fact["line"] - 1].removesuffix("\n")
            assert "1.2.3M" in fact["text"]
            after = True
        elif after:
            assert (fact["value"], fact["line"], fact["text"]) == (None, None, None)
            assert fact["error"].startswith("not read")
        else:
            assert fact["value"] == values[name] and "error" not in fact, name
    assert (e["failures"], e["recovery"], e["action"], e["unverified"], e["error"]) == \
        ([], None, None, [], error)
    # Not judged is not healthy: the verdict says which reading stopped it.
    assert (e["verdict"], e["images"]) == (f"UNVERIFIED ({bad} raised {error}; the analysis stops on this log)", None)

    text = run("explain", path.name, cwd=tmp_path).stdout.decode()
    assert text.startswith(f"{e['verdict']}: {path.name}: ap-reef-49\n")
    assert f"  {bad:<30}raised {error}\n" in text
    assert text.endswith(f"  the analysis stops on this log: {error}\n")
    assert (f"  {'part1_mem_available_mb':<30}not read\n" in text) == (bad == "part2_mem_available_mb")
