#!/usr/bin/env bash
# A build with no vector code at all (-DQUARNEL_VECTOR=OFF), as on a
# processor the kernels are not written for: the module and the command are
# built with g++ and -Werror, checked to hold no 256-bit instruction, and the
# differential tests run against that module.  Run inside an environment
# with the test tools (.ci/run: the 3.11 one).
#
#   NO_VECTOR_BUILD_DIR  build directory (default: one under /tmp for this checkout)
#   arguments            pytest options (-x, -k EXPR, ...)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NO_VECTOR_BUILD_DIR:-${TMPDIR:-/tmp}/quarnel-plain-$(printf %s "$ROOT" | md5sum | cut -c1-10)}"
PY="$(python3 -c 'import sys; print(sys.executable)')"
cd "$ROOT"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" \
    -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
    -DQUARNEL_BUILD_MODULE=ON -DQUARNEL_VECTOR=OFF -DQUARNEL_WERROR=ON \
    -DPython_EXECUTABLE="$PY" >"$BUILD.configure.log" 2>&1 \
    || { cat "$BUILD.configure.log" >&2; exit 1; }
cmake --build "$BUILD" --parallel 4 --target Quarnel quarnel >"$BUILD.build.log" 2>&1 \
    || { tail -n 60 "$BUILD.build.log" >&2; exit 1; }

# The kernels use the 256-bit registers; the compiler on its own, for the
# x86-64 baseline, never does.  Any of them in the build is vector code that
# the option let through.
module="$(ls "$BUILD"/Quarnel*.so)"
if command -v objdump >/dev/null 2>&1 && [ "$(uname -m)" = x86_64 ]; then
    for f in "$module" "$BUILD/quarnel"; do
        wide="$(objdump -d --no-show-raw-insn "$f" | grep -c '%ymm' || true)"
        if [ "$wide" != 0 ]; then
            echo "no-vector: $f holds $wide instructions on 256-bit registers" >&2
            exit 1
        fi
    done
    echo "no-vector: no 256-bit instruction in the module or the command"
fi

cat >"$BUILD/quarnel_plain_check.py" <<PLUGIN
import os

def pytest_configure(config):
    import Quarnel
    where = os.path.realpath(Quarnel.__file__)
    if not where.startswith(os.path.realpath("$BUILD") + os.sep):
        raise RuntimeError("the tests import " + where + ", not the build without vector code in $BUILD")
PLUGIN

exec env PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -p quarnel_plain_check \
    -p no:cacheprovider tests/test_differential.py "$@"
