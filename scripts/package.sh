#!/usr/bin/env bash
# Makes the Debian package of the product alone: package.sh [BUILD_DIR] (default build-package)
# configures BUILD_DIR without tests, benchmarks or fuzzers, builds it with every CPU, its
# progress shown, and runs cpack there. The package lands in BUILD_DIR/package.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(realpath -m "${1:-$source_dir/build-package}")"

cmake -S "$source_dir" -B "$build_dir" -DZUVO_BUILD_TESTS=OFF -DZUVO_BUILD_BENCHMARKS=OFF \
    -DZUVO_FUZZ=OFF
cmake --build "$build_dir" -j"$(nproc)"
cpack --config "$build_dir/CPackConfig.cmake"
