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
