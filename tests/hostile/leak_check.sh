#!/usr/bin/env bash
# Leak check of the request path in the sanitizer build: first proves that
# LeakSanitizer runs in webapi-host after the switch to the login user (a
# module's deliberate leak must fail the process), then serves the module's
# requests and error paths and requires each to end without a report.
#   leak_check.sh WEBAPI_HOST LEAKING_MODULE_DIR      (as root)
set -uo pipefail
set -f  # request parameters hold brackets, never meant as globs

host="$1"
leaking_modules="$2"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root, every request switches to the user nobody"
    exit 77
fi
# Last, so that it wins over whatever the environment asked for.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/share" "$work/private" "$work/tasks" "$work/logs"
chmod 755 "$work/share" "$work/private"
chmod 1777 "$work/tasks"
echo alpha > "$work/share/a.txt"
echo secret > "$work/private/s.txt"
mkfifo "$work/share/never.fifo"
chmod 644 "$work/share/a.txt" "$work/private/s.txt" "$work/share/never.fifo"
cat > "$work/shares.json" <<JSON
{"shares":[{"name":"files","path":"$work/share","users":["nobody"]},
           {"name":"private","path":"$work/private","users":["root"]}]}
JSON
chmod 644 "$work/shares.json"
export ZUVO_SHARES="$work/shares.json" ZUVO_TASK_ROOT="$work/tasks"

# Subshells of pipelines record here too, so failures are lines of a file.
fail() {
    echo "FAIL: $*" >>"$work/failures"
}

# Runs a command whose stdout passes through; its exit status and stderr
# are checked for a sanitizer report.
checked() {
    local log
    log="$(mktemp "$work/logs/XXXXXX")"
    local status=0
    "$@" 2>"$log" || status=$?
    if [ "$status" -ne 0 ] || grep -q "Sanitizer" "$log"; then
        fail "exit $status: $*"
        cat "$log" >>"$work/failures"
    fi
}

md5() { checked "$host" --user nobody ZUVO.Tarnel.MD5 2 "$@"; }
cgi() {
    checked env GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET REMOTE_USER="$1" QUERY_STRING="$2" \
        "$host" </dev/null
}
taskid() { sed -n 's/.*"taskid":"\([0-9a-f]\{32\}\)".*/\1/p'; }

# 1. The checker is live: a leak after the identity switch fails the process.
"$host" --modules "$leaking_modules" --user nobody Test.Leak 1 leak >/dev/null 2>"$work/leak.err"
leak_status=$?
if [ "$leak_status" -eq 0 ] || ! grep -q "LeakSanitizer: detected memory leaks" "$work/leak.err" ||
   ! grep -q "4096 byte" "$work/leak.err"; then
    fail "a deliberate leak went unreported (exit $leak_status)"
    cat "$work/leak.err" >>"$work/failures"
fi
checked "$host" --modules "$leaking_modules" --user nobody Test.Leak 1 tidy >/dev/null

# 2. The request paths: a digest, a stop of a running and of a finished task, the error answers.
id="$(md5 start file_path=/files/a.txt | taskid)"
[ -n "$id" ] || fail "start gave no task"
for _ in $(seq 1 200); do
    md5 status "taskid=$id" | grep -q '"finished":true' && break
    sleep 0.05
done
md5 status "taskid=$id" | grep -q '"md5":"' || fail "no digest for $id"
md5 stop "taskid=$id" >/dev/null
running="$(md5 start 'file_path=["/files/never.fifo"]' | taskid)"
[ -n "$running" ] || fail "start on the FIFO gave no task"
md5 status "taskid=$running" >/dev/null
md5 stop "taskid=$running" >/dev/null
for request in "start file_path=/private/s.txt" "start file_path=/files/../private/s.txt" \
               "start file_path=/files/missing" "start file_path=/files/a.txt,/files/a.txt" \
               'start file_path=["\u0000"]' "start" "status taskid=$id" "status" "stop" \
               "stop taskid=../x" "unknown"; do
    # shellcheck disable=SC2086
    md5 $request >/dev/null
done
checked "$host" --user zuvo-no-such-user ZUVO.Tarnel.MD5 2 status "taskid=$id" >/dev/null
checked "$host" --user nobody ZUVO.Tarnel.MD5 3 status >/dev/null
cgi_id="$(cgi nobody "api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=%2Ffiles%2Fa.txt" | taskid)"
[ -n "$cgi_id" ] || fail "the CGI start gave no task"
cgi nobody "api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=%00" >/dev/null
cgi "" "api=ZUVO.Tarnel.MD5&version=2&method=status" >/dev/null

requests="$(ls "$work/logs" | wc -l)"
if [ -s "$work/failures" ]; then
    cat "$work/failures"
    exit 1
fi
echo "the deliberate leak was reported; $requests requests ended without a sanitizer report"
