#!/usr/bin/env bash
# Checks the project's C++ against .clang-format and .clang-tidy; any finding fails.
#   scripts/lint.sh            clang-format, then clang-tidy (about a minute of every CPU)
#   scripts/lint.sh --format   clang-format alone (seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

build_dir=build-lint
# The tools of the clang that builds, as scripts/install-deps.sh installs them.
major="$(clang --version | sed -n 's/.*clang version \([0-9]\+\)\..*/\1/p' | head -n 1)"

mapfile -t sources < <(git ls-files '*.cpp' '*.h')

if ! "clang-format-$major" --dry-run -Werror "${sources[@]}"; then
    echo "lint: clang-format would change the files above; clang-format -i FILE... fixes them" >&2
    exit 1
fi
echo "lint: ${#sources[@]} files formatted as .clang-format says"
if [ "${1:-}" = --format ]; then
    exit 0
fi

# Configured with clang, as clang-tidy reads the flags, and with the fuzzers, so that they are
# checked too; nothing is built.
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DZUVO_FUZZ=ON >/dev/null
# The folders of the project's own headers, for the header filter (which knows no negation).
folders="$(printf '%s\n' "${sources[@]}" | grep '\.h$' | xargs -n1 dirname | sort -u | paste -sd'|')"
log="$build_dir/clang-tidy.log"
status=0
"run-clang-tidy-$major" -clang-tidy-binary "clang-tidy-$major" -quiet -p "$build_dir" \
    -j"$(nproc)" -header-filter="^$root/($folders)/[^/]*$" \
    "^$root/(?!$build_dir/).*\.cpp$" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    # Each finding once, though a header's shows in every file that includes it.
    sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' |
        awk '!seen[$0]++' >&2
    echo "lint: clang-tidy found the above (all of it in $log)" >&2
    exit 1
fi
echo "lint: clang-tidy found nothing in $(grep -c '^clang-tidy' "$log") files"
