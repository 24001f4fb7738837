"""The type stub shipped with Quarnel, as a type checker sees it once installed.

mypy runs in a scratch directory, with its cache there too, and without
MYPYPATH or PYTHONPATH, so the only stub it can find is the one that
`pip install .` put into site-packages (Quarnel-stubs/__init__.pyi).
"""

import ast
import importlib.util
import io
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import Quarnel
from captures import capture

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed (pip install '.[test]' brings it)")

HERE = Path(__file__).resolve().parent
CALLER = HERE / "typing" / "caller.py"
REPO_STUB = HERE.parent / "Quarnel-stubs" / "__init__.pyi"


def run_in_scratch(tmp_path, *command):
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run([sys.executable, "-m", *command], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)


def scratch_config(tmp_path):
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {tmp_path / 'mypy-cache'}\n")
    return str(config)


def mypy_strict(tmp_path, source):
    return run_in_scratch(tmp_path, "mypy", "--strict", "--config-file", scratch_config(tmp_path),
                          "--no-error-summary", "--show-error-codes", "--hide-error-context",
                          str(source))


def test_installed_stub_is_the_repository_stub():
    spec = importlib.util.find_spec("Quarnel")
    assert spec is not None and spec.origin
    installed = Path(spec.origin).parent / "Quarnel-stubs" / "__init__.pyi"
    assert installed.is_file(), f"no stub next to the installed module: {installed}"
    # The build writes the stub package's version line above the stub
    # (test_version.py checks its value).
    version_line, body = installed.read_bytes().split(b"\n", 1)
    assert re.fullmatch(rb"# Quarnel-stubs \S+", version_line), (
        f"the installed stub starts with {version_line!r}, not its version line: reinstall")
    assert body == REPO_STUB.read_bytes(), (
        "the installed stub differs from Quarnel-stubs/__init__.pyi: reinstall")


@needs_mypy
def test_example_caller_passes_strict(tmp_path):
    result = mypy_strict(tmp_path, CALLER)
    assert result.returncode == 0, result.stdout + result.stderr


@needs_mypy
def test_stub_agrees_with_the_runtime_module(tmp_path):
    # stubtest imports the installed module and compares every name,
    # parameter name, kind and default with the stub.
    result = run_in_scratch(tmp_path, "mypy.stubtest", "Quarnel", "--concise",
                            "--mypy-config-file", scratch_config(tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr


# Each line marked "# E" must draw an error (of the given code, when one is
# named) and no other line may: the assert_type lines pin every result type.
MISUSE = '''\
from typing import Dict, List, Mapping, Optional, Tuple, assert_type

import Quarnel

rows, summary = Quarnel.analyze_logs("site")
assert_type(rows, List["Quarnel.VulnerableRow"])
assert_type(summary, str)
assert_type(rows[0]["partition_note"], str)
recovery: str = rows[0]["recovery"]
assert_type(Quarnel._read_lines("a.log"), List[str])
assert_type(Quarnel.ap_hostname_from_run_header(path="a.log"), Optional[str])
assert_type(Quarnel.ap_ip_from_run_header(fp="a.log"), str)
assert_type(Quarnel.ap_model_from_log("a.log"), Tuple[Optional[str], Optional[bool]])
assert_type(Quarnel.primary_version_check("a.log"), Tuple[Optional[str], Optional[bool]])
assert_type(Quarnel.backup_version_check("a.log"), Tuple[Optional[str], Optional[bool]])
assert_type(Quarnel.cnssdaemon_log_present("a.log"), bool)
assert_type(Quarnel.current_boot_partition("a.log"), Tuple[Optional[str], Optional[bool]])
assert_type(Quarnel.image_integrity_failed("a.log"), Optional[bool])
assert_type(Quarnel.part1_mem_available_mb("a.log"), Tuple[Optional[float], Optional[bool]])
assert_type(Quarnel.part2_mem_available_mb("a.log"), Tuple[Optional[float], Optional[bool]])
assert_type(Quarnel.datetime.now(), "Quarnel.datetime")
Quarnel.os.path.join(Quarnel.string.ascii_letters, "x")

# Entries: any mapping type, held in a variable or written out in place.
entries: List[Dict[str, Optional[str]]] = [{"name": "ap-1", "ip": None}]
mappings: List[Mapping[str, str]] = []
Quarnel.analyze_logs("site", entries)
Quarnel.analyze_logs("site", mappings)
Quarnel.analyze_logs("site", [{"name": "ap-1", "model": None}, {"ip": "10.0.0.1"}])
Quarnel.analyze_logs(log_dir="site", enable_failed_aps=None)

Quarnel.part1_mem_available_mb(5)  # E arg-type
Quarnel.current_boot_partition(b"a.log")  # E arg-type
Quarnel.ap_ip_from_run_header(path="a.log")  # E call-arg
Quarnel.image_integrity_failed("a.log", "b.log")  # E call-arg
rows[0]["ap_serial"]  # E typeddict-item
Quarnel.analyze_logs("site", ({"name": "ap-1"},))  # E
Quarnel.analyze_logs("site", [3])  # E
free, low = Quarnel.part2_mem_available_mb("a.log")
free + 1.0  # E operator
name: str = Quarnel.ap_hostname_from_run_header("a.log")  # E assignment
rows[0]["recovery"] == "Recover with dev shell"  # E comparison-overlap
rows[0]["recovery"] == "Recover with devshell"
'''


@needs_mypy
def test_stub_is_picked_up_and_catches_misuse(tmp_path):
    source = tmp_path / "misuse.py"
    source.write_text(MISUSE)
    expected = {}
    for number, line in enumerate(MISUSE.splitlines(), 1):
        mark = re.search(r"# E(?: ([a-z-]+))?$", line)
        if mark:
            expected[number] = mark.group(1)

    result = mypy_strict(tmp_path, source)
    reported = {}
    for line in result.stdout.splitlines():
        m = re.match(r"misuse\.py:(\d+): error: .*\[([a-z-]+)\]$", line)
        if m:
            reported.setdefault(int(m.group(1)), set()).add(m.group(2))
    assert set(reported) == set(expected), result.stdout + result.stderr
    wrong = {n: (code, reported[n]) for n, code in expected.items()
             if code is not None and code not in reported[n]}
    assert not wrong, result.stdout


def test_example_caller_runs(tmp_path):
    # The caller imports the type-only names under TYPE_CHECKING; it has to
    # work at run time as well.
    site = tmp_path / "site" / "floor1"
    site.mkdir(parents=True)
    (site / "ap-hall-02.log").write_text(textwrap.dedent("""\
        <run hostname='ap-hall-02' ip='10.8.1.12' user='netops'>
        ap-hall-02#show version
        Korvane AP Software, (zr4ma), release 17.12.4.200
        AP Running Image     : 17.12.4.200
        Backup Boot Image    : 17.12.4.213
        ap-hall-02#show boot
        BOOT path-list:      part1
        ap-hall-02#df -h
        /dev/ubivol/part1       340.0M    152.0M    188.0M  45% /part1
        /dev/ubivol/part2       340.0M    295.0M     45.0M  87% /part2
        ap-hall-02#ls -l /storage/logs
        -rw-r--r--    1 root     root        422171 Mar  7 09:01 cnssdaemon.log
        """))
    result = subprocess.run([sys.executable, str(CALLER), "site", "ap-annex-07,(zr4m),10.8.1.77"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 1, result.stderr
    assert result.stdout.startswith(
        "ap-hall-02           10.8.1.12       (zr4ma)    images-checked=yes")
    assert ("  ap-annex-07 ((zr4m)) [10.8.1.77] boot=Unknown: Failed to enter enable mode."
            in result.stdout)
    assert result.stdout.endswith("\nreport appended to site/Status_check_results_site.log\n")


def stub_functions():
    tree = ast.parse(REPO_STUB.read_text(encoding="utf-8"))
    return [node for node in ast.walk(tree) if isinstance(node, ast.FunctionDef)]


def test_every_stub_function_has_a_docstring():
    # Editors show a function's docstring from the stub: the module's own
    # functions carry none.
    names = {f.name for f in stub_functions()}
    assert {"_read_lines", "analyze_logs", "part1_mem_available_mb"} <= names
    undocumented = [f"{f.name} (line {f.lineno})" for f in stub_functions()
                    if not ast.get_docstring(f)]
    assert not undocumented


def stub_recovery_texts():
    for node in ast.parse(REPO_STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["_Recovery"]:
            return [ast.literal_eval(e) for e in node.value.slice.elts]
    raise AssertionError("the stub has no _Recovery")


def test_stub_recovery_texts_are_the_module_records(tmp_path, monkeypatch):
    # One AP for each procedure a log can lead to; the swap procedure cannot
    # be reached from a log alone (a target low enough for a swap is also a
    # low-memory failure, and two failures mean devshell).
    logs = {
        "ap-kite-51": dict(part2="12.0M"),
        "ap-kite-52": dict(backup="17.9.4.100"),
        "ap-kite-53": dict(integrity="Failed"),
        "ap-kite-54": dict(part2="60.0M"),
    }
    for host, opts in logs.items():
        (tmp_path / f"{host}.log").write_text(capture(host=host, **opts))
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    rows, _ = Quarnel.analyze_logs(str(tmp_path), [{"name": "ap-kite-55"}])
    texts = stub_recovery_texts()
    assert len(set(texts)) == 6
    assert sorted(row["recovery"] for row in rows) == sorted(
        t for t in texts if t != "Recover with image partition swap")
