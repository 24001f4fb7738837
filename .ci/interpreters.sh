# Sourced by .ci/run and .ci/wheels.sh: finds one CPython interpreter of
# each series that CI covers.
#
#   find_interpreters   fills INTERPRETERS with "SERIES=PATH" entries (3.11
#                       first), prints one line per series found and one per
#                       series absent, and returns non-zero when 3.11 is absent.
#
# Candidates, in this order: every python3.X on PATH, then the builds under
# pyenv's versions directory (newest patch release first).  A candidate
# counts only once it has run and said that it is CPython of that series,
# with the GIL, able to make a virtual environment with pip in it, and with
# the headers a build needs: a pyenv shim for a version that is not
# selected, a free-threaded build or a distribution's interpreter without
# its venv or dev package is passed over, with the reason.

CI_SERIES=(3.11 3.12 3.13)
CI_REQUIRED_SERIES=3.11

_interpreter_problem() {
    # Prints nothing and succeeds for a usable interpreter of series $2.
    "$1" - "$2" <<'EOF' 2>&1
import os, sys, sysconfig
want = sys.argv[1]
have = "%d.%d" % sys.version_info[:2]
if sys.implementation.name != "cpython" or have != want:
    sys.exit(f"is {sys.implementation.name} {have}, not CPython {want}")
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    sys.exit("is a free-threaded build")
try:
    import ensurepip, venv  # noqa: F401
except ImportError as e:
    sys.exit(f"cannot make a virtual environment with pip ({e})")
include = sysconfig.get_paths()["include"]
if not os.path.isfile(os.path.join(include, "Python.h")):
    sys.exit(f"has no Python.h in {include}")
EOF
}

_interpreter_candidates() {
    local series=$1 root="${PYENV_ROOT:-$HOME/.pyenv}" dir
    type -ap "python$series" 2>/dev/null || true
    [ -d "$root/versions" ] || return 0
    # Release builds only (3.12.1, not 3.13.0t or 3.12-dev), newest first.
    for dir in $(find "$root/versions" -mindepth 1 -maxdepth 1 -name "$series.*" -printf '%f\n' \
                 | grep -E "^${series//./\\.}\.[0-9]+$" | sort -t. -k3,3nr); do
        [ -x "$root/versions/$dir/bin/python$series" ] && echo "$root/versions/$dir/bin/python$series"
    done
}

find_interpreters() {
    INTERPRETERS=()
    local series candidate problem found exe version missing_required=0
    for series in "${CI_SERIES[@]}"; do
        found=""
        while IFS= read -r candidate; do
            [ -n "$candidate" ] || continue
            if problem="$(_interpreter_problem "$candidate" "$series")"; then
                exe="$("$candidate" -c 'import sys; print(sys.executable)')"
                version="$("$candidate" -c 'import platform; print(platform.python_version())')"
                found="$exe"
                break
            fi
            echo "interpreters: passed over $candidate: $(printf %s "$problem" | head -n 1)"
        done < <(_interpreter_candidates "$series")
        if [ -n "$found" ]; then
            INTERPRETERS+=("$series=$found")
            echo "interpreters: CPython $series: $found ($version)"
        elif [ "$series" = "$CI_REQUIRED_SERIES" ]; then
            echo "interpreters: CPython $series: ABSENT, and it is required" >&2
            missing_required=1
        else
            echo "interpreters: CPython $series: absent, left out (no python$series on PATH or in ${PYENV_ROOT:-$HOME/.pyenv}/versions)"
        fi
    done
    return "$missing_required"
}
