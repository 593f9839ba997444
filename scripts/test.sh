#!/usr/bin/env bash
# Installs what is missing, checks the format and clang-tidy's findings (scripts/lint.sh), builds
# with g++, with clang and with the sanitizers (warnings as errors), runs every test of each, then
# the fuzzers; ends with one summary line.
#   scripts/test.sh --quick   only checks the format, builds with g++ and runs the tests labelled
#                             quick (seconds)
set -euo pipefail
cd "$(dirname "$0")/.."

# lint_or_stop [--format]: a finding stops the run before anything is built.
lint_or_stop() {
    if ! scripts/lint.sh "$@"; then
        echo "== summary: lint failed (scripts/lint.sh $*); nothing was built or tested" >&2
        exit 1
    fi
}

if [ "${1:-}" = --quick ]; then
    lint_or_stop --format
    scripts/build.sh build -DZUVO_WERROR=ON
    exec ctest --test-dir build -L quick --output-on-failure -j"$(nproc)"
fi

scripts/install-deps.sh
# The browser test drives Chromium through playwright-core, pinned by the lock file.
npm ci --prefix tests/browser --no-audit --no-fund
lint_or_stop

verdicts=()
failed=0

# test_configuration NAME BUILD_DIR [cmake options...]
test_configuration() {
    local name="$1" build_dir="$2"
    shift 2
    local verdict=passed
    if ! scripts/build.sh "$build_dir" -DZUVO_WERROR=ON "$@"; then
        verdict="did not build"
    elif ! ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"; then
        verdict=failed
    fi
    [ "$verdict" = passed ] || failed=1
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

summary="$(IFS=,; echo "${verdicts[*]}")"
echo "== summary: ${summary//,/, }"
exit "$failed"
