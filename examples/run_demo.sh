#!/bin/sh
# Runs hapsweep on the example, scores the calls against the truth and draws
# them.  Usage (from the repository root):
#   examples/run_demo.sh [hapsweep binary] [output directory]
set -e
bin="${1:-build/hapsweep}"
out="${2:-demo-out}"
mkdir -p "$out"
"$bin" --chrom chr1,chr2 --minDP 0 --cmPmb 600 \
    examples/example.bam examples/example.vcf.gz examples/example.barcodes.tsv "$out/example-" > "$out/hapsweep.log"
/usr/bin/python3 tools/evaluate.py "$out/example-" --barcodes examples/example.barcodes.tsv \
    --truth examples/example.truth.tsv
/usr/bin/python3 tools/plot_calls.py "$out/example-" --barcodes examples/example.barcodes.tsv \
    --truth examples/example.truth.tsv -o "$out/calls.png"
echo "outputs: $out/example-<chrom>_*.txt/.mtx (log: $out/hapsweep.log); picture: $out/calls.png"

# The report on the same run: crossovers with credible intervals, cell QC,
# the map and the fitted model, then its pictures.
report="$(dirname "$bin")/hapsweep-report"
"$report" --cmPmb 600 "$out/example-" examples/example.barcodes.tsv
echo
cat "$out/example-report_summary.txt"
echo
echo "first crossovers (of $(($(wc -l < "$out/example-report_crossovers.tsv") - 1))):"
head -6 "$out/example-report_crossovers.tsv" | column -t
/usr/bin/python3 tools/hapsweep_plot.py "$out/example-" examples/example.barcodes.tsv
