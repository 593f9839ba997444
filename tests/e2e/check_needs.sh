#!/usr/bin/env bash
# check_needs.sh MODULE LIBRARY...: the module needs exactly these shared libraries, and has
# no run path for the loader to search; the rest it takes from the host. A sanitizer build's
# runtimes are the build's, not the module's.
set -euo pipefail
module="$1"
shift
expected="$(printf '%s\n' "$@" | sort | xargs)"
actual="$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    grep -vE '^lib(asan|ubsan)\.so' | sort | xargs)"
if [ "$actual" != "$expected" ]; then
    echo "needed:   $actual"
    echo "expected: $expected"
    exit 1
fi
if readelf -d "$module" | grep -qE '\((RUNPATH|RPATH)\)'; then
    echo "it has a run path: $(readelf -d "$module" | grep -E '\((RUNPATH|RPATH)\)')"
    exit 1
fi
