#!/usr/bin/python3
"""Crossover calls on low-coverage gametes: the default options against others.

For each crossover rate of --rates, simulates (tools/simulate.py) --cells
gametes at --coverage reads per base each on one contig of --length-mb
megabases, runs hapsweep with every option set below and scores the calls
against the truth with tools/evaluate.py (a called crossover matches a true
one within --tolerance bp of its interval). Prints a Markdown table: per
rate and option set the crossovers called, precision, recall, recall of the
observable crossovers and the median distance of a matched call's midpoint
from the true breakpoint.

Option sets (RATE is the simulated rate in cM/Mb):
  defaults                                  nothing but --chrom
  --minDP 0                                 every cell with a read at a SNP
                                            is decoded
  --cmPmb RATE                              the switch prior of the data
  --minDP 0 --cmPmb RATE                    both
  --minDP 0 --cmPmb RATE --maxTotalDP 200   and no SNP dropped for depth

Needs samtools, bgzip, tabix and bcftools on the PATH (for the simulator) and
a built hapsweep. Datasets are made once under --data and reused.
"""

import argparse
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True

import evaluate  # noqa: E402
from hapsweep_outputs import Truth, read_barcodes  # noqa: E402

CONTIG = "chr1"


def option_sets(rate):
    r = f"{rate:g}"
    return [("defaults", []),
            ("--minDP 0", ["--minDP", "0"]),
            (f"--cmPmb {r}", ["--cmPmb", r]),
            (f"--minDP 0 --cmPmb {r}", ["--minDP", "0", "--cmPmb", r]),
            (f"--minDP 0 --cmPmb {r} --maxTotalDP 200", ["--minDP", "0", "--cmPmb", r, "--maxTotalDP", "200"])]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--hapsweep", default=os.path.join(REPO, "build", "hapsweep"), help="the program to run")
    p.add_argument("--data", default="/tmp/hapsweep-lowcov", help="where datasets and outputs go")
    p.add_argument("--rates", default="2,5,10", help="simulated crossover rates in cM/Mb, comma-separated")
    p.add_argument("--cells", type=int, default=1000)
    p.add_argument("--coverage", type=float, default=0.02, help="mean read depth of one cell")
    p.add_argument("--length-mb", type=float, default=20.0, help="contig length in megabases")
    p.add_argument("--seed", type=int, default=3)
    p.add_argument("--threads", type=int, default=4, help="--threads of hapsweep and of the simulator")
    p.add_argument("--tolerance", type=float, default=5000.0, help="bp a true crossover may miss the interval by")
    return p.parse_args(argv)


def dataset(a, rate):
    """The simulated dataset of one rate, made unless it is there already."""
    name = f"c{a.cells}-x{a.coverage:g}-{a.length_mb:g}mb-r{rate:g}-s{a.seed}"
    d = os.path.join(a.data, name)
    stem = os.path.join(d, "sim")
    if not os.path.exists(stem + ".truth.tsv"):
        length = int(a.length_mb * 1_000_000)
        subprocess.run([sys.executable, os.path.join(REPO, "tools", "simulate.py"), "--out-dir", d,
                        "--prefix", "sim", "--seed", str(a.seed), "--cells", str(a.cells),
                        "--coverage", str(a.coverage), "--chroms", f"{CONTIG}:{length}",
                        "--cmPmb", str(rate), "--threads", str(a.threads), "--quiet"], check=True)
    return stem


def score(a, stem, label, options):
    out = os.path.join(os.path.dirname(stem), "runs")
    os.makedirs(out, exist_ok=True)
    prefix = os.path.join(out, label.replace(" ", "").replace("--", "_") + "-")
    subprocess.run([a.hapsweep, "--threads", str(a.threads), "--chrom", CONTIG] + options +
                   [stem + ".bam", stem + ".vcf.gz", stem + ".barcodes.tsv", prefix],
                   check=True, stdout=subprocess.DEVNULL)
    result = evaluate.evaluate(prefix, [CONTIG], read_barcodes(stem + ".barcodes.tsv"),
                               Truth(stem + ".truth.tsv"), a.tolerance)
    return result["total"]


def cell(value, fmt):
    return "-" if value is None else fmt.format(value)


def main(argv=None):
    a = parse_args(argv)
    rates = [float(r) for r in a.rates.split(",")]
    started = time.time()
    print(f"{a.cells} cells at {a.coverage:g}x each, one {a.length_mb:g} Mb contig, seed {a.seed}; "
          f"a call matches within {a.tolerance:g} bp\n")
    print("| simulated cM/Mb | options | true | called | precision | recall | recall, observable "
          "| median offset kb |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    for rate in rates:
        stem = dataset(a, rate)
        for label, options in option_sets(rate):
            m = score(a, stem, label, options)
            offset = None if m["offset_median_bp"] is None else m["offset_median_bp"] / 1000
            print(f"| {rate:g} | `{label}` | {m['true_crossovers']} | {m['called_crossovers']} "
                  f"| {cell(m['precision'], '{:.3f}')} | {cell(m['recall'], '{:.3f}')} "
                  f"| {cell(m['recall_observable'], '{:.3f}')} | {cell(offset, '{:.1f}')} |", flush=True)
    print(f"\n({time.time() - started:.0f} s)", file=sys.stderr)


if __name__ == "__main__":
    main()
