#!/usr/bin/env bash
# host_exports.sh DYNAMIC_LIST LINK_OPTIONS ARCHIVE... -- MODULE...
# Writes the dynamic list of the symbols that the modules leave undefined and the archives
# define, and the linker options that pull those symbols in and export them.
set -euo pipefail
list="$1"
options="$2"
shift 2
archives=()
while [ "$1" != -- ]; do
    archives+=("$1")
    shift
done
shift
mkdir -p "$(dirname "$list")"
# Of what the modules leave undefined, the host serves what its platform archives define; the
# rest (libc, the C++ runtime, jsoncpp) comes from the shared libraries the modules name.
needed="$(nm -D --undefined-only "$@" | awk '$1 == "U" {print $2}' | sort -u)"
defined="$(nm --defined-only --extern-only "${archives[@]}" | awk 'NF == 3 {print $3}' | sort -u)"
symbols="$(comm -12 <(echo "$needed") <(echo "$defined"))"
{
    echo "{"
    for symbol in $symbols; do
        echo "  $symbol;"
    done
    echo "};"
} > "$list.new"
{
    echo "--dynamic-list=$list"
    for symbol in $symbols; do
        echo "--undefined=$symbol"
    done
} > "$options.new"
mv "$list.new" "$list"
mv "$options.new" "$options"
