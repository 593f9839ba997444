#!/usr/bin/env bash
# subproject_test.sh SOURCE_DIR: a parent project that takes this one in with add_subdirectory
# configures and builds the host and its modules.
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(parent LANGUAGES C CXX)
add_subdirectory("$source_dir" zuvo)
CMAKE
cmake -S "$work" -B "$work/build" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
cmake --build "$work/build" --target serving -j"$(nproc)" >>"$work/log" 2>&1 ||
    { tail -40 "$work/log"; exit 1; }
for built in bin/webapi-host modules/ZUVO.Tarnel.MD5.so modules/ZUVO.Tarnel.Browse.so; do
    [ -e "$work/build/$built" ] || { echo "FAIL: no $built"; exit 1; }
done
