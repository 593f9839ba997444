#!/usr/bin/env bash
# On the command line: builds if needed, computes a file's MD5 through the module and
# webapi-host ("start", then "status" until finished), compares it with
# openssl's, then stops a calculation that is still running.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Incremental: a changed tree is never demonstrated stale.
scripts/build.sh build >/dev/null
host=build/bin/webapi-host

# Root demonstrates the real identity switch by serving the request as "nobody".
if [ "$(id -u)" -eq 0 ]; then user=nobody; else user="$(id -un)"; fi

work="$(mktemp -d)"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
chmod 0755 "$work"
mkdir -m 0755 "$work/share"
head -c 50000000 /dev/urandom > "$work/share/sample file = 1.bin"
chmod 0644 "$work/share/sample file = 1.bin"
mkfifo -m 0644 "$work/share/never-ending.fifo"
printf '{"shares":[{"name":"demo","path":"%s","users":["*"]}]}\n' "$work/share" > "$work/shares.json"
chmod 0644 "$work/shares.json"
export ZUVO_SHARES="$work/shares.json"

request() {
    local method="$1"
    shift
    "$host" --user "$user" --session demo ZUVO.Tarnel.MD5 2 "$method" "$@" 2>/dev/null
}
field() { grep -o "\"$1\":\"[^\"]*\"" | head -n1 | cut -d'"' -f4; }

echo "== MD5 of \"/demo/sample file = 1.bin\" as user $user"
answer="$(request start 'file_path=["/demo/sample file = 1.bin"]')"
echo "start  -> $answer"
taskid="$(printf '%s' "$answer" | field taskid)"
[ -n "$taskid" ] || { echo "start failed" >&2; exit 1; }
for _ in $(seq 1 600); do
    answer="$(request status "taskid=$taskid")"
    echo "status -> $answer"
    case "$answer" in *'"finished":true'*) break ;; esac
    sleep 0.2
done
module_md5="$(printf '%s' "$answer" | field md5)"
openssl_md5="$(openssl md5 "$work/share/sample file = 1.bin" | sed 's/.*= //')"
echo "module : $module_md5"
echo "openssl: $openssl_md5"
[ "$module_md5" = "$openssl_md5" ] || { echo "digests differ" >&2; exit 1; }

echo "== stop of a calculation that never ends (the file is a FIFO nobody writes)"
answer="$(request start 'file_path=/demo/never-ending.fifo')"
echo "start  -> $answer"
taskid="$(printf '%s' "$answer" | field taskid)"
echo "status -> $(request status "taskid=$taskid")"
echo "stop   -> $(request stop "taskid=$taskid")"
echo "status -> $(request status "taskid=$taskid")   (599: the task is gone)"
