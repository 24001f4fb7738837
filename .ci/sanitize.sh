#!/usr/bin/env bash
# Builds the Python module (and the quarnel command) with AddressSanitizer and
# UndefinedBehaviorSanitizer using g++, then runs the whole pytest suite
# against that build.  Exits non-zero on a failing test and on any sanitizer
# report, also one from a subprocess that a test started.
#
#   SANITIZE_BUILD_DIR  build directory (default: one under /tmp for this checkout)
#   arguments           pytest options (-x, -k EXPR, ...), passed on to every pytest run
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${SANITIZE_BUILD_DIR:-${TMPDIR:-/tmp}/quarnel-asan-$(printf %s "$ROOT" | md5sum | cut -c1-10)}"
PY="$(python3 -c 'import sys; print(sys.executable)')"
cd "$ROOT"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# -O1 keeps the suite's run time reasonable.  QUARNEL_SANITIZE keeps every
# assert() armed: the build itself stops if NDEBUG reaches the core.
# Warnings are the normal build's business (it uses -Werror).
cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" \
    -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g" \
    -DQUARNEL_BUILD_MODULE=ON -DQUARNEL_SANITIZE=ON -DQUARNEL_WERROR=OFF \
    -DPython_EXECUTABLE="$PY" >"$BUILD.configure.log" 2>&1 \
    || { cat "$BUILD.configure.log" >&2; exit 1; }
cmake --build "$BUILD" --parallel --target Quarnel quarnel >"$BUILD.build.log" 2>&1 \
    || { tail -n 60 "$BUILD.build.log" >&2; exit 1; }

# The command goes first on PATH through a directory of its own, so the tests
# that run it run the sanitized one.
mkdir -p "$BUILD/sanitized-bin"
ln -sf "$BUILD/quarnel" "$BUILD/sanitized-bin/quarnel"
# The configure step wrote the type stub, with its version line, next to the
# module in $BUILD, as an install lays it out.

REPORTS="$BUILD/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Open to all: tests that drop to an unprivileged user in a child process
# must still be able to leave their report here.
chmod 1777 "$REPORTS"

# The interpreter is not built with the sanitizers, so their runtimes must be
# loaded before anything else.  Leak detection is off: the interpreter keeps
# memory to its exit on purpose.  Reports go to files (one per process), so a
# report from a subprocess cannot pass unnoticed; the first error of any kind
# stops its process.  The interpreter's small-object allocator is bypassed so
# that every object the module fills sits in a malloc block with redzones.
asan_rt="$(g++ -print-file-name=libasan.so)"
ubsan_rt="$(g++ -print-file-name=libubsan.so)"
[ -e "$asan_rt" ] && [ -e "$ubsan_rt" ] || { echo "sanitize: g++ has no sanitizer runtimes" >&2; exit 1; }
san_env=(
    PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"
    PATH="$BUILD/sanitized-bin:$PATH"
    LD_PRELOAD="$asan_rt $ubsan_rt"
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$REPORTS/asan"
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
    PYTHONMALLOC=malloc
)

# A plugin, loaded before collection, that proves the suite imports this
# build and not an installed module.
cat >"$BUILD/quarnel_sanitized_check.py" <<EOF
import os

def pytest_configure(config):
    import Quarnel
    where = os.path.realpath(Quarnel.__file__)
    print("sanitize: Quarnel.__file__ =", Quarnel.__file__, flush=True)
    if not where.startswith(os.path.realpath("$BUILD") + os.sep):
        raise RuntimeError("the suite imports " + where + ", not the sanitized build in $BUILD")
EOF

echo "sanitize: module built in $BUILD"
env "${san_env[@]}" "$PY" -c 'import Quarnel; print("sanitize: import check:", Quarnel.__file__)'
echo "sanitize: quarnel command: $(env "${san_env[@]}" bash -c 'command -v quarnel')"

# pytest's output goes through a pipe: a test that lowers the process's file
# size limit would otherwise make pytest's own writes to a large log file fail.
run_pytest() {
    local status
    set +e
    env "${san_env[@]}" "$@" "$PY" -m pytest -p quarnel_sanitized_check -p no:cacheprovider "${pytest_args[@]}" 2>&1 | cat
    status=${PIPESTATUS[0]}
    set -e
    return "$status"
}

# The memory-growth tests read the process's resident size, and the freed
# blocks that AddressSanitizer holds back to catch use after free would count
# as growth: those tests run apart, with that quarantine off (overflows and
# the rest are still caught there).
LEAKS=tests/test_leaks.py
rc=0
if [ -f "$LEAKS" ]; then
    pytest_args=(--ignore="$LEAKS" "$@")
    run_pytest || rc=$?
    pytest_args=("$LEAKS" "$@")
    leaks_rc=0
    run_pytest ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0:log_path=$REPORTS/asan" || leaks_rc=$?
    # 5: a selection given on the command line left nothing in that file.
    [ "$leaks_rc" = 5 ] && leaks_rc=0
    [ "$rc" = 0 ] && rc=$leaks_rc
else
    pytest_args=("$@")
    run_pytest || rc=$?
fi

reports=("$REPORTS"/*)
if [ -e "${reports[0]}" ]; then
    echo "sanitize: sanitizer reports:" >&2
    for f in "${reports[@]}"; do
        echo "==== $f" >&2
        cat "$f" >&2
    done
    [ "$rc" = 0 ] && rc=1
fi
if [ "$rc" = 0 ]; then
    echo "sanitize: no sanitizer report"
fi
exit "$rc"
