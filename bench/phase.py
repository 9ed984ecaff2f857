#!/usr/bin/python3
"""The recipe for an outbred donor at full size: accuracy and the phase step's speed.

For each dataset of --datasets (CELLSxCOVERAGE, e.g. 1000x0.02) it makes once,
then reuses, a simulated outbred donor with tools/simulate.py (--chroms
chromosomes of --length-mb Mb, SNPs every 150 bp on average, --cmPmb cM/Mb,
--outbred 0.5), and runs the recipe:
  1. hapsweep on the unphased VCF with the options that let every read count
     (RUN_OPTIONS below), timed;
  2. hapsweep-phase on that run with --oriented, timed, alternating with
     step 1 for --repeats rounds;
  3. hapsweep on the oriented VCF and, for reference, on the truth's own
     orientation (PREFIX.truth_oriented.vcf.gz), with the same options.
With --wrong-sites SHARE that share of the VCF's records are no heterozygous
SNP (tools/sim_conditions.py: half homozygous, half both alleles); they are
left out of the phase's scores, and the shares of them and of the true SNP
rows left unphased are printed.
It prints per dataset the phase against the truth (tools/evaluate_phase.py),
the crossovers of both second runs against the truth (tools/evaluate.py), and
the median wall time and largest peak memory of steps 1 and 2 under
/usr/bin/time.

Needs /usr/bin/time, samtools, bgzip, tabix, bcftools and python3-numpy, and
hapsweep and hapsweep-phase in --build (a Release build).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
import evaluate  # noqa: E402
import evaluate_phase  # noqa: E402
from hapsweep_outputs import Truth, read_barcodes  # noqa: E402

RUN_OPTIONS = ["--minDP", "0", "--maxDP", "1000000", "--minTotalDP", "1", "--maxTotalDP", "100000000"]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="directory with hapsweep and hapsweep-phase")
    p.add_argument("--data", default="/tmp/hapsweep-phase-bench", help="where datasets and outputs go")
    p.add_argument("--datasets", default="1000x0.02,200x0.02,1000x0.005", help="CELLSxCOVERAGE,...")
    p.add_argument("--chroms", type=int, default=5, help="number of chromosomes")
    p.add_argument("--length-mb", type=float, default=20.0, help="chromosome length in Mb")
    p.add_argument("--snp-spacing", type=float, default=150.0, help="mean bp between SNPs")
    p.add_argument("--wrong-sites", type=float, default=0.0, help="share of the VCF's records not heterozygous")
    p.add_argument("--cmPmb", type=float, default=5.0, help="crossover rate (cM/Mb), simulated and given to the tools")
    p.add_argument("--seed", type=int, default=5)
    p.add_argument("--repeats", type=int, default=3, help="timed runs of steps 1 and 2; the median is shown")
    p.add_argument("--threads", type=int, default=4, help="--threads of hapsweep")
    p.add_argument("--phase-threads", type=int, default=0, help="--threads of hapsweep-phase (0: every core)")
    p.add_argument("--time-only", action="store_true", help="steps 1 and 2 only: no second runs, no scores")
    p.add_argument("--json", help="also write the results to this file")
    return p.parse_args(argv)


def timed(cmd, log):
    """(wall seconds, peak RSS MB) of one run of cmd under /usr/bin/time."""
    with open(log, "w") as out:
        r = subprocess.run(["/usr/bin/time", "-f", "TIME %e %M"] + cmd, stdout=out, stderr=subprocess.STDOUT)
    with open(log) as f:
        lines = f.read().splitlines()
    if r.returncode != 0:
        sys.exit(f"failed ({r.returncode}): {' '.join(cmd)}\n" + "\n".join(lines[-5:]))
    wall, rss = [line for line in lines if line.startswith("TIME ")][-1].split()[1:]
    return float(wall), int(rss) / 1024


def make_dataset(a, cells, coverage, base):
    if os.path.exists(base + ".truth_oriented.vcf.gz.tbi"):
        return
    length = int(a.length_mb * 1e6)
    chroms = ",".join(f"chr{i + 1}:{length}" for i in range(a.chroms))
    subprocess.run([sys.executable, os.path.join(REPO, "tools", "simulate.py"), "--out-dir", os.path.dirname(base),
                    "--prefix", os.path.basename(base), "--seed", str(a.seed), "--cells", str(cells),
                    "--coverage", str(coverage), "--chroms", chroms, "--cmPmb", str(a.cmPmb), "--outbred", "0.5",
                    "--threads", "4", "--quiet"] + shape_options(a), check=True)


def shape_options(a):
    """The simulator's options beyond the defaults of the first datasets (which keep their folders)."""
    out = [] if a.snp_spacing == 150.0 else ["--snp-spacing", f"{a.snp_spacing:g}"]
    return out + ([] if a.wrong_sites == 0 else ["--wrong-sites", f"{a.wrong_sites:g}"])


def dataset_folder(a, name):
    extra = shape_options(a)
    return name + "".join("_" + w.lstrip("-") for w in extra) + (f"_{a.chroms}x{a.length_mb:g}_cm{a.cmPmb:g}"
                                                                  if extra else "")


def run_dataset(a, name):
    cells, coverage = name.split("x")
    work = os.path.join(a.data, dataset_folder(a, name))
    os.makedirs(work, exist_ok=True)
    base = os.path.join(work, "sim")
    make_dataset(a, int(cells), float(coverage), base)
    chroms = [f"chr{i + 1}" for i in range(a.chroms)]
    hapsweep = os.path.join(a.build, "hapsweep")
    phase = os.path.join(a.build, "hapsweep-phase")
    model = ["--cmPmb", str(a.cmPmb)]
    for d in ("run1", "run2", "truth"):
        os.makedirs(os.path.join(work, d), exist_ok=True)

    def sweep(vcf, out):
        return [hapsweep, "--threads", str(a.threads), "--chrom", ",".join(chroms)] + RUN_OPTIONS + model + [
            base + ".bam", vcf, base + ".barcodes.tsv", os.path.join(work, out, "s_")]

    first = sweep(base + ".vcf.gz", "run1")
    phase_cmd = [phase, "--threads", str(a.phase_threads)] + model + [
        "--oriented", os.path.join(work, "oriented.vcf.gz"), os.path.join(work, "run1", "s_"),
        base + ".barcodes.tsv", base + ".vcf.gz", os.path.join(work, "phased.vcf.gz")]
    times = {"hapsweep": [], "phase": []}
    for _ in range(a.repeats):
        times["hapsweep"].append(timed(first, os.path.join(work, "run1.log")))
        times["phase"].append(timed(phase_cmd, os.path.join(work, "phase.log")))
    summary = {k: (statistics.median(w for w, _ in v), max(m for _, m in v)) for k, v in times.items()}
    if a.time_only:
        return {"times": summary, "commands": {"hapsweep": first, "phase": phase_cmd}}
    timed(sweep(os.path.join(work, "oriented.vcf.gz"), "run2"), os.path.join(work, "run2.log"))
    timed(sweep(base + ".truth_oriented.vcf.gz", "truth"), os.path.join(work, "truth.log"))

    wrong = evaluate_phase.read_wrong_sites(base + ".sites_truth.tsv") if a.wrong_sites > 0 else None
    phased_vcf = os.path.join(work, "phased.vcf.gz")
    phasing = evaluate_phase.evaluate(phased_vcf, base + ".phase_truth.tsv", os.path.join(work, "run1", "s_"), chroms,
                                      wrong)["total"]
    if wrong is not None:
        phasing["wrong_unphased"] = evaluate_phase.wrong_sites_unphased(phased_vcf, wrong)
    barcodes, truth = read_barcodes(base + ".barcodes.tsv"), Truth(base + ".truth.tsv")
    calls = {d: evaluate.evaluate(os.path.join(work, d, "s_"), chroms, barcodes, truth, 5000)["total"]
             for d in ("run2", "truth")}
    return {"phase": phasing, "calls": calls, "times": summary, "commands": {"hapsweep": first, "phase": phase_cmd}}


def report(name, r):
    print(f"== {name} (cells x coverage per cell)")
    if "phase" in r:
        report_accuracy(r)
    h, ph = r["times"]["hapsweep"], r["times"]["phase"]
    print(f"  first hapsweep run {h[0]:.2f} s ({h[1]:.0f} MB), hapsweep-phase {ph[0]:.2f} s ({ph[1]:.0f} MB): "
          f"phase / first run = {ph[0] / h[0]:.2f}")


def report_accuracy(r):
    p, c = r["phase"], r["calls"]
    print(f"  phased share of rows with 3+ cells {p['phased_3cells']:.4f} ({p['phased_rows_3cells']} of "
          f"{p['rows_3cells']}; {p['phased']} of {p['snp_rows']} rows phased)")
    if "wrong_unphased" in p:
        kinds = ", ".join(f"{k} {u / n:.3f}" for k, (u, n) in sorted(p["wrong_unphased"].items()) if k != "all")
        u, n = p["wrong_unphased"]["all"]
        print(f"  wrong sites left unphased {u / n:.3f} ({u} of {n}; {kinds}); true SNP rows left unphased "
              f"{1 - p['phased'] / p['snp_rows']:.3f} ({p['snp_rows'] - p['phased']} of {p['snp_rows']})")
    print(f"  orientation agreement {p['agreement']:.5f}, blocks {p['blocks']} (at most {p['max_blocks_per_chrom']} "
          f"per chromosome), switches {p['switches']} ({p['switches_per_10mb']:.2f} per 10 Mb)")
    for d, label in (("run2", "oriented VCF"), ("truth", "truth's orientation")):
        m = c[d]
        print(f"  crossovers on the {label}: precision {m['precision']:.4f} recall {m['recall']:.4f} "
              f"({m['called_crossovers']} called, {m['true_crossovers']} true)")


def main(argv=None):
    a = parse_args(argv)
    results = {}
    for name in a.datasets.split(","):
        results[name] = run_dataset(a, name)
        report(name, results[name])
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
