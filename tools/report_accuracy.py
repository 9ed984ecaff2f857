#!/usr/bin/python3
"""Measure hapsweep-report against the simulator's truth.

Simulates a dataset (tools/simulate.py), runs hapsweep and hapsweep-report on
it, and prints as JSON:
  calibration      of the true crossovers of single cells matched by a called
                   one (within --tolerance bp of its left_pos..right_pos), the
                   share inside its credible interval ci_low..ci_high, and the
                   share inside left_pos..right_pos; the median widths of both
  all, pass        precision and recall of all calls and of PASS calls. A call
                   is true when it matches a true crossover of the cell's own
                   gamete; every call of a doublet or on a disomic chromosome
                   is false. Recall is over the true crossovers of single cells
                   on haploid chromosomes; recall_single is that of the calls
                   of single cells alone, and precision_single their precision
  doublets         recall of the doublet flag and its rate among single cells
  aneuploid        recall of nullisomic and disomic calls and the rate of
                   such calls on normal cell-chromosomes (of single cells)
  The widths are over all calls of single cells on haploid chromosomes.
  fitted           the thetas and cM/Mb of the summary, and the simulated ones
miss_causes() sorts the true crossovers by why they are not PASS (for
bench/real_data.py --misses).

Usage:
  tools/report_accuracy.py --cells 1000 --chroms c1:4000000,... --coverage 0.01 \\
      --cmPmb 25 --doublet-rate 0.05 [--keep DIR]
"""

import argparse
import bisect
import csv
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from evaluate import match  # noqa: E402
from hapsweep_outputs import Truth, read_matrix, read_snp_positions  # noqa: E402


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def read_status(path):
    doublet, copies = {}, {}
    for row in read_tsv(path):
        doublet[row["barcode"]] = row["doublet"] == "1"
        copies[(row["barcode"], row["chrom"])] = int(row["copies"])
    return doublet, copies


def read_summary(path):
    fitted = {}
    with open(path) as f:
        for line in f:
            if line.startswith("model fitted to the data"):
                for key, value in re.findall(r"(thetaREF|thetaALT|cmPmb) (\S+)", line):
                    fitted[key] = float(value)
    return fitted


def ratio(num, den):
    return num / den if den else None


def score(prefix, data, chroms, tolerance, sim_cmPmb, error_rate):
    truth = Truth(data + ".truth.tsv")
    doublet, copies = read_status(data + ".status.tsv")
    calls = read_tsv(prefix + "report_crossovers.tsv")
    cells = read_tsv(prefix + "report_cells.tsv")
    cell_chroms = read_tsv(prefix + "report_cell_chroms.tsv")

    by_key = {}
    for row in calls:
        by_key.setdefault((row["barcode"], row["chrom"]), []).append(row)
    inside_ci = inside_plain = matched = 0
    ci_widths, plain_widths = [], []
    counts = {k: {"calls": 0, "true_calls": 0, "single_calls": 0, "single_true": 0, "found": 0}
              for k in ("all", "pass")}
    true_total = 0
    barcodes = sorted({bc for bc, _ in copies})
    for bc in barcodes:
        for chrom in chroms:
            rows = by_key.get((bc, chrom), [])
            normal = not doublet[bc] and copies[(bc, chrom)] == 1
            true = truth.crossovers(bc, chrom) if normal else []
            true_total += len(true)
            for kind in ("all", "pass"):
                chosen = [r for r in rows if kind == "all" or r["filter"] == "PASS"]
                c = counts[kind]
                c["calls"] += len(chosen)
                if not normal:
                    continue
                intervals = [(int(r["left_pos"]), int(r["right_pos"])) for r in chosen]
                pairs = match(intervals, true, tolerance)
                c["single_calls"] += len(chosen)
                c["single_true"] += len(pairs)
                c["true_calls"] += len(pairs)
                c["found"] += len(pairs)
                if kind != "all":
                    continue
                for i, j in pairs:
                    x = true[j]
                    r = chosen[i]
                    matched += 1
                    # The switch lies between x - 1 and x.
                    inside_ci += int(r["ci_low"]) <= x - 1 and x <= int(r["ci_high"])
                    inside_plain += int(r["left_pos"]) <= x - 1 and x <= int(r["right_pos"])
            for r in rows if normal else []:
                ci_widths.append(int(r["ci_high"]) - int(r["ci_low"]))
                plain_widths.append(int(r["right_pos"]) - int(r["left_pos"]))

    result = {"calibration": {"matched": matched, "inside_ci": ratio(inside_ci, matched),
                              "inside_left_right": ratio(inside_plain, matched),
                              "median_ci_width": statistics.median(ci_widths) if ci_widths else None,
                              "median_left_right_width": statistics.median(plain_widths) if plain_widths else None}}
    for kind, c in counts.items():
        result[kind] = {"calls": c["calls"], "precision": ratio(c["true_calls"], c["calls"]),
                        "recall": ratio(c["found"], true_total),
                        "precision_single": ratio(c["single_true"], c["single_calls"])}

    flag = {r["barcode"]: r["flag"] for r in cells}
    doublets = [bc for bc in barcodes if doublet[bc]]
    singles = [bc for bc in barcodes if not doublet[bc]]
    result["doublets"] = {
        "doublets": len(doublets),
        "recall": ratio(sum("doublet" in flag[bc] for bc in doublets), len(doublets)),
        "singles_flagged_doublet": ratio(sum("doublet" in flag[bc] for bc in singles), len(singles)),
        "singles_flagged_any": ratio(sum(flag[bc] != "ok" for bc in singles), len(singles))}
    call = {(r["barcode"], r["chrom"]): r["call"] for r in cell_chroms}
    aneu = {}
    for name, n in (("nullisomic", 0), ("disomic", 2)):
        keys = [k for k, v in copies.items() if v == n and not doublet[k[0]]]
        aneu[name] = {"true": len(keys), "recall": ratio(sum(call[k] == name for k in keys), len(keys))}
    normal = [k for k, v in copies.items() if v == 1 and not doublet[k[0]]]
    aneu["false_calls_on_normal"] = ratio(sum(call[k] in ("nullisomic", "disomic") for k in normal), len(normal))
    result["aneuploid"] = aneu
    fitted = read_summary(prefix + "report_summary.txt")
    theta = (error_rate / 3) / (1 - 2 * error_rate / 3)
    result["fitted"] = {**fitted, "simulated_thetaREF": theta, "simulated_thetaALT": 1 - theta,
                        "simulated_cmPmb": sim_cmPmb}
    return result


def site_flag_shares(data, prefix):
    """(share of the wrong sites, share of the true ones) that report_sites.tsv
    flags, from the simulator's PREFIX.sites_truth.tsv; None without either."""
    truth_path, sites_path = data + ".sites_truth.tsv", prefix + "report_sites.tsv"
    if not os.path.exists(truth_path) or not os.path.exists(sites_path):
        return None
    kind = {(r["chrom"], r["pos"]): r["kind"] for r in read_tsv(truth_path)}
    counts = {True: [0, 0], False: [0, 0]}  # wrong?: [flagged, all]
    for r in read_tsv(sites_path):
        k = kind.get((r["chrom"], r["pos"]))
        if k is not None:
            c = counts[k != "het"]
            c[0] += r["flag"] != "ok"
            c[1] += 1
    return ratio(*counts[True]), ratio(*counts[False])


def near_empty_flagged(data, prefix, below):
    """The share of cells simulated below coverage `below` that report_cells.tsv
    flags low_coverage; None without the simulator's PREFIX.cells_truth.tsv."""
    path = data + ".cells_truth.tsv"
    if not os.path.exists(path):
        return None
    empty = {r["barcode"] for r in read_tsv(path) if float(r["coverage"]) < below}
    flags = {r["barcode"]: r["flag"] for r in read_tsv(prefix + "report_cells.tsv")}
    return ratio(sum("low_coverage" in flags[b] for b in empty), len(empty))


def informative_nodes(prefix, chrom):
    """Per cell index, the sorted positions of its SNPs with reads that
    report_sites.tsv leaves in (all of them without that table)."""
    positions = read_snp_positions(f"{prefix}{chrom}_snpAnnot.txt")
    flagged = set()
    if os.path.exists(prefix + "report_sites.tsv"):
        flagged = {int(r["pos"]) for r in read_tsv(prefix + "report_sites.tsv")
                   if r["chrom"] == chrom and r["flag"] != "ok"}
    _, _, entries = read_matrix(f"{prefix}{chrom}_totalCount.mtx")
    nodes = {}
    for row, col, _ in entries:
        pos = positions[row - 1]
        if pos not in flagged:
            nodes.setdefault(col - 1, []).append(pos)
    for lst in nodes.values():
        lst.sort()
    return nodes


MISS_CAUSES = ("found", "cell or chromosome flagged", "no informative SNP towards the end",
               "close pair, no SNP between", "called, filtered", "called only beyond the tolerance",
               "a flank of fewer than 2 informative SNPs", "not decoded")


def miss_causes(prefix, data, chroms, tolerance, min_snps=2):
    """The true crossovers of single cells on haploid chromosomes, each by
    the first cause in MISS_CAUSES that fits; "called, filtered" also by the
    filter text of the call that matches."""
    truth = Truth(data + ".truth.tsv")
    doublet, copies = read_status(data + ".status.tsv")
    calls = read_tsv(prefix + "report_crossovers.tsv")
    cell_flag = {r["barcode"]: r["flag"] for r in read_tsv(prefix + "report_cells.tsv")}
    cell_index = {r["barcode"]: int(r["cell"]) - 1 for r in read_tsv(prefix + "report_cells.tsv")}
    chrom_call = {(r["barcode"], r["chrom"]): r["call"] for r in read_tsv(prefix + "report_cell_chroms.tsv")}
    by_key = {}
    for row in calls:
        by_key.setdefault((row["barcode"], row["chrom"]), []).append(row)
    counts = {c: 0 for c in MISS_CAUSES}
    filters = {}
    for chrom in chroms:
        nodes = informative_nodes(prefix, chrom)
        for (bc, ch), n in copies.items():
            if ch != chrom or doublet[bc] or n != 1:
                continue
            true = truth.crossovers(bc, chrom)
            if not true:
                continue
            rows = by_key.get((bc, chrom), [])
            intervals = [(int(r["left_pos"]), int(r["right_pos"])) for r in rows]
            passing = [i for i, r in enumerate(rows) if r["filter"] == "PASS"]
            found = {j for _, j in match([intervals[i] for i in passing], true, tolerance)}
            any_match = {j: i for i, j in match(intervals, true, tolerance)}
            near = {j for i, j in match(intervals, true, 10 * tolerance)}
            pos = nodes.get(cell_index[bc], [])
            for j, x in enumerate(true):
                before = bisect.bisect_left(pos, x)  # nodes below x
                lo = true[j - 1] if j > 0 else 0
                hi = true[j + 1] if j + 1 < len(true) else float("inf")
                if j in found:
                    cause = "found"
                elif cell_flag[bc] != "ok" or chrom_call[(bc, chrom)] != "haploid":
                    cause = "cell or chromosome flagged"
                elif before == 0 or before == len(pos):
                    cause = "no informative SNP towards the end"
                elif any(pos[before - 1] < y <= pos[before] for y in true if y != x):
                    cause = "close pair, no SNP between"
                elif j in any_match:
                    cause = "called, filtered"
                    text = rows[any_match[j]]["filter"]
                    filters[text] = filters.get(text, 0) + 1
                elif j in near:
                    cause = "called only beyond the tolerance"
                elif (before - bisect.bisect_left(pos, lo) < min_snps
                      or bisect.bisect_left(pos, hi) - before < min_snps):
                    cause = "a flank of fewer than 2 informative SNPs"
                else:
                    cause = "not decoded"
                counts[cause] += 1
    return counts, filters


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cells", type=int, default=1000)
    p.add_argument("--chroms", default="c1:4000000,c2:4000000,c3:4000000,c4:4000000,c5:4000000")
    p.add_argument("--coverage", type=float, default=0.01)
    p.add_argument("--cmPmb", type=float, default=25.0)
    p.add_argument("--doublet-rate", type=float, default=0.0)
    p.add_argument("--nullisomy-rate", type=float, default=0.0)
    p.add_argument("--disomy-rate", type=float, default=0.0)
    p.add_argument("--error-rate", type=float, default=0.005)
    p.add_argument("--default-model", action="store_true",
                   help="run with the default thetas instead of the simulated ones")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--tolerance", type=int, default=25000, help="bp for matching a call to a true crossover")
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--hapsweep", default=os.path.join(ROOT, "build", "hapsweep"))
    p.add_argument("--report", default=os.path.join(ROOT, "build", "hapsweep-report"))
    p.add_argument("--report-options", default="", help="extra hapsweep-report options, blank-separated")
    p.add_argument("--keep", help="work in this directory and keep it (reuses a simulated set found there)")
    a = p.parse_args(argv)

    # A base error shows the ALT base with rate / 3 and neither allele with
    # 2 rate / 3; only reads showing either allele are counted.
    theta = (a.error_rate / 3) / (1 - 2 * a.error_rate / 3)
    model = [] if a.default_model else ["--thetaREF", f"{theta:.6g}", "--thetaALT", f"{1 - theta:.6g}"]
    work = a.keep or tempfile.mkdtemp(prefix="report_accuracy.")
    os.makedirs(work, exist_ok=True)
    chroms = [piece.split(":")[0] for piece in a.chroms.split(",")]
    data = os.path.join(work, "sim")
    prefix = os.path.join(work, "run-")
    times = {}
    try:
        if not os.path.exists(data + ".status.tsv"):
            subprocess.run([sys.executable, os.path.join(HERE, "simulate.py"), "--out-dir", work, "--prefix", "sim",
                            "--seed", str(a.seed), "--cells", str(a.cells), "--chroms", a.chroms,
                            "--coverage", str(a.coverage), "--cmPmb", str(a.cmPmb),
                            "--error-rate", str(a.error_rate), "--doublet-rate", str(a.doublet_rate),
                            "--nullisomy-rate", str(a.nullisomy_rate), "--disomy-rate", str(a.disomy_rate),
                            "--threads", str(a.threads), "--quiet"], check=True)
        if not os.path.exists(prefix + chroms[-1] + "_viSegInfo.txt"):
            t0 = time.time()
            subprocess.run([a.hapsweep, "--threads", str(a.threads), "--chrom", ",".join(chroms), "--minDP", "0",
                            "--minTotalDP", "1", "--maxTotalDP", "1000000", "--cmPmb", str(a.cmPmb),
                            *model, data + ".bam", data + ".vcf.gz", data + ".barcodes.tsv", prefix],
                           check=True, stdout=subprocess.DEVNULL)
            times["hapsweep_s"] = round(time.time() - t0, 2)
        t0 = time.time()
        # The report takes the run's model from its run.json unless given one: the
        # default model is named, so that it applies to a run made with another.
        report_model = ["--thetaREF", "0.1", "--thetaALT", "0.9"] if a.default_model else model
        subprocess.run([a.report, "--threads", str(a.threads), "--cmPmb", str(a.cmPmb)] + report_model + a.report_options.split()
                       + [prefix, data + ".barcodes.tsv"], check=True, stdout=subprocess.DEVNULL)
        times["report_s"] = round(time.time() - t0, 2)
        result = score(prefix, data, chroms, a.tolerance, a.cmPmb, a.error_rate)
        result["seconds"] = times
        print(json.dumps(result, indent=1))
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
