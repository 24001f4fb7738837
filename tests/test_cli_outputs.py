"""Output files that cannot be written once the report is: the earlier file
stays whole, the run keeps its report, and the status says what is missing."""

import errno
import json
import os
import subprocess

import pytest

from captures import capture
from command import QUARNEL, command_installed, skip_module_without_command  # noqa: F401 (an autouse fixture)

skip_module_without_command()

SUMMARY = "Status_check_results_site.log"
EARLIER = b'{"summary_file": "from the run before"}\n'
NO_SPACE = os.strerror(errno.ENOSPC)


def quarnel(*args, **kw):
    return subprocess.run([QUARNEL, *map(str, args)], capture_output=True, timeout=300, **kw)


@pytest.fixture
def site(tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    # Enough APs that the document is several times what the full file
    # system has left.
    for k in range(60):
        (root / f"ap-pier-{k:02}.log").write_text(capture(host=f"ap-pier-{k:02}", ip=f"10.44.0.{k}", part2="55.0M"))
    return root


@pytest.fixture
def full_disk(tmp_path):
    """A small file system of its own, holding an earlier document and a
    filler that takes every byte left."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system of its own needs root")
    where = tmp_path / "full"
    where.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(where)], capture_output=True)
    assert done.returncode == 0, f"a tmpfs could not be mounted: {done.stderr!r}"
    try:
        (where / "run.json").write_bytes(EARLIER)
        with open(where / "filler", "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"\0" * 4096)
            except OSError as e:
                assert e.errno == errno.ENOSPC
        yield where
    finally:
        subprocess.run(["umount", str(where)], check=True)


def reports_in(path):
    return path.read_text().count("AP FLASH CHECK STATUS SUMMARY")


@pytest.mark.parametrize("with_page", [False, True], ids=["json", "json-and-page"])
def test_json_on_a_full_file_system_keeps_the_earlier_file(tmp_path, site, full_disk, with_page):
    target = full_disk / "run.json"
    page = ["--html", tmp_path / "page.html"] if with_page else []
    proc = quarnel("--quiet", "--json", target, *page, site)
    assert proc.returncode == 6
    assert proc.stderr.decode() == f"quarnel: --json {target}: cannot be written ({NO_SPACE}); the report was written\n"
    assert target.read_bytes() == EARLIER
    assert sorted(p.name for p in full_disk.iterdir()) == ["filler", "run.json"]
    assert reports_in(site / SUMMARY) == 1
    # The other outputs still follow the report.
    if with_page:
        assert (tmp_path / "page.html").read_text().startswith("<!DOCTYPE html>")


def test_json_to_a_full_stream_is_status_6(site):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([QUARNEL, "--json", "-", site], stdout=full, stderr=subprocess.PIPE, timeout=300)
    assert proc.returncode == 6
    lines = proc.stderr.decode().splitlines()
    assert f"quarnel: --json -: cannot be written ({NO_SPACE}); the report was written" in lines
    # The short result, on standard error beside the document, tells it too.
    assert lines[-1] == "  exit status 6: the report was written, but an output file could not be"
    assert reports_in(site / SUMMARY) == 1


def test_json_target_is_replaced_whole_and_a_device_is_written_in_place(tmp_path, site):
    target = tmp_path / "run.json"
    target.write_bytes(EARLIER)
    link = tmp_path / "latest.json"
    link.symlink_to(target)
    assert quarnel("--quiet", "--json", link, site).returncode == 1
    # Through the link, its file is replaced, and the link stays one.
    assert link.is_symlink() and json.loads(target.read_text())["summary_file"] == str(site / SUMMARY)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["latest.json", "run.json", "site"]
    # A device is never replaced by a file.
    assert quarnel("--quiet", "--json", "/dev/null", site).returncode == 1
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")
