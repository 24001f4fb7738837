#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time.  Exits
# non-zero on any finding (crash, failed property, sanitizer report, leak,
# timeout), after printing the input that caused it.
#
#   FUZZ_SECONDS   seconds per target (default 20); FUZZ_SECONDS=3600 for a campaign.
#                  Each target spends half of it on the vector kernels the
#                  processor has and half with the plain path forced
#                  (QUARNEL_SIMD=scalar), from the same corpus.
#   FUZZ_TARGETS   targets to run (default: all six)
#   FUZZ_WORK      work directory; given, it is kept, so a campaign's corpus grows
#                  from one run to the next (default: a fresh temporary one)
#   FUZZ_BUILD_DIR build directory (default: one under /tmp for this checkout)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_TARGET="${FUZZ_SECONDS:-20}"
TARGETS="${FUZZ_TARGETS:-fuzz_reader fuzz_extractors fuzz_evaluate fuzz_facts fuzz_entries fuzz_outputs}"
CXX_FUZZ="${FUZZ_CXX:-clang++}"

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# libFuzzer and the sanitizer runtimes ship apart from the compiler on
# Debian, in the compiler-rt package of clang's own major version.
libfuzzer_present() {
    command -v "$CXX_FUZZ" >/dev/null 2>&1 || return 1
    local dir
    dir="$("$CXX_FUZZ" -print-resource-dir 2>/dev/null)" || return 1
    [ -f "$dir/lib/linux/libclang_rt.fuzzer-$(uname -m).a" ]
}

if ! libfuzzer_present; then
    echo "fuzz: installing clang and libFuzzer"
    export DEBIAN_FRONTEND=noninteractive
    apt_log="$(mktemp)"
    {
        as_root apt-get update -qq
        if ! command -v "$CXX_FUZZ" >/dev/null 2>&1; then
            as_root apt-get install -y -qq --no-install-recommends clang
        fi
        major="$("$CXX_FUZZ" -dumpversion | cut -d. -f1)"
        as_root apt-get install -y -qq --no-install-recommends "libclang-rt-$major-dev"
    } >"$apt_log" 2>&1 || { cat "$apt_log" >&2; exit 1; }
    rm -f "$apt_log"
    libfuzzer_present || { echo "fuzz: libFuzzer still missing for $CXX_FUZZ" >&2; exit 1; }
fi

BUILD="${FUZZ_BUILD_DIR:-${TMPDIR:-/tmp}/quarnel-fuzz-$(printf %s "$ROOT" | md5sum | cut -c1-10)}"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# -O1 keeps the runs fast.  QUARNEL_FUZZ keeps every assert() armed: the
# build itself stops if NDEBUG reaches the core.  Warnings are not this
# job's business: the normal build holds the core to -Werror.
cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" \
    -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
    -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g" \
    -DQUARNEL_FUZZ=ON -DQUARNEL_SANITIZE=ON -DQUARNEL_WERROR=OFF >"$BUILD.configure.log" 2>&1 \
    || { cat "$BUILD.configure.log" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build "$BUILD" --parallel --target $TARGETS >"$BUILD.build.log" 2>&1 \
    || { tail -n 60 "$BUILD.build.log" >&2; exit 1; }

if [ -n "${FUZZ_WORK:-}" ]; then
    WORK="$FUZZ_WORK"
    KEEP=1
else
    WORK="$(mktemp -d "${TMPDIR:-/tmp}/quarnel-fuzz-run.XXXXXX")"
    KEEP=0
fi
mkdir -p "$WORK/seeds" "$WORK/artifacts"

# Seeds: the example site and the test logs, linked (not copied) afresh on
# every run so the seed set follows the tree.  libFuzzer only writes to the
# first corpus directory it is given, never to the seed directory.
find "$WORK/seeds" -mindepth 1 -delete
shopt -s nullglob
for f in "$ROOT"/examples/site/*.log "$ROOT"/tests/logs/*.log; do
    ln -s "$f" "$WORK/seeds/$(basename "$(dirname "$f")")-$(basename "$f")"
done
shopt -u nullglob

# The markers the extractors look for, so mutations can splice them in.
cat >"$WORK/extractors.dict" <<'EOF'
"<run "
"hostname='"
"ip='"
"Ip='"
"GOT IP["
"Korvane AP Software"
"(zr4m)"
"(zr4ma)"
"(zr4mb)"
"cnssdaemon.log"
"root"
"AP Running Image     :"
"Backup Boot Image    :"
"17."
".12."
".15."
".18."
".9."
".7."
# The release table's boundaries and the free-space thresholds, which the
# comparisons only meet on exactly these numbers.
"17.12.3.0"
"17.12.4.213"
"17.12.5.209"
"17.12.6.201"
"17.15.3.212"
"17.15.4.206"
"17.18.1.203"
"17.18.2.201"
"17.15.5.0"
"17.9.7.0"
"80M"
"80.0M"
"81920K"
"20M"
"0.078125G"
"BOOT path-list:"
"part1"
"part2"
"/dev/ubivol/part1"
"/dev/ubivol/part2"
"show image integrity"
"part.bin"
"ramfs_data_korvane"
"ovra.tar.gz"
": Good"
"\xc2\xa0"
"\xe2\x80\xa8"
"\xe2\x84\xaa"
"\xef\xbb\xbf"
"\x0d\x0a"
EOF

# Entry files: a few of each kind to start from, and the JSON and CSV tokens
# that the parser decides on, so mutations reach deep nesting, every escape
# and quoted fields.
mkdir -p "$WORK/entry-seeds"
find "$WORK/entry-seeds" -mindepth 1 -delete
printf '%s' '[{"name": "ap-annex-07", "model": "(zr4ma)", "ip": "10.20.30.77"}]' >"$WORK/entry-seeds/list.json"
printf '%s' '[{"name": null, "x": [[{"a": [1, -2.5e3, true, false]}], {}], "ip": "\ud83d\ude00"}, {}]' >"$WORK/entry-seeds/skipped.json"
printf '\xef\xbb\xbf[ {"model": "\\u00e9\\n\\"q\\""} ]\n' >"$WORK/entry-seeds/bom.json"
printf 'name,model,ip\nap-1,(zr4ma),10.0.0.1\n"ap,2","(zr""4)",\r\n\nap-3\n' >"$WORK/entry-seeds/rows.csv"
printf 'ip,name\r\n10.0.0.9,"multi\nline"\r\n' >"$WORK/entry-seeds/crlf.csv"
cat >"$WORK/entries.dict" <<'EOF'
"\"name\""
"\"model\""
"\"ip\""
"["
"]"
"{"
"}"
":"
","
"null"
"true"
"false"
"-1.5e+3"
"\\u"
"\\ud800"
"\\udbff"
"\\udc00"
"\\udcff"
"\\ud83d\\ude00"
"\\\""
"\\\\"
"\xef\xbb\xbf"
"name,model,ip"
"\"\""
"\x0d\x0a"
EOF

# The characters that decide quoting, formula cells and label escapes.
cat >"$WORK/outputs.dict" <<'EOF'
"\""
","
"\x0d\x0a"
"\x0a"
"="
"+"
"-"
"@"
"\x09"
"\\"
"-12.5"
"\xef\xbf\xbd"
"\xff"
EOF

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:allocator_may_return_null=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

status=0
total_start=$(date +%s)
HALF=$(( (SECONDS_PER_TARGET + 1) / 2 ))
for t in $TARGETS; do
  for level in native scalar; do
    corpus="$WORK/corpus/$t"
    mkdir -p "$corpus"
    args=(-max_total_time="$HALF" -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix="$WORK/artifacts/$t-$level-")
    inputs=("$corpus")
    # Inputs well past a few kilobytes, so that long logs, nesting past the
    # parser's bound and long fields are reached.
    case "$t" in
        fuzz_reader) inputs+=("$WORK/seeds"); args+=(-max_len=65536) ;;
        fuzz_extractors | fuzz_facts) inputs+=("$WORK/seeds"); args+=(-dict="$WORK/extractors.dict" -max_len=65536) ;;
        fuzz_entries) inputs+=("$WORK/entry-seeds"); args+=(-dict="$WORK/entries.dict" -max_len=65536) ;;
        # Their inputs are streams of choices and fields, not logs: they start
        # from nothing (and the bytes that decide the outputs' quoting).
        fuzz_evaluate) ;;
        fuzz_outputs) args+=(-dict="$WORK/outputs.dict" -max_len=4096) ;;
    esac
    # native: the kernels the processor has; scalar: the plain path, which
    # a processor without them runs.
    simd=()
    [ "$level" = scalar ] && simd=(QUARNEL_SIMD=scalar)
    start=$(date +%s)
    rc=0
    env "${simd[@]}" "$BUILD/fuzz/$t" "${args[@]}" "${inputs[@]}" >"$WORK/$t-$level.log" 2>&1 || rc=$?
    secs=$(( $(date +%s) - start ))
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$WORK/$t-$level.log" | tail -n 1)"
    if [ "$rc" = 0 ]; then
        echo "fuzz: $t ($level): ok, ${runs:-?} runs in ${secs}s"
        continue
    fi
    status=1
    echo "fuzz: $t ($level): FINDING (exit $rc) after ${secs}s; log tail:"
    tail -n 60 "$WORK/$t-$level.log" | sed 's/^/  | /'
    for a in "$WORK/artifacts/$t-$level-"*; do
        [ -f "$a" ] || continue
        echo "fuzz: $t ($level): reproducer $a ($(wc -c <"$a") bytes), base64:"
        head -c 4096 "$a" | base64 | sed 's/^/  /'
        echo "fuzz: $t ($level): replay with: ${simd[*]:+${simd[*]} }$BUILD/fuzz/$t $a"
    done
  done
done
echo "fuzz: all targets done in $(( $(date +%s) - total_start ))s"

if [ "$status" != 0 ]; then
    echo "fuzz: findings kept in $WORK" >&2
elif [ "$KEEP" = 0 ]; then
    rm -rf "$WORK"
fi
exit "$status"
