#!/usr/bin/python3
"""hapsweep-report on simulated data with the conditions of real studies.

For each condition (tools/sim_conditions.py) simulates one dataset (made once
under --data and reused), runs hapsweep with the README's low-coverage recipe
(--minDP 0 --cmPmb RATE --maxTotalDP 200, and --minTotalDP 10 scaled to
the cells: 4 for 300) and hapsweep-report with --cmPmb
RATE alone (the default thetas, as a user would), and prints one Markdown
row per condition: PASS precision and recall, doublet recall and singles
flagged, the share of wrong and of true sites that report_sites.tsv flags,
the share of near-empty cells flagged low_coverage, the share of calls that
are PASS and whether the summary names hapsweep-phase.

  bench/real_data.py [--cells 300] [--conditions clean,wrong10,...] [--report-options "..."] [--misses]
"""

import argparse
import csv
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True

import report_accuracy  # noqa: E402

CONDITIONS = {
    "clean": [],
    "wrong10": ["--wrong-sites", "0.1"],
    "hom10": ["--wrong-sites", "0.1", "--wrong-homozygous", "1"],
    "ambient": ["--ambient", "0.02:0.1"],
    "ambient10": ["--ambient", "0.1"],
    "lognormal": ["--coverage-sdlog", "1", "--empty-cells", "0.1"],
    "doublets": ["--doublet-rate", "0.12", "--doublet-shared", "3"],
    "outbred": ["--outbred", "0.5"],
    "altloss": ["--alt-loss", "0.2"],
    "wrong_ambient": ["--wrong-sites", "0.1", "--ambient", "0.02:0.1"],
}


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--data", default="/tmp/hapsweep-realdata")
    p.add_argument("--conditions", default=",".join(CONDITIONS))
    p.add_argument("--cells", type=int, default=300)
    p.add_argument("--chroms", default="c1:5000000,c2:5000000,c3:5000000,c4:5000000")
    p.add_argument("--snp-spacing", type=float, default=1500)
    p.add_argument("--coverage", type=float, default=0.015)
    p.add_argument("--cmPmb", type=float, default=10)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--tolerance", type=int, default=25000)
    p.add_argument("--hapsweep", default=os.path.join(REPO, "build", "hapsweep"))
    p.add_argument("--report", default=os.path.join(REPO, "build", "hapsweep-report"))
    p.add_argument("--report-options", default="", help="extra hapsweep-report options, blank-separated")
    p.add_argument("--label", default="run", help="name of the report's output prefix (to keep several)")
    p.add_argument("--misses", action="store_true",
                   help="after the table, each condition's true crossovers by why they are not PASS")
    return p.parse_args(argv)


def simulate(a, name):
    d = os.path.join(a.data, f"{name}-c{a.cells}-s{a.seed}")
    stem = os.path.join(d, "sim")
    if not os.path.exists(stem + ".status.tsv"):
        extra = CONDITIONS[name]
        doublets = [] if "--doublet-rate" in extra else ["--doublet-rate", "0.04"]
        subprocess.run([sys.executable, os.path.join(REPO, "tools", "simulate.py"), "--out-dir", d, "--prefix", "sim",
                        "--seed", str(a.seed), "--cells", str(a.cells), "--chroms", a.chroms,
                        "--snp-spacing", str(a.snp_spacing), "--coverage", str(a.coverage), "--cmPmb", str(a.cmPmb),
                        "--nullisomy-rate", "0.01", "--disomy-rate", "0.01", "--threads", str(a.threads),
                        "--quiet", *doublets, *extra], check=True)
    return d, stem


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def share(part, whole):
    return f"{part / whole:.3f}" if whole else "-"


def site_scores(stem, prefix):
    shares = report_accuracy.site_flag_shares(stem, prefix)
    return ("-", "-") if shares is None else (f"{shares[0]:.3f}", f"{shares[1]:.3f}")


def empty_cells_flagged(stem, prefix, a):
    flagged = report_accuracy.near_empty_flagged(stem, prefix, a.coverage / 10)
    return "-" if flagged is None else f"{flagged:.3f}"


def main(argv=None):
    a = parse_args(argv)
    chroms = [piece.split(":")[0] for piece in a.chroms.split(",")]
    rate = f"{a.cmPmb:g}"
    # The recipe keeps hapsweep's --minTotalDP 10, meant for 800 cells; fewer
    # cells keep the same share of rows with a smaller one.
    min_total = max(1, round(10 * a.cells / 800))
    print(f"{a.cells} cells, {a.chroms}, a SNP per {a.snp_spacing:g} bp, {a.coverage:g}x, {rate} cM/Mb; "
          f"report options: {a.report_options or '(none)'}\n")
    print("| condition | PASS precision | PASS recall | PASS share | doublet recall | singles flagged doublet "
          "| wrong sites flagged | true sites flagged | near-empty low_coverage | names hapsweep-phase "
          "| hapsweep s | report s |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|")
    misses = {}
    for name in a.conditions.split(","):
        d, stem = simulate(a, name)
        run_prefix = os.path.join(d, "run-")
        t0 = time.time()
        if not os.path.exists(run_prefix + chroms[-1] + "_viSegInfo.txt"):
            subprocess.run([a.hapsweep, "--threads", str(a.threads), "--chrom", ",".join(chroms), "--minDP", "0",
                            "--cmPmb", rate, "--maxTotalDP", "200", "--minTotalDP", str(min_total), stem + ".bam", stem + ".vcf.gz",
                            stem + ".barcodes.tsv", run_prefix], check=True, stdout=subprocess.DEVNULL)
        hapsweep_s = time.time() - t0
        # The report reads the run's files and writes its own under a
        # prefix of the label, linked to the run's.
        prefix = os.path.join(d, a.label + "-")
        for f in os.listdir(d):
            if f.startswith("run-") and not f.startswith("run-report_"):
                link = os.path.join(d, a.label + "-" + f[4:])
                if not os.path.exists(link):
                    os.symlink(f, link)
        t0 = time.time()
        rep = subprocess.run([a.report, "--threads", str(a.threads), "--cmPmb", rate, *a.report_options.split(),
                              prefix, stem + ".barcodes.tsv"], check=True, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        report_s = time.time() - t0
        r = report_accuracy.score(prefix, stem, chroms, a.tolerance, a.cmPmb, 0.005)
        calls = read_tsv(prefix + "report_crossovers.tsv")
        pass_share = share(sum(c["filter"] == "PASS" for c in calls), len(calls))
        wrong, true = site_scores(stem, prefix)
        with open(prefix + "report_summary.txt") as f:
            summary = f.read()
        names_phase = "yes" if "hapsweep-phase" in summary and "hapsweep-phase" in rep.stderr else "no"

        def f3(x):
            return "-" if x is None else f"{x:.3f}"
        print(f"| {name} | {f3(r['pass']['precision'])} | {f3(r['pass']['recall'])} | {pass_share} "
              f"| {f3(r['doublets']['recall'])} | {f3(r['doublets']['singles_flagged_doublet'])} | {wrong} | {true} "
              f"| {empty_cells_flagged(stem, prefix, a)} | {names_phase} | {hapsweep_s:.1f} | {report_s:.1f} |",
              flush=True)
        if a.misses:
            misses[name] = report_accuracy.miss_causes(prefix, stem, chroms, a.tolerance)
    for name, (counts, filters) in misses.items():
        total = sum(counts.values())
        print(f"\n{name}: {total} true crossovers of single cells on haploid chromosomes")
        for cause, n in counts.items():
            print(f"  {cause}: {n} ({share(n, total)})")
        print("  filters of the called ones: " + ", ".join(f"{k} {v}" for k, v in sorted(filters.items())))


if __name__ == "__main__":
    main()
