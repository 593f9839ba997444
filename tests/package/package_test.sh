#!/usr/bin/env bash
# package_test.sh BUILD_DIR: makes the .deb, unpacks it into a scratch root (as dpkg would
# install it, without touching this machine's packages) and serves a request from there.
set -euo pipefail
build="$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: serves as root, whose store needs a root-owned folder"
    exit 77
fi
work="$(mktemp -d)"
serve_pid=""
cleanup() {
    if [ -n "$serve_pid" ]; then
        kill -TERM "$serve_pid" 2>/dev/null || true
        wait "$serve_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
deb="$(ls "$work"/package/*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in lighttpd openssl libjsoncpp25; do
    [[ "$depends" == *"$needed"* ]] || fail "the package does not depend on $needed: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
for binary in "$root"/usr/lib/zuvo/bin/webapi-host "$root"/usr/lib/zuvo/modules/*.so \
    "$root"/usr/lib/zuvo/lib/*.so; do
    runpath="$(readelf -d "$binary" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')"
    [ "$runpath" = '$ORIGIN/../lib' ] || fail "$binary has the run path '$runpath'"
done
if grep -rlF "$build" "$root" >/dev/null; then
    fail "the package holds the build's path: $(grep -rlF "$build" "$root" | head -3)"
fi

# The store and the worker slots live in a root-owned scratch folder, not in /tmp.
tasks="$work/tasks"
mkdir -m 0700 "$tasks"
answer="$(ZUVO_TASK_ROOT="$tasks" "$root/usr/lib/zuvo/bin/webapi-host" --user root \
    ZUVO.Tarnel.MD5 1 status taskid=0123456789abcdef0123456789abcdef 2>/dev/null)"
[ "$answer" = '{"success":false,"error":{"code":599}}' ] || fail "installed host answered: $answer"

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
password="$(openssl rand -hex 8)"
printf 'root:%s\n' "$(printf '%s' "$password" | openssl passwd -6 -stdin)" > "$work/users"
ZUVO_TASK_ROOT="$tasks" "$root/usr/bin/zuvo-serve" --port "$port" --users "$work/users" \
    --state "$work/state" > "$work/serve.log" 2>&1 &
serve_pid=$!
for _ in $(seq 100); do
    grep -q '^Serving' "$work/serve.log" && break
    kill -0 "$serve_pid" 2>/dev/null || fail "zuvo-serve ended: $(cat "$work/serve.log")"
    sleep 0.1
done
base="http://127.0.0.1:$port"
page="$(curl -sf -u "root:$password" "$base/")" || fail "no page: $(cat "$work/serve.log")"
[[ "$page" == *"<html"* ]] || fail "the page is not served"
answer="$(curl -sf -u "root:$password" \
    "$base/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=1&method=status&taskid=0123456789abcdef0123456789abcdef")"
[ "$answer" = '{"success":false,"error":{"code":599}}' ] || fail "served answer: $answer"
echo "package $(basename "$deb") installs and serves"
