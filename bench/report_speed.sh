#!/bin/sh
# hapsweep-report against the hapsweep run that made its files, timed side
# by side by farm-bench on one simulated set: 1,000 cells at 0.05x over five
# chromosomes of 4 Mb (20 Mb, 133,000 SNPs), hapsweep --minDP 0.
#
#   bench/report_speed.sh [build dir] [work dir]      (from the repository root)
#
# The set and one run's files are made once in the work dir and reused.
# Each pair is hapsweep-report (A) and hapsweep (B), both at --threads T;
# farm-bench prints the medians and the A/B ratio taken pair by pair.
set -e
build="${1:-build}"
work="${2:-/tmp/hapsweep-report-bench}"
chroms=c1,c2,c3,c4,c5
mkdir -p "$work"
if [ ! -e "$work/sim.status.tsv" ]; then
  /usr/bin/python3 tools/simulate.py --out-dir "$work" --prefix sim --seed 3 --cells 1000 \
      --chroms c1:4000000,c2:4000000,c3:4000000,c4:4000000,c5:4000000 --coverage 0.05 --cmPmb 25 \
      --doublet-rate 0.05 --threads 3 --quiet
fi
run_options="--chrom $chroms --minDP 0 --minTotalDP 1 --maxTotalDP 1000000 --cmPmb 25"
"$build/hapsweep" $run_options "$work/sim.bam" "$work/sim.vcf.gz" "$work/sim.barcodes.tsv" "$work/run-" > /dev/null
for t in ${THREADS:-1 4}; do
  echo "== --threads $t"
  farm-bench -n "${RUNS:-5}" --timeout 900 \
      --vs "$build/hapsweep --threads $t $run_options $work/sim.bam $work/sim.vcf.gz $work/sim.barcodes.tsv $work/again-" \
      -- "$build/hapsweep-report" --threads "$t" --cmPmb 25 "$work/run-" "$work/sim.barcodes.tsv"
done
