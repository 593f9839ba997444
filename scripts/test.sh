#!/usr/bin/env bash
# Installs what is missing, checks the format and clang-tidy's findings (scripts/lint.sh), builds
# with g++, with clang and with the sanitizers (warnings as errors), runs every test of each, then
# the fuzzers; ends with one summary line.
#   scripts/test.sh --quick   only checks the format, builds with g++ and runs the tests labelled
#                             quick (seconds); ends with a summary line too
set -euo pipefail
cd "$(dirname "$0")/.."

# failed_tests BUILD_DIR: the tests that failed in the last ctest run there, by name.
failed_tests() {
    local log="$1/Testing/Temporary/LastTestsFailed.log"
    [ -f "$log" ] && cut -d: -f2- "$log" | paste -sd' ' -
}

# failed_output BUILD_DIR: the last lines that each failed test of the last ctest run there printed.
failed_output() {
    local log="$1/Testing/Temporary/LastTest.log" failed="$1/Testing/Temporary/LastTestsFailed.log" name
    [ -f "$log" ] && [ -f "$failed" ] || return 0
    while read -r name; do
        echo "== $1: the end of what $name printed"
        awk -v name="$name" '
            !inside && sub(/^[0-9]+\/[0-9]+ Test: /, "") { inside = ($0 == name); next }
            inside && /^<end of output>$/ { exit }
            inside' "$log" | tail -n 40
    done < <(cut -d: -f2- "$failed")
}

# ctest_verdict BUILD_DIR [ctest options...]: "passed", or "failed (NAME ...)".
ctest_verdict() {
    local build_dir="$1"
    shift
    if ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "$@" >&2; then
        echo passed
    else
        echo "failed ($(failed_tests "$build_dir"))"
    fi
}

# lint_or_stop [--format]: a finding stops the run before anything is built.
lint_or_stop() {
    if ! scripts/lint.sh "$@"; then
        echo "== summary: lint failed (scripts/lint.sh $*); nothing was built or tested" >&2
        exit 1
    fi
}

if [ "${1:-}" = --quick ]; then
    lint_or_stop --format
    verdict="did not build"
    if scripts/build.sh build -DZUVO_WERROR=ON; then
        verdict="$(ctest_verdict build -L quick)"
    fi
    echo "== summary: quick tests $verdict"
    [ "$verdict" = passed ]
    exit
fi

scripts/install-deps.sh
# The browser test drives Chromium through playwright-core, pinned by the lock file.
npm ci --prefix tests/browser --no-audit --no-fund
lint_or_stop

verdicts=()
failures=()
failed=0

# test_configuration NAME BUILD_DIR [cmake options...]
test_configuration() {
    local name="$1" build_dir="$2"
    shift 2
    local verdict="did not build"
    if scripts/build.sh "$build_dir" -DZUVO_WERROR=ON "$@"; then
        verdict="$(ctest_verdict "$build_dir")"
    fi
    if [ "$verdict" != passed ]; then
        failed=1
        failures+=("$build_dir")
    fi
    verdicts+=("$name $verdict")
}

test_configuration g++ build
CC=clang CXX=clang++ test_configuration clang build-clang
test_configuration sanitizers build-sanitize -DZUVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

# Each fuzz target for about a minute, with AddressSanitizer and UndefinedBehaviorSanitizer.
if scripts/fuzz.sh; then
    verdicts+=("fuzzers passed")
else
    verdicts+=("fuzzers failed")
    failed=1
fi

# Last, so that the end of the run shows why a test failed.
for build_dir in "${failures[@]}"; do failed_output "$build_dir"; done
summary=""
for verdict in "${verdicts[@]}"; do summary+="${summary:+, }$verdict"; done
echo "== summary: $summary"
exit "$failed"
