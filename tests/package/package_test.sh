#!/usr/bin/env bash
# package_test.sh SOURCE_DIR: makes the .deb with scripts/package.sh, unpacks it into a scratch
# root (as dpkg would install it, without touching this machine's packages) and serves a request
# from there, with a users file and with the demonstration it makes without one; then runs the
# systemd unit's command as systemd would, with the packaged options, and logs in as an account
# of this machine through the packaged PAM service.
set -euo pipefail
source_dir="$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: serves as root, whose store needs a root-owned folder"
    exit 77
fi
work="$(mktemp -d)"
serve_pid=""
account=""
placed_pam=no
cleanup() {
    if [ -n "$serve_pid" ]; then
        kill -TERM "$serve_pid" 2>/dev/null || true
        wait "$serve_pid" 2>/dev/null || true
    fi
    if [ -n "$account" ]; then
        userdel "$account" 2>/dev/null || true
    fi
    if [ "$placed_pam" = yes ]; then
        rm -f /etc/pam.d/zuvo-serve
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# What the checkout holds beside its commits before the package is made.
checkout_before="$(git -C "$source_dir" status --porcelain --untracked-files=all)"
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Made as an administrator would, from the checkout, which must hold nothing new after it.
(cd "$source_dir" && scripts/package.sh "$work/build") >"$work/package.log" 2>&1 ||
    fail "scripts/package.sh failed: $(tail -20 "$work/package.log")"
checkout_after="$(git -C "$source_dir" status --porcelain --untracked-files=all)"
[ "$checkout_after" = "$checkout_before" ] ||
    fail "the package build left in the checkout: $(diff <(echo "$checkout_before") <(echo "$checkout_after"))"
# The product alone, built in parallel with its progress shown: no test, benchmark or fuzzer.
grep -q '^\[ *[0-9]*%\] Built target webapi-host$' "$work/package.log" ||
    fail "the package build showed no progress: $(head -20 "$work/package.log")"
built_tests="$(find "$work/build/bin" -name '*_tests' -o -name 'bench_*' -o -name 'fuzz_*')"
[ -z "$built_tests" ] || fail "the package build built $built_tests"
deb="$(ls "$work"/build/package/*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
# The shared libraries its binaries need, as dpkg-shlibdeps names their packages.
for needed in lighttpd lighttpd-modules-lua openssl libc6 libstdc++6 libjsoncpp; do
    [[ "$depends" == *"$needed"* ]] || fail "the package does not depend on $needed: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
# The platform is linked into the host, so nothing is installed for a run path to find.
for binary in "$root"/usr/lib/zuvo/bin/webapi-host "$root"/usr/lib/zuvo/modules/*.so; do
    if readelf -d "$binary" | grep -qE '\((RUNPATH|RPATH)\)'; then
        fail "$binary has a run path: $(readelf -d "$binary" | grep -E '\((RUNPATH|RPATH)\)')"
    fi
done
[ ! -e "$root/usr/lib/zuvo/lib" ] || fail "the package installs $(ls "$root/usr/lib/zuvo/lib")"
# serve is a program of zuvo-serve's, beside its template and the limit of failed logins, not a
# file of data.
[ -x "$root/usr/libexec/zuvo/serve" ] && [ -f "$root/usr/libexec/zuvo/lighttpd.conf.in" ] &&
    [ -f "$root/usr/libexec/zuvo/login-limit.lua" ] ||
    fail "no serve, lighttpd.conf.in and login-limit.lua in /usr/libexec/zuvo: $(cd "$root" && find . -name serve)"
[ ! -e "$root/usr/share/zuvo/serve" ] || fail "serve is still installed as data in /usr/share/zuvo"
if grep -rlF "$work/build" "$root" >/dev/null; then
    fail "the package holds the build's path: $(grep -rlF "$work/build" "$root" | head -3)"
fi
# Debian's policy: the copyright file in its machine-readable format, and the README compressed.
doc="$root/usr/share/doc/zuvo-tarnel-md5"
head -n 1 "$doc/copyright" | grep -qF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "no machine-readable copyright in $doc: $(ls "$doc" 2>&1)"
zcat "$doc/README.md.gz" | cmp -s - "$source_dir/README.md" || fail "no README.md.gz in $doc"

# The store and the worker slots live in a root-owned scratch folder, not in /tmp.
tasks="$work/tasks"
mkdir -m 0700 "$tasks"
answer="$(ZUVO_TASK_ROOT="$tasks" "$root/usr/lib/zuvo/bin/webapi-host" --user root \
    ZUVO.Tarnel.MD5 1 status taskid=0123456789abcdef0123456789abcdef 2>/dev/null)"
[ "$answer" = '{"success":false,"error":{"code":599}}' ] || fail "installed host answered: $answer"

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
base="http://127.0.0.1:$port"
# run_until_serving LOG COMMAND...: runs a zuvo-serve command until it says it is serving.
run_until_serving() {
    local log="$1"
    shift
    "$@" >"$log" 2>&1 </dev/null &
    serve_pid=$!
    for _ in $(seq 100); do
        grep -q '^Serving' "$log" && return 0
        kill -0 "$serve_pid" 2>/dev/null || fail "zuvo-serve ended: $(cat "$log")"
        sleep 0.1
    done
    fail "zuvo-serve did not start: $(cat "$log")"
}
# start_serve LOG TASK_ROOT ARGS...: the installed zuvo-serve, until it says it is serving.
start_serve() {
    local log="$1" task_root="$2"
    shift 2
    run_until_serving "$log" env ZUVO_TASK_ROOT="$task_root" "$root/usr/bin/zuvo-serve" \
        --port "$port" "$@"
}
stop_serve() {
    kill -TERM "$serve_pid"
    wait "$serve_pid" || true
    serve_pid=""
}

password="$(openssl rand -hex 8)"
printf 'root:%s\n' "$(printf '%s' "$password" | openssl passwd -6 -stdin)" > "$work/users"
start_serve "$work/serve.log" "$tasks" --users "$work/users" --state "$work/state"
page="$(curl -sf -u "root:$password" "$base/")" || fail "no page: $(cat "$work/serve.log")"
[[ "$page" == *"<html"* ]] || fail "the page is not served"
answer="$(curl -sf -u "root:$password" \
    "$base/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=1&method=status&taskid=0123456789abcdef0123456789abcdef")"
[ "$answer" = '{"success":false,"error":{"code":599}}' ] || fail "served answer: $answer"
stop_serve

# Without a users file, the installed command serves its demonstration to nobody: the folders on
# the way are open to pass through, and its tasks live in a store it may write to.
chmod 0755 "$work"
mkdir -m 01777 "$work/demo-tasks"
start_serve "$work/demo.log" "$work/demo-tasks" --state "$work/demo-state"
demo_password="$(sed -n 's/^password: \([0-9a-f]*\) .*/\1/p' "$work/demo.log")"
printed="$(awk '$1 == "/demo/hello.txt" { print $2 }' "$work/demo.log")"
api="$base/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=1"
started="$(curl -sf -u "nobody:$demo_password" "$api&method=start&file_path=%2Fdemo%2Fhello.txt")"
taskid="$(sed -n 's/.*"taskid":"\([0-9a-f]*\)".*/\1/p' <<<"$started")"
[ -n "$taskid" ] || fail "the demo's start answered: $started ($(cat "$work/demo.log"))"
for _ in $(seq 100); do
    answer="$(curl -sf -u "nobody:$demo_password" "$api&method=status&taskid=$taskid")"
    [[ "$answer" == *'"finished":true'* ]] && break
    sleep 0.1
done
[ "$answer" = "{\"success\":true,\"data\":{\"finished\":true,\"md5\":\"$printed\"}}" ] ||
    fail "the demo's sample gave $answer, printed $printed"
stop_serve

# The service: its unit as systemd reads it, its options and its PAM service, kept as conffiles.
unit="$root/usr/lib/systemd/system/zuvo-serve.service"
defaults="$root/etc/default/zuvo-serve"
pam_service="$root/etc/pam.d/zuvo-serve"
[ -f "$unit" ] && [ -f "$defaults" ] && [ -f "$pam_service" ] ||
    fail "no unit, options or PAM service: $(cd "$root" && find etc usr/lib/systemd 2>&1)"
dpkg-deb -e "$deb" "$work/control"
for conffile in /etc/default/zuvo-serve /etc/pam.d/zuvo-serve /etc/zuvo-serve/shares.json; do
    grep -qxF "$conffile" "$work/control/conffiles" || fail "$conffile is not a conffile"
done
grep -qE '^auth +required +pam_unix\.so nodelay$' "$pam_service" &&
    grep -qxF '@include common-account' "$pam_service" ||
    fail "the PAM service does not check the machine's passwords at once: $(cat "$pam_service")"
if command -v systemd-analyze >/dev/null; then
    # Its command the unpacked one, which systemd-analyze checks for.
    sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" >"$work/zuvo-serve.service"
    verdict="$(systemd-analyze verify "$work/zuvo-serve.service" 2>&1)" ||
        fail "systemd-analyze verify: $verdict"
    [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
fi
[ "$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")" = /etc/default/zuvo-serve ] ||
    fail "the unit does not take its options from /etc/default/zuvo-serve"
# The environment systemd gives the command: the variables of the options file, nothing more.
mapfile -t unit_environment < <(env -i sh -c 'set -a; . "$1"; env' sh "$defaults" |
    grep -v -E '^(PWD|SHLVL|_)=')
options="$(env -i sh -c '. "$1"; printf %s "$ZUVO_SERVE_OPTIONS"' sh "$defaults")"
[[ "$options" != *--listen* ]] || fail "the packaged options name an address: $options"
if ! "$root/usr/bin/zuvo-serve" --help | grep -q -- '--pam'; then
    echo "skipped: the unit's command and its PAM login; zuvo-serve has no --pam yet" \
        "(checked: the package, its documents, the unit, its options and its PAM service)"
    exit 77
fi
unit_command=()
read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
for word in "${exec_start[@]}"; do
    case "$word" in
        '$ZUVO_SERVE_OPTIONS') read -r -a words <<<"$options" ;;
        *) words=("$word") ;;
    esac
    # Paths lead into the unpacked package.
    for part in "${words[@]}"; do
        if [[ "$part" == /* ]]; then
            unit_command+=("$root$part")
        else
            unit_command+=("$part")
        fi
    done
done

# A throwaway account with a password, and the PAM service where PAM looks for it.
account="zuvo-pkg-$$"
account_password="$(openssl rand -hex 8)"
useradd --system --no-create-home --shell /usr/sbin/nologin "$account"
printf '%s:%s\n' "$account" "$account_password" | chpasswd
if [ ! -e /etc/pam.d/zuvo-serve ]; then
    cp "$pam_service" /etc/pam.d/zuvo-serve
    placed_pam=yes
fi
cmp -s "$pam_service" /etc/pam.d/zuvo-serve ||
    fail "this machine has another PAM service zuvo-serve than the package's"
# As systemd starts it: from /, without privileges to gain at exec (NoNewPrivileges=yes); on a
# free port in place of the default 5080.
run_until_serving "$work/unit.log" env -i -C / PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    "${unit_environment[@]}" setpriv --no-new-privs "${unit_command[@]}" --port "$port"
[ -d "$root/var/lib/zuvo-serve" ] && [ "$(stat -c %u:%a "$root/var/lib/zuvo-serve")" = 0:700 ] ||
    fail "no state folder of root's alone: $(ls -ld "$root/var/lib/zuvo-serve" 2>&1)"
listening="$(ss -Hltn "sport = :$port" | awk '{ print $4 }')"
[ "$listening" = "127.0.0.1:$port" ] || fail "the packaged options serve on $listening"
grep -qF "http://127.0.0.1:$port/" "$work/unit.log" || fail "no URL printed: $(cat "$work/unit.log")"
status_query="$base/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=1&method=status&taskid=0123456789abcdef0123456789abcdef"
answer="$(curl -sf -u "$account:$account_password" "$status_query")" ||
    fail "the account's login was refused: $(cat "$work/unit.log")"
[ "$answer" = '{"success":false,"error":{"code":599}}' ] || fail "served to the account: $answer"
refused="$(curl -s -o /dev/null -w '%{http_code}' -u "$account:wrong" "$base/")"
[ "$refused" = 401 ] || fail "a wrong password got $refused"
# Requests without a login leave nothing that stays in the state folder until the next start:
# a log there would grow with each, to the disk's end (the journal bounds what the unit logs).
state_bytes() { du -sb "$root/var/lib/zuvo-serve" | cut -f1; }
before="$(state_bytes)"
long_path="$(head -c 4000 /dev/zero | tr '\0' a)"
for _ in $(seq 50); do
    curl -s -o /dev/null "$base/$long_path"
done
after="$(state_bytes)"
[ "$after" -lt $((before + 50 * 4000)) ] ||
    fail "50 requests without a login grew the state folder by $((after - before)) bytes: $(ls -la "$root/var/lib/zuvo-serve/run")"
stop_serve

# Served on every address as the unit would, under its RestrictAddressFamilies: the machine's
# own addresses are still found, so a request sent to one of them is served (not 911) over the
# certificate made for it.
address="$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -v -e : -e '^127\.' | head -n 1 || true)"
if [ -n "$address" ]; then
    read -r -a families <<<"$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")"
    run_until_serving "$work/every-address.log" env -i -C / PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        "${unit_environment[@]}" python3 "$source_dir/tests/package/restrict_address_families.py" \
        "${families[@]}" -- "${unit_command[@]}" --port "$port" --listen 0.0.0.0
    grep -qxF "open from another machine: https://$address:$port/" "$work/every-address.log" ||
        fail "the address $address is not printed: $(cat "$work/every-address.log")"
    remote_query="https://$address:$port/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=1&method=status&taskid=0123456789abcdef0123456789abcdef"
    answer="$(curl -s --cacert "$root/var/lib/zuvo-serve/tls/cert.pem" \
        -u "$account:$account_password" "$remote_query")" ||
        fail "https://$address:$port/ failed its certificate or its connection: $(cat "$work/every-address.log")"
    [ "$answer" = '{"success":false,"error":{"code":599}}' ] ||
        fail "served on every address under the unit's address families, $address got: $answer"
fi
echo "package $(basename "$deb") installs and serves, its demonstration too, and its unit's" \
    "command serves the machine's accounts on 127.0.0.1"
