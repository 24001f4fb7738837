"""One version, from pyproject.toml's [project] table, in every place that
shows it: the installed distribution's metadata, `quarnel --version`, and
the first line of the installed stub (the stub package has no metadata of
its own: the build writes that line from the same version)."""

import importlib.metadata
import importlib.util
import os
import shutil
import subprocess
import tomllib
from pathlib import Path

import pytest

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"


def test_metadata_command_and_stub_carry_the_project_version():
    quarnel = shutil.which("quarnel")
    if quarnel is None:
        if os.environ.get("QUARNEL_REQUIRE_COMMAND"):
            pytest.fail("the quarnel command is not on PATH, and QUARNEL_REQUIRE_COMMAND is set")
        pytest.skip("the quarnel command is not on PATH (pip install . puts it there)")
    project = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))["project"]["version"]

    metadata = importlib.metadata.version("Quarnel")
    command = subprocess.run([quarnel, "--version"], capture_output=True, text=True, timeout=60)
    spec = importlib.util.find_spec("Quarnel")
    assert spec is not None and spec.origin
    stub = Path(spec.origin).parent / "Quarnel-stubs" / "__init__.pyi"
    stub_line = stub.read_text(encoding="utf-8").split("\n", 1)[0]

    assert (command.returncode, command.stderr) == (0, "")
    assert (metadata, command.stdout, stub_line) == (
        project, f"quarnel {project}\n", f"# Quarnel-stubs {project}")
    # The stub is the distribution's own file, so the distribution's version is its version too.
    assert "Quarnel-stubs/__init__.pyi" in {str(f) for f in importlib.metadata.files("Quarnel")}
