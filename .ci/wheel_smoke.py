"""Uses an installed wheel the way a user would: run by .ci/wheels.sh with
the interpreter of the environment the wheel went into, in an environment
whose PATH holds nothing but that environment's bin (no compiler).

    python wheel_smoke.py REPOSITORY WORK_DIR

Checks that no compiler is reachable and that the module, the command and
the stub come from this environment; runs examples/run_example.py; then
runs `quarnel --version` and `quarnel --quiet --json -` on a copy of the
example site, which has APs to recover (exit status 1), and expects the
same records as the module gives for another copy.
"""

import contextlib
import importlib.metadata
import io
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

ENABLE_FAILED = {"name": "ap-annex-07", "model": "(zr4ma)", "ip": "10.20.30.77"}


def say(text):
    print(f"wheel_smoke: {text}", flush=True)


def main(repository, work):
    repository, work = Path(repository), Path(work)
    compilers = {c: shutil.which(c) for c in ("gcc", "g++", "cc", "c++", "clang", "clang++")}
    assert not any(compilers.values()), f"a compiler is on PATH: {compilers}"
    say(f"PATH={os.environ['PATH']}; no gcc, g++, cc, c++, clang or clang++ on it")

    import Quarnel

    prefix = Path(sys.prefix).resolve()
    module = Path(Quarnel.__file__).resolve()
    command = shutil.which("quarnel")
    assert command and Path(command).resolve().parent == prefix / "bin", command
    assert prefix in module.parents, module
    version = importlib.metadata.version("Quarnel")
    tags = [line for line in importlib.metadata.distribution("Quarnel").read_text("WHEEL").splitlines()
            if line.startswith("Tag:")]
    say(f"Quarnel {version} {' '.join(tags)}: module {module}, command {command}")

    example = subprocess.run([sys.executable, str(repository / "examples" / "run_example.py")],
                             cwd=work, capture_output=True, text=True, timeout=300)
    assert example.returncode == 0, example.stdout + example.stderr
    say(f"examples/run_example.py: exit 0, {len(example.stdout.splitlines())} lines; its last ones:")
    print("\n".join(example.stdout.splitlines()[-4:]), flush=True)

    shown = subprocess.run([command, "--version"], capture_output=True, text=True, timeout=60)
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"quarnel {version}\n", ""), shown
    stub = module.parent / "Quarnel-stubs" / "__init__.pyi"
    stub_line = stub.read_text(encoding="utf-8").split("\n", 1)[0]
    assert stub_line == f"# Quarnel-stubs {version}", stub_line
    say(f"quarnel --version: {shown.stdout.strip()}; stub: {stub_line}")

    for copy in ("module", "command"):
        shutil.copytree(repository / "examples" / "site", work / copy / "site")
    with contextlib.redirect_stdout(io.StringIO()):
        records, _ = Quarnel.analyze_logs(str(work / "module" / "site"), [ENABLE_FAILED])
    entry = ",".join(ENABLE_FAILED.values())
    run = subprocess.run([command, "--quiet", "--json", "-", "--enable-failed", entry, "site"],
                         cwd=work / "command", capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, f"exit {run.returncode}, not 1: {run.stderr}"
    document = json.loads(run.stdout)
    assert document["records"] == records, (document["records"], records)
    say(f"quarnel --quiet --json - on the example site: exit 1, {len(records)} records, "
        "the module's own")


if __name__ == "__main__":
    main(*sys.argv[1:])
