# Sourced by .ci/run and .ci/wheels.sh: the Debian packages the build needs
# beyond a compiler, installed when missing (as root; otherwise the build
# says what is missing).
ensure_build_deps() {
    local missing=()
    [ -e /usr/include/zstd.h ] || missing+=(libzstd-dev)
    [ -e /usr/include/sqlite3.h ] || missing+=(libsqlite3-dev)
    [ -e /usr/include/postgresql/libpq-fe.h ] || missing+=(libpq-dev)
    [ "${#missing[@]}" = 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "ci: missing ${missing[*]} (install them as root)" >&2
        return 0
    fi
    echo "ci: apt-get install ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" \
        || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; }
}
