"""Debian's ``promtool``, the metrics format's own checker, for the tests of
the --metrics file.

The package is only downloaded and unpacked (``apt-get download``, ``dpkg-deb
-x``) into a directory of the test session: nothing is installed and no
server starts.  A machine that cannot get it fails the tests that need it:
a metrics file is only proven by the format's own tools.
"""

import os
import subprocess
from pathlib import Path

import pytest


def _download(where):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    get = ["apt-get", "download", "prometheus"]
    r = subprocess.run(get, cwd=where, capture_output=True, text=True, env=env)
    if r.returncode != 0 and os.geteuid() == 0:
        subprocess.run(["apt-get", "update"], capture_output=True, env=env)
        r = subprocess.run(get, cwd=where, capture_output=True, text=True, env=env)
    debs = sorted(Path(where).glob("prometheus_*.deb"))
    return debs[-1] if debs else None, r.stderr.strip().splitlines()[-1:]


@pytest.fixture(scope="session")
def promtool(tmp_path_factory):
    """The path of promtool, unpacked once per session."""
    where = tmp_path_factory.mktemp("prometheus")
    deb, why = _download(where)
    if deb is None:
        pytest.fail(f"apt-get download prometheus failed: {why}", pytrace=False)
    subprocess.run(["dpkg-deb", "-x", deb, where / "root"], check=True)
    tool = where / "root" / "usr" / "bin" / "promtool"
    if not tool.exists():
        pytest.fail(f"the prometheus package holds no usr/bin/promtool: {deb.name}", pytrace=False)
    return tool


def check_metrics(promtool, text):
    """promtool's verdict on a metrics file's text: (status, its output)."""
    r = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True)
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")
