#!/usr/bin/env bash
# Builds the quarnel command with ThreadSanitizer using g++ and runs the
# command's and the run store's tests against it: the read-ahead workers,
# the report's helper threads and the store's writer all run there, and the
# command needs no interpreter, so nothing uninstrumented shares its memory.
# Exits non-zero on a failing test and on any race report, from whichever
# run of the command a test started.
#
#   TSAN_BUILD_DIR  build directory (default: one under /tmp for this checkout)
#   arguments       pytest options (-x, -k EXPR, ...), passed on to pytest
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TSAN_BUILD_DIR:-${TMPDIR:-/tmp}/quarnel-tsan-$(printf %s "$ROOT" | md5sum | cut -c1-10)}"
PY="$(python3 -c 'import sys; print(sys.executable)')"
cd "$ROOT"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# -O1 keeps the run time reasonable; no NDEBUG, so assertions stay armed.
cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" \
    -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g" \
    -DQUARNEL_BUILD_MODULE=OFF -DQUARNEL_TSAN=ON -DQUARNEL_WERROR=OFF >"$BUILD.configure.log" 2>&1 \
    || { cat "$BUILD.configure.log" >&2; exit 1; }
cmake --build "$BUILD" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target quarnel >"$BUILD.build.log" 2>&1 \
    || { tail -n 60 "$BUILD.build.log" >&2; exit 1; }

# The command goes first on PATH through a directory of its own, so the tests
# that run it run this build.
mkdir -p "$BUILD/tsan-bin"
ln -sf "$BUILD/quarnel" "$BUILD/tsan-bin/quarnel"

REPORTS="$BUILD/tsan-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Open to all: tests that drop to an unprivileged user must still be able to
# leave their report here.
chmod 1777 "$REPORTS"

# Reports go to files, one per process, so a report from any run of the
# command counts; the first race stops its process.  QUARNEL_SANITIZED tells
# the tests that an address-space limit would starve the sanitizer itself.
tsan_env=(
    PATH="$BUILD/tsan-bin:$PATH"
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$REPORTS/tsan"
    QUARNEL_SANITIZED=thread
    QUARNEL_REQUIRE_COMMAND=1
)
echo "tsan: quarnel command: $(env "${tsan_env[@]}" bash -c 'command -v quarnel')"
env "${tsan_env[@]}" quarnel --version

# The files that run the command.  (tests/test_threads.py drives the module
# alone: the interpreter is not built with the sanitizer, so its threads are
# not looked at here.)
TESTS=(tests/test_cli.py tests/test_cli_hostile.py tests/test_cli_verdicts.py tests/test_store.py tests/test_cli_sites.py)
rc=0
set +e
env "${tsan_env[@]}" "$PY" -m pytest -p no:cacheprovider -q "${TESTS[@]}" "$@" 2>&1 | cat
rc=${PIPESTATUS[0]}
set -e

reports=("$REPORTS"/*)
if [ -e "${reports[0]}" ]; then
    echo "tsan: race reports:" >&2
    for f in "${reports[@]}"; do
        echo "==== $f" >&2
        cat "$f" >&2
    done
    [ "$rc" = 0 ] && rc=1
fi
[ "$rc" = 0 ] && echo "tsan: no race report"
exit "$rc"
