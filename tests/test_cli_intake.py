"""What the command refuses or flags before it trusts a run: a site with no
log, a summary file with nowhere to go, an entry that is not text; and
--summary-dir, which gives the summary file another place."""

import errno
import json
import os
import subprocess
from pathlib import Path

import pytest

from captures import capture
from command import QUARNEL, command_installed, skip_module_without_command  # noqa: F401 (an autouse fixture)

skip_module_without_command()

SUMMARY = "Status_check_results_site.log"
EXPOSED = capture(host="ap-pier-32", ip="10.44.0.32", part2="55.0M")


def quarnel(*args, **kw):
    return subprocess.run([QUARNEL, *args], capture_output=True, timeout=300, **kw)


def tree(root):
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in sorted(Path(root).rglob("*"))}


@pytest.mark.parametrize("contents", [
    {},
    {"notes.txt": "collected on Monday\n", "empty-folder/": None},
    # An earlier run's report is never read back as a log.
    {SUMMARY: "\n=== an earlier run ===\n"},
], ids=["empty", "no-log-among-other-files", "only-an-earlier-report"])
@pytest.mark.parametrize("quiet", [True, False], ids=["quiet", "short-result"])
def test_a_site_without_a_log_is_flagged(tmp_path, contents, quiet):
    site = tmp_path / "site"
    site.mkdir()
    for name, text in contents.items():
        if text is None:
            (site / name).mkdir()
        else:
            (site / name).write_text(text)
    before = tree(tmp_path)
    proc = quarnel(*(["--quiet"] if quiet else []), "site", cwd=tmp_path)
    assert proc.returncode == 7
    assert proc.stderr == b"quarnel: no AP log found under site\n"
    if quiet:
        assert proc.stdout == b""
    else:
        assert proc.stdout.decode().splitlines()[-1] == "  exit status 7: no AP log was found"
    assert tree(tmp_path) == before


def test_enable_mode_entries_without_a_log_still_need_recovery(tmp_path):
    (tmp_path / "site").mkdir()
    proc = quarnel("--quiet", "--enable-failed", "ap-annex-07", "site", cwd=tmp_path)
    assert (proc.returncode, proc.stderr) == (1, b"quarnel: no AP log found under site\n")
    assert (tmp_path / "site" / SUMMARY).exists()


@pytest.mark.parametrize("arg", [
    b"ap-\xff-x,(zr4m),10.0.0.1",          # a byte no UTF-8 text holds
    b"ap-\xed\xa0\x80,(zr4m),10.0.0.1",    # a surrogate, encoded
    b"ap-\xc0\xaf,(zr4m)",                 # an overlong slash
    b"ap-ok,(zr4m),10.0.0.\xe2\x82",       # a sequence cut short
], ids=["invalid-byte", "encoded-surrogate", "overlong", "truncated"])
def test_an_entry_that_is_not_utf8_is_refused_before_anything_is_written(tmp_path, arg):
    site = tmp_path / "site"
    site.mkdir()
    (site / "ap-pier-32.log").write_text(EXPOSED)
    before = tree(tmp_path)
    proc = quarnel(b"--json", b"run.json", b"--enable-failed", b"ap-fine", b"--enable-failed", arg, b"site",
                   cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (2, b"")
    shown = arg.decode("utf-8", "surrogateescape")
    shown = "".join(f"\\x{ord(c) - 0xDC00:02x}" if 0xDC80 <= ord(c) <= 0xDCFF else c for c in shown)
    assert proc.stderr == f"quarnel: --enable-failed '{shown}': not UTF-8 text\n".encode()
    assert tree(tmp_path) == before


def test_summary_file_that_is_a_folder_is_refused_before_the_run(tmp_path):
    site = tmp_path / "site"
    (site / SUMMARY).mkdir(parents=True)
    (site / "ap-pier-32.log").write_text(EXPOSED)
    before = tree(tmp_path)
    proc = quarnel("--json", "run.json", "--html", "page.html", "site", cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (2, b"")
    assert proc.stderr == (f"quarnel: summary file site/{SUMMARY}: cannot be written "
                           f"({os.strerror(errno.EISDIR)}); nothing was run\n").encode()
    assert tree(tmp_path) == before


@pytest.fixture
def read_only_site(shared_dir, open_up):
    """A share of logs that `nobody` can read and not write, with an earlier
    report in it; a folder beside it that anyone can write to."""
    site = shared_dir / "site"
    site.mkdir()
    (site / "ap-pier-32.log").write_text(EXPOSED)
    (site / SUMMARY).write_text("\n=== an earlier run ===\n")
    out = shared_dir / "out"
    out.mkdir()
    open_up(shared_dir)
    os.chmod(out, 0o777)
    return shared_dir


def test_read_only_summary_location_is_refused_before_the_run(read_only_site, unprivileged):
    before = tree(read_only_site)

    def body():
        proc = quarnel("--json", str(read_only_site / "out" / "run.json"), str(read_only_site / "site"))
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    got = unprivileged(body)
    assert got["result"] == [2, "", f"quarnel: summary file {read_only_site}/site/{SUMMARY}: cannot be written "
                                    f"({os.strerror(errno.EACCES)}); nothing was run\n"]
    # Nothing run: no JSON document, no temporary file beside it.
    assert tree(read_only_site) == before


def test_summary_dir_takes_the_report_out_of_a_read_only_share(read_only_site, unprivileged):
    before = tree(read_only_site / "site")

    def body():
        proc = quarnel("--quiet", "--summary-dir", str(read_only_site / "out"), "--json", "-",
                       str(read_only_site / "site"))
        return proc.returncode, json.loads(proc.stdout)["summary_file"], proc.stderr.decode()

    got = unprivileged(body)
    moved = read_only_site / "out" / SUMMARY
    assert got["result"] == [1, str(moved), ""]
    assert tree(read_only_site / "site") == before
    assert "ap-pier-32 ((zr4ma)) [10.44.0.32] -> PARTITION SAFE BUT LOW FLASH" in moved.read_text()


def test_summary_dir_keeps_the_name_and_shows_in_the_trace(tmp_path):
    site = tmp_path / "logs" / "site"
    site.mkdir(parents=True)
    (site / "ap-pier-32.log").write_text(EXPOSED)
    (tmp_path / "reports").mkdir()
    for _ in range(2):
        proc = quarnel("--trace", "--summary-dir", "reports", "logs/site", cwd=tmp_path)
        assert proc.returncode == 1, proc.stderr
    assert proc.stdout.endswith(f"\nDEBUG summary_filename: reports/{SUMMARY}\n".encode())
    assert sorted(p.name for p in site.iterdir()) == ["ap-pier-32.log"]
    assert (tmp_path / "reports" / SUMMARY).read_text().count("AP FLASH CHECK STATUS SUMMARY") == 2


@pytest.mark.parametrize("where, message", [
    ("missing", f"no such directory ({os.strerror(errno.ENOENT)})"),
    ("a-file", "not a directory"),
])
def test_summary_dir_that_is_no_directory_is_refused(tmp_path, where, message):
    site = tmp_path / "site"
    site.mkdir()
    (site / "ap-pier-32.log").write_text(EXPOSED)
    (tmp_path / "a-file").write_text("")
    before = tree(tmp_path)
    proc = quarnel("--summary-dir", where, "site", cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (2, b"")
    assert proc.stderr == f"quarnel: --summary-dir {where}: {message}\n".encode()
    assert tree(tmp_path) == before
