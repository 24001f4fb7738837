"""Uses an installed wheel the way a user would: run by .ci/wheels.sh with
the interpreter of the environment the wheel went into, in an environment
whose PATH holds nothing but that environment's bin (no compiler).

    python wheel_smoke.py REPOSITORY WORK_DIR

Checks that no compiler is reachable and that the module, the command and
the stub come from this environment; runs examples/run_example.py; then
runs `quarnel --version` and `quarnel --quiet --json -` on a copy of the
example site, which has APs to recover (exit status 1), and expects the
same records as the module gives for another copy.  Last, a query against
a server socket that is not there, which loads the PostgreSQL client
library and is refused in its words: from a repaired wheel, the loader's
own account (LD_DEBUG) must show the wheel's copy of libpq loaded, not the
system's; from the sdist, the system's.
"""

import contextlib
import importlib.metadata
import io
import json
import os
import re
import shutil
import sysconfig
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

    # Nothing listens on a socket in a directory that does not exist: the
    # client library is loaded, and its words say why no server answered.
    socket_dir = work / "no-server"
    server = subprocess.run([command, "runs", "--db", f"postgresql:///campaign?host={socket_dir}"],
                            capture_output=True, text=True, timeout=60, env={**os.environ, "LD_DEBUG": "files"})
    refusal = [line for line in server.stderr.splitlines() if line.startswith("quarnel:")]
    assert server.returncode == 2 and len(refusal) == 1 and "cannot connect: " in refusal[0], server.stderr
    loaded = [Path(m) for m in re.findall(r"calling init: (\S*/libpq[-.][^/\s]*)", server.stderr)]
    bundled = Path(sysconfig.get_path("platlib")).resolve() / "quarnel.libs"
    assert len(loaded) == 1, server.stderr
    if bundled.is_dir():
        assert loaded[0].resolve().parent == bundled, (loaded, bundled)
    else:
        assert "site-packages" not in str(loaded[0]), loaded
    say(f"quarnel runs --db postgresql:///campaign?host=...: exit 2, {loaded[0].resolve()} loaded; {refusal[0]}")


if __name__ == "__main__":
    main(*sys.argv[1:])
