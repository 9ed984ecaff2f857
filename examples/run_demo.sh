#!/usr/bin/env bash
# The demo: simulates single gametes at the shape of real data, calls their
# crossovers, scores the calls against the simulated truth, and writes the
# report with its pictures. Every command is printed before it runs (with
# "+ "), so it can be copied.
#   examples/run_demo.sh [hapsweep binary] [output directory]   (from the repository root)
#
# The shape: 400 cells at 0.02x each (a SNP every 150 bp, so a cell has a read
# at about 2% of the SNPs), three chromosomes of 6, 5 and 4 Mb at 20 cM/Mb
# (about one crossover per chromosome and gamete, as on real chromosomes of
# 50-150 Mb at 1 cM/Mb), 3% doublets (two gametes under one barcode), and
# chromosomes lacking or doubled in about 1% of the cells.
set -euo pipefail
bin="${1:-build/hapsweep}"
out="${2:-demo-out}"
tools=tools
[ -d "$tools" ] || tools="$(dirname "$0")/../tools"
report="$(dirname "$bin")/hapsweep-report"
python=/usr/bin/python3

# Prints a command as one could type it (words quoted only where the shell
# needs it), then runs it.
show() {
  local word line="+"
  for word in "$@"; do
    if [[ "$word" =~ ^[A-Za-z0-9_./:,=+-]+$ ]]; then line+=" $word"; else line+=" '${word//\'/\'\\\'\'}'"; fi
  done
  printf '%s\n' "$line"
}
run() {
  show "$@"
  "$@"
}
# run_into FILE command...: the command's standard output goes to FILE.
run_into() {
  local file="$1"
  shift
  printf '%s > %s\n' "$(show "$@")" "$file"
  "$@" > "$file"
}

mkdir -p "$out"
data="$out/data"
barcodes="$data/demo.barcodes.tsv"
prefix="$out/demo-"
model=(--cmPmb 20 --thetaREF 0.01 --thetaALT 0.99)

echo "== 1. simulated gametes with a known truth"
run "$python" "$tools/simulate.py" --out-dir "$data" --prefix demo --seed 7 --quiet --cells 400 \
  --chroms chr1:6000000,chr2:5000000,chr3:4000000 --coverage 0.02 --cmPmb 20 \
  --doublet-rate 0.03 --disomy-rate 0.005 --nullisomy-rate 0.005

echo
echo "== 2. hapsweep: counts and decoded haplotypes per cell (low-coverage options: --minDP 0, and"
echo "   --minTotalDP 3 as 400 cells at 0.02x give about 8 reads per SNP)"
run_into "$out/hapsweep.log" "$bin" --chrom chr1,chr2,chr3 --minDP 0 --minTotalDP 3 "${model[@]}" \
  "$data/demo.bam" "$data/demo.vcf.gz" "$barcodes" "$prefix"

echo
echo "== 3. the calls against the truth (all calls: those of doublets, two gametes read as one, are"
echo "   mostly false; the report's PASS calls leave them out)"
run "$python" "$tools/evaluate.py" "$prefix" --barcodes "$barcodes" --truth "$data/demo.truth.tsv"

echo
echo "== 4. hapsweep-report: crossovers with credible intervals, cell QC, copy number, the map"
run "$report" "${model[@]}" "$prefix" "$barcodes"
run cat "${prefix}report_summary.txt"
echo
echo "   the doublets and aneuploid chromosomes simulated (status table) and those the report called:"
run awk -F'\t' 'NR > 1 && $5 == 1 { d[$2] } NR > 1 && $4 != 1 { a++ }
  END { n = 0; for (b in d) n++; print "simulated", n, "doublets,", a + 0, "aneuploid cell-chromosomes" }' \
  "$data/demo.status.tsv"
run awk -F'\t' 'FNR == 1 { f++ } FNR > 1 && f == 1 && $9 ~ /doublet/ { n++ }
  FNR > 1 && f == 2 && ($10 == "disomic" || $10 == "nullisomic") { a++ }
  END { print "called", n + 0, "doublets,", a + 0, "aneuploid cell-chromosomes" }' \
  "${prefix}report_cells.tsv" "${prefix}report_cell_chroms.tsv"
echo
echo "== 5. hapsweep-plot: the report's pictures and one HTML page"
run "$python" "$tools/hapsweep_plot.py" "$prefix" "$barcodes" --html "${prefix}report.html"
echo
echo "outputs in $out/: ${prefix}<chrom>_* (hapsweep; log: $out/hapsweep.log), ${prefix}report_*.tsv,"
echo "${prefix}report.pdf, ${prefix}report_overview.png and ${prefix}report.html (open it in a browser)"
