#!/usr/bin/python3
"""The genetics of hapsweep-report against the simulator's truth, and its time.

Simulates (tools/simulate.py) --cells cells over four chromosomes of
--length-mb Mb with a SNP every 1.5 kb at --coverage reads per base, 10
cM/Mb, in four conditions: clean (Poisson crossovers), hotspots (80% of the
crossovers in 2 kb hotspots, 2 per Mb), gamma shape 4 interference, and a
wide coverage spread between cells (gamma, CV 1.5, so that a tenth of the
cells are nearly empty). Runs hapsweep --minDP 0 --cmPmb 10 --maxTotalDP 200
--threads T, then hapsweep-report --cmPmb 10 --threads T, --repeats times
each, interleaved; scores the report with tools/genetics_accuracy.py and
prints a Markdown table: the genome's length against the truth (and the
uncorrected map's), the 1 Mb bins' correlation with the true map (and the
ceiling a map of the found crossovers at their true places reaches), the
hotspot figures, nu, and the median wall times of hapsweep and of the whole
report.

Needs samtools, bgzip, tabix, bcftools and python3-numpy (the simulator)
and a build. Datasets go under --data and are reused.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True

import genetics_accuracy  # noqa: E402

CONDITIONS = [("clean", []), ("hotspots", ["--hotspots-per-mb", "2"]),
              ("gamma 4", ["--interference-nu", "4"]), ("coverage spread", ["--coverage-cv", "1.5"])]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="directory with hapsweep and hapsweep-report")
    p.add_argument("--data", default="/tmp/hapsweep-genetics", help="where datasets and outputs go")
    p.add_argument("--cells", type=int, default=800)
    p.add_argument("--length-mb", type=float, default=10.0)
    p.add_argument("--coverage", type=float, default=0.015)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--seed", type=int, default=5)
    return p.parse_args(argv)


def dataset(a, label, extra):
    d = os.path.join(a.data, label.replace(" ", "_"))
    stem = os.path.join(d, "sim")
    if not os.path.exists(stem + ".truth.tsv"):
        length = int(a.length_mb * 1e6)
        chroms = ",".join(f"chr{k}:{length}" for k in range(1, 5))
        subprocess.run([sys.executable, os.path.join(REPO, "tools", "simulate.py"), "--out-dir", d, "--prefix", "sim",
                        "--seed", str(a.seed), "--cells", str(a.cells), "--chroms", chroms, "--snp-spacing", "1500",
                        "--coverage", str(a.coverage), "--cmPmb", "10", "--threads", "2", "--quiet", *extra],
                       check=True)
    return stem


def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def main(argv=None):
    a = parse_args(argv)
    hapsweep, report = os.path.join(a.build, "hapsweep"), os.path.join(a.build, "hapsweep-report")
    print("| condition | cM (truth) | error | uncorrected | 1 Mb r (ceiling) | hotspot share | hotter half | far | "
          "called/chrom | nu (interval) | hapsweep s | report s | report / hapsweep |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for label, extra in CONDITIONS:
        stem = dataset(a, label, extra)
        out = stem + "-out-"
        runs, reports = [], []
        for _ in range(a.repeats):
            runs.append(timed([hapsweep, "--chrom", "chr1,chr2,chr3,chr4", "--minDP", "0", "--cmPmb", "10",
                               "--maxTotalDP", "200", "--threads", str(a.threads), stem + ".bam", stem + ".vcf.gz",
                               stem + ".barcodes.tsv", out]))
            reports.append(timed([report, "--cmPmb", "10", "--threads", str(a.threads), out, stem + ".barcodes.tsv"]))
        r = genetics_accuracy.score(stem, out)
        h, length, nu = r["hotspots"], r["length"], r["interference"]
        called = "/".join(str(v) for v in h["called_per_chrom"].values())
        run_s, report_s = statistics.median(runs), statistics.median(reports)
        print(f"| {label} | {length['reported']:.1f} ({length['truth']:.1f}) | {length['error']:+.3f} | "
              f"{length['uncorrected_error']:+.3f} | {r['bin_correlation']:.3f} ({r['bin_correlation_ceiling']:.3f}) | "
              f"{h.get('map_share_in_hotspot_bins', float('nan')):.3f} | {h.get('hotter_half_found', float('nan')):.3f} | "
              f"{h.get('called_far', float('nan')):.3f} | {called} | {nu['nu']:.2f} ({nu['low']:.2f}-{nu['high']:.2f}) | "
              f"{run_s:.2f} | {report_s:.2f} | {report_s / run_s:.2f}x |")


if __name__ == "__main__":
    main()
