#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (coverage, ASan, UBSan) in
# build-fuzz/ and runs each for a bounded time, starting from its committed
# seeds in fuzz/corpus/<target>/. Inputs that the run finds go to a scratch
# corpus, never into the repository; an input that crashes a target is kept
# in build-fuzz/artifacts/ and fails the script.
# Usage: scripts/ci-fuzz.sh [seconds per target]   (default: 20)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-20}
jobs=$(nproc 2>/dev/null || echo 2)
build=build-fuzz
targets=(fuzz_run_settings fuzz_barcode_table fuzz_read_index fuzz_score_format fuzz_run_files)

scripts/install-deps.sh core
start=$(date +%s)
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DHAPSWEEP_FUZZ=ON -DHAPSWEEP_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$root/$build/artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  echo "ci-fuzz: $target for ${seconds} s"
  if ! "$root/$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
         -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
         "$scratch/$target" "$root/fuzz/corpus/$target" >"$scratch/$target.log" 2>&1; then
    tail -n 40 "$scratch/$target.log"
    failed+=("$target")
    continue
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$scratch/$target.log" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "ci-fuzz: failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "ci-fuzz: all targets clean in $(( $(date +%s) - start )) s"
