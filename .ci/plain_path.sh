#!/usr/bin/env bash
# The plain path forced on the installed build: the differential tests, the
# extractors' tests and the host-semantics tests with QUARNEL_SIMD=scalar,
# so that the code a processor without the vector kernels runs is driven
# whole on this one too.  Run inside the environment whose build is tested
# (.ci/run: the 3.11 one).
#
#   arguments   pytest options (-x, -k EXPR, ...)
set -euo pipefail
cd "$(dirname "$0")/.."
exec env QUARNEL_SIMD=scalar python3 -m pytest -p no:cacheprovider \
    tests/test_differential.py tests/test_extractors.py tests/test_host_semantics.py "$@"
