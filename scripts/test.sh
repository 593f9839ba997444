#!/usr/bin/env bash
# Installs what is missing, builds the plain and the sanitizer configuration,
# and runs every test of both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The browser test drives Chromium through playwright-core, pinned by the lock file.
npm ci --prefix tests/browser --no-audit --no-fund

scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$(nproc)"

scripts/build.sh build-sanitize -DZUVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)"

# Each fuzz target for about a minute, with AddressSanitizer and UndefinedBehaviorSanitizer.
scripts/fuzz.sh
