#!/usr/bin/env bash
# Builds hapsweep and its whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs every test. The end-to-end
# tests then start the sanitized program, so a memory error or undefined
# behaviour in any run shows up as a failed test.
# Usage: scripts/ci-sanitize.sh [jobs]   (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc 2>/dev/null || echo 2)}
build=build-asan

scripts/install-deps.sh core
start=$(date +%s)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DHAPSWEEP_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

# Leak checking is the Linux default, set here for clarity; returns of
# stack memory are checked too. UBSan reports with a stack and stops.
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" -j "$jobs" --output-on-failure
echo "ci-sanitize: build and tests passed in $(( $(date +%s) - start )) s"
