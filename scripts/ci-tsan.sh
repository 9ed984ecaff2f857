#!/usr/bin/env bash
# Builds hapsweep and its tests with ThreadSanitizer in build-tsan/ and runs
# the tests of the chromosome workers: the ordered scheduler, and the runs
# on several workers (and their failures) end to end, which start the
# instrumented program; then the tests of the companions' threads: the
# genetics' replays, the report and the phasing. A data race makes the program report on standard
# error and exit with status 66, which fails the test that ran it.
# Usage: scripts/ci-tsan.sh [jobs]   (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc 2>/dev/null || echo 2)}
build=build-tsan

scripts/install-deps.sh core
start=$(date +%s)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DHAPSWEEP_TSAN=ON >/dev/null
cmake --build "$build" -j "$jobs" --target hapsweep hapsweep-report hapsweep-phase common_tests driver_tests \
  genetics_tests report_tests phase_tests

export TSAN_OPTIONS=halt_on_error=1:exitcode=66
"$build/tests/common/common_tests"
(cd "$build/tests/driver" && ./driver_tests --gtest_filter='Genome.*:Parallel*')
for suite in genetics report phase; do
  (cd "$build/tests/$suite" && "./${suite}_tests")
done
echo "ci-tsan: build and worker tests passed in $(( $(date +%s) - start )) s"
