#!/usr/bin/env bash
# The module's dynamic symbol table holds exactly its four entry points.
set -euo pipefail
expected="GetAPICheckTable GetAPITable gCheckTable gTable"
actual="$(nm -D --defined-only "$1" | awk '{print $3}' | sort | xargs)"
if [ "$actual" != "$expected" ]; then
    echo "exported: $actual"
    echo "expected: $expected"
    exit 1
fi
