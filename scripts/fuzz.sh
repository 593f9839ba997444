#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan on) and
# runs each on its committed seed corpus for a bounded time; fails on any crash.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60; needs root for the task store)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build_dir=build-fuzz
targets=(path_resolution task_record tool_output scgi_request)

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DZUVO_FUZZ=ON -DZUVO_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target fuzzers -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

status=0
for target in "${targets[@]}"; do
    if [ "$target" = task_record ] && [ "$(id -u)" -ne 0 ]; then
        echo "== fuzz_$target skipped: the task store accepts only a root-owned root, run as root"
        continue
    fi
    corpus="$work/$target-corpus"
    artifacts="$work/$target-artifacts"
    mkdir -p "$corpus" "$artifacts" "$work/tmp"
    dictionary=()
    if [ -f "fuzz/$target.dict" ]; then
        dictionary=(-dict="fuzz/$target.dict")
    fi
    echo "== fuzz_$target for ${seconds}s"
    # New inputs go to the scratch corpus; the committed seeds are only read.
    if ! TMPDIR="$work/tmp" "$build_dir/bin/fuzz_$target" -max_total_time="$seconds" \
            -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
            "${dictionary[@]}" "$corpus" "fuzz/corpus/$target" 2>"$work/$target.log"; then
        status=1
        tail -n 60 "$work/$target.log"
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+[[:space:]]+DONE)' \
        "$work/$target.log" || true
    echo "corpus: $(ls "fuzz/corpus/$target" | wc -l) seeds, $(ls "$corpus" | wc -l) new inputs"
    for crash in "$artifacts"/*; do
        [ -e "$crash" ] || continue
        status=1
        mkdir -p "$build_dir/fuzz-crashes"
        cp "$crash" "$build_dir/fuzz-crashes/$target-$(basename "$crash")"
        echo "CRASH $target: kept as $build_dir/fuzz-crashes/$target-$(basename "$crash");" \
             "once mended, add it to fuzz/corpus/$target"
    done
done
exit "$status"
