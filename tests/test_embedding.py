"""A program that embeds the interpreter: it may finalize it and initialize
it again in the same process, and the module must work in every runtime.

The program is built here, from C, against the library of the interpreter
that runs the suite, with the flags that interpreter's build configuration
gives.  Each round initializes the interpreter, runs a script that uses the
module, checks that a second interpreter is still refused, and finalizes.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import Quarnel

from captures import capture  # noqa: E402

HOST_PROGRAM = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>

/* Usage: host ROUNDS SCRIPT [OTHER].  SCRIPT is run in each round with ROUND
   set; OTHER, when given, in a second interpreter after it. */

static char* read_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = malloc((size_t)n + 1);
    if (!text || fread(text, 1, (size_t)n, f) != (size_t)n) return NULL;
    text[n] = '\0';
    fclose(f);
    return text;
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    int rounds = atoi(argv[1]);
    char* script = read_file(argv[2]);
    char* other_script = argc == 4 ? read_file(argv[3]) : NULL;
    if (!script || (argc == 4 && !other_script)) return 2;
    for (int round = 1; round <= rounds; ++round) {
        Py_Initialize();
        char set_round[64];
        snprintf(set_round, sizeof set_round, "ROUND = %d\n", round);
        if (PyRun_SimpleString(set_round) != 0 || PyRun_SimpleString(script) != 0) {
            fprintf(stderr, "round %d: the script failed\n", round);
            return 1;
        }
        if (other_script) {
            PyThreadState* main_thread = PyThreadState_Get();
            PyThreadState* other = Py_NewInterpreter();
            if (!other) {
                fprintf(stderr, "round %d: no second interpreter\n", round);
                return 1;
            }
            int rc = PyRun_SimpleString(other_script);
            Py_EndInterpreter(other);
            PyThreadState_Swap(main_thread);
            if (rc != 0) return 1;
        }
        if (Py_FinalizeEx() != 0) {
            fprintf(stderr, "round %d: finalization failed\n", round);
            return 1;
        }
    }
    free(script);
    free(other_script);
    return 0;
}
"""

# What each round does with the module: a whole analysis, an extractor, an
# error with its traceback entries, and a second import.
ROUND_SCRIPT = """
import io, os, sys, traceback
import Quarnel
trace = io.StringIO()
sys.stdout, real_stdout = trace, sys.stdout
try:
    rows, summary = Quarnel.analyze_logs(SITE)
finally:
    sys.stdout = real_stdout
os.remove(summary)
try:
    Quarnel._read_lines(os.path.join(SITE, "gone.log"))
except FileNotFoundError as e:
    entries = [entry.name for entry in traceback.extract_tb(e.__traceback__)][1:]
del sys.modules["Quarnel"]
import Quarnel as again
print(ROUND, [r["ap_name"] for r in rows], os.path.basename(summary), Quarnel.ap_ip_from_run_header(LOG),
      entries, again is Quarnel, flush=True)
"""

OTHER_SCRIPT = """
try:
    import Quarnel
except ImportError as e:
    print("other interpreter:", e, flush=True)
else:
    print("other interpreter: loaded", flush=True)
"""


def _compiler():
    configured = (sysconfig.get_config_var("CC") or "").split()
    for name in configured[:1] + ["cc", "gcc", "clang"]:
        path = shutil.which(name)
        if path:
            return path
    return None


def _library_dirs():
    """Where this interpreter's library is, or None when it has none."""
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_config_var("VERSION")
    dirs = [d for d in (sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LIBPL")) if d]
    names = [f"libpython{version}.so", f"libpython{version}.a"]
    if not any(os.path.exists(os.path.join(d, n)) for d in dirs for n in names):
        return None
    return version, dirs


@pytest.fixture(scope="module")
def host_program(tmp_path_factory):
    cc = _compiler()
    if cc is None:
        pytest.skip("no C compiler")
    found = _library_dirs()
    if found is None:
        pytest.skip("this interpreter has no library to embed")
    version, dirs = found
    build = tmp_path_factory.mktemp("host")
    source = build / "host.c"
    source.write_text(HOST_PROGRAM)
    program = build / "host"
    includes = {sysconfig.get_paths()["include"], sysconfig.get_paths()["platinclude"]}
    command = [cc, str(source), "-o", str(program), *(f"-I{d}" for d in includes),
               *(f"-L{d}" for d in dirs), f"-lpython{version}",
               *(f"-Wl,-rpath,{d}" for d in dirs),
               *(sysconfig.get_config_var("LINKFORSHARED") or "").split(),
               *(sysconfig.get_config_var("LIBS") or "").split(),
               *(sysconfig.get_config_var("SYSLIBS") or "").split()]
    built = subprocess.run(command, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return program


def _run(program, *args, cwd):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(Quarnel.__file__)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    # The program is no interpreter of its own: it is told where the standard
    # library is rather than left to search from its own location.
    env["PYTHONHOME"] = os.pathsep.join([sys.base_prefix, sys.base_exec_prefix])
    return subprocess.run([str(program), *map(str, args)], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=120)


def test_module_works_in_every_runtime_of_a_host_that_initializes_again(host_program, tmp_path):
    # The module imports datetime, and some interpreter releases cannot
    # themselves initialize again once it was imported: there the host
    # program fails without the module, and nothing here can be learnt.
    control = tmp_path / "control.py"
    control.write_text("import datetime\n")
    bare = _run(host_program, 2, control, cwd=tmp_path)
    if bare.returncode != 0:
        pytest.skip(f"this interpreter fails to initialize again after importing datetime: {bare.stderr.strip()}")

    site = tmp_path / "site"
    site.mkdir()
    log = site / "ap-cafe-02.log"
    log.write_text(capture("ap-cafe-02", "10.20.30.12", running="17.12.4.212", part2="74.4M"))
    (site / "ap-lobby-01.log").write_text(capture("ap-lobby-01", "10.20.30.11"))
    script = tmp_path / "round.py"
    script.write_text(f"SITE = {str(site)!r}\nLOG = {str(log)!r}\n" + textwrap.dedent(ROUND_SCRIPT))
    other = tmp_path / "other.py"
    other.write_text(textwrap.dedent(OTHER_SCRIPT))

    run = _run(host_program, 3, script, other, cwd=tmp_path)

    assert run.returncode == 0, run.stdout + run.stderr
    refusal = ("other interpreter: Interpreter change detected - this module can only be loaded "
               "into one interpreter per process.")
    assert run.stdout.splitlines() == [
        line
        for n in (1, 2, 3)
        for line in (
            f"{n} ['ap-cafe-02'] Status_check_results_site.log 10.20.30.12 "
            "['Quarnel._read_lines'] True",
            refusal,
        )
    ]
