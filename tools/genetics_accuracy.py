#!/usr/bin/python3
"""Score hapsweep-report's genetics against the simulator's truth.

Reads the truth of a simulated dataset (PREFIX.truth.tsv, and
PREFIX.hotspots.tsv when there is one) and the report's tables
(report_map.tsv, report_lengths.tsv, report_hotspots.tsv,
report_finemap.tsv, report_interference.tsv) and prints as JSON:
  length            the genome's cM from report_lengths.tsv, the truth (true
                    crossovers per cell, times 100), the relative error, and
                    that of the uncorrected map (called crossovers over the
                    cells with data, as the map was before detection was
                    corrected)
  bin_correlation   Pearson correlation of report_map.tsv's cM with the true
                    cM of the same bins
  bin_correlation_ceiling
                    the same for a map that knew the true position of every
                    crossover the report found (a call of the same cell
                    within FOUND bp), over the bin's cells that could detect:
                    on a flat map the bins differ by chance alone, and the
                    crossovers no cell could see bound what any map reaches
  hotspots          called per chromosome; with true hotspots also the share
                    of the fine map's cM in 10 kb bins holding a true hotspot,
                    the share of the hotter half of the true hotspots within
                    10 kb of a called one, and the share of called ones more
                    than 10 kb from every true one
  interference      the `all` line of report_interference.tsv

Usage:
  tools/genetics_accuracy.py TRUTH_PREFIX REPORT_PREFIX
"""

import argparse
import collections
import csv
import json
import math
import os
import sys

NEAR = 10000
BIN = 10000
FOUND = 50000


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def number(text):
    return float("nan") if text == "NA" else float(text)


def true_crossovers(truth_prefix):
    rows = read_tsv(truth_prefix + ".truth.tsv")
    cells = {r["cell"] for r in rows}
    by_chrom = collections.defaultdict(list)
    for r in rows:
        if r["crossover"] != ".":
            by_chrom[r["chrom"]].append(int(r["crossover"]))
    return by_chrom, len(cells)


def found_crossovers(truth_prefix, report_prefix):
    """The true positions of the crossovers some call of the same cell covers, by chromosome."""
    calls = collections.defaultdict(list)
    for c in read_tsv(report_prefix + "report_crossovers.tsv"):
        calls[(c["barcode"], c["chrom"])].append((int(c["left_pos"]) - FOUND, int(c["right_pos"]) + FOUND))
    found = collections.defaultdict(list)
    for r in read_tsv(truth_prefix + ".truth.tsv"):
        if r["crossover"] == ".":
            continue
        x = int(r["crossover"])
        if any(lo <= x <= hi for lo, hi in calls[(r["barcode"], r["chrom"])]):
            found[r["chrom"]].append(x)
    return found


def correlation(xs, ys):
    if len(xs) < 2:
        return float("nan")
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    sxy = sum((a - mx) * (b - my) for a, b in zip(xs, ys))
    sxx = sum((a - mx) ** 2 for a in xs)
    syy = sum((b - my) ** 2 for b in ys)
    return sxy / math.sqrt(sxx * syy) if sxx > 0 and syy > 0 else float("nan")


def distance(x, start, end):
    return 0 if start <= x <= end else min(abs(x - start), abs(x - end))


def hotspot_scores(truth_prefix, report_prefix, called):
    true = collections.defaultdict(list)
    for h in read_tsv(truth_prefix + ".hotspots.tsv"):
        true[h["chrom"]].append((int(h["start"]), int(h["end"]), float(h["share"])))
    mass = collections.defaultdict(float)
    for r in read_tsv(report_prefix + "report_finemap.tsv"):
        start, end, rate = int(r["start"]), int(r["end"]), number(r["cM_per_Mb"])
        if not math.isfinite(rate):
            continue
        b = (start - 1) // BIN
        while b * BIN + 1 <= end:
            lo, hi = max(start, b * BIN + 1), min(end, (b + 1) * BIN)
            mass[(r["chrom"], b)] += rate * (hi - lo + 1) / 1e6
            b += 1
    hot = {(c, b) for c, spots in true.items() for s, e, _ in spots for b in range((s - 1) // BIN, (e - 1) // BIN + 1)}
    total = sum(mass.values())
    out = {"map_share_in_hotspot_bins": sum(v for k, v in mass.items() if k in hot) / total if total else float("nan")}
    hotter = found = 0
    for chrom, spots in true.items():
        for s, e, _ in sorted(spots, key=lambda x: -x[2])[:len(spots) // 2]:
            hotter += 1
            found += any(h["chrom"] == chrom and (distance(int(h["peak"]), s, e) <= NEAR or
                                                   distance(s, int(h["start"]), int(h["end"])) <= NEAR)
                         for h in called)
    far = sum(all(distance(int(h["peak"]), s, e) > NEAR for s, e, _ in true[h["chrom"]]) for h in called)
    out["hotter_half_found"] = found / hotter if hotter else float("nan")
    out["called_far"] = far / len(called) if called else 0.0
    return out


def score(truth_prefix, report_prefix):
    crossovers, cells = true_crossovers(truth_prefix)
    lengths = {r["chrom"]: r for r in read_tsv(report_prefix + "report_lengths.tsv")}
    truth_cM = sum(len(v) for v in crossovers.values()) / cells * 100
    bins = read_tsv(report_prefix + "report_map.tsv")
    naive = sum(number(b["crossovers"]) / int(b["cells"]) * 100 for b in bins if int(b["cells"]) > 0)
    reported = number(lengths["all"]["cM"])
    found = found_crossovers(truth_prefix, report_prefix)
    xs, ys, ceiling = [], [], []
    for b in bins:
        start, end, cM = int(b["bin_start"]), int(b["bin_end"]), number(b["cM"])
        if math.isfinite(cM):
            xs.append(cM)
            ys.append(sum(start <= x <= end for x in crossovers[b["chrom"]]) / cells * 100)
            detect = number(b.get("cells_detect", "NA"))
            seen = sum(start <= x <= end for x in found[b["chrom"]])
            ceiling.append(seen / detect if detect > 0 else float("nan"))
    known = [(c, y) for c, y in zip(ceiling, ys) if math.isfinite(c)]
    called = read_tsv(report_prefix + "report_hotspots.tsv")
    per_chrom = collections.Counter(h["chrom"] for h in called)
    hotspots = {"called_per_chrom": {c: per_chrom.get(c, 0) for c in crossovers}}
    # The simulator writes the file with its header alone when it made no hotspots.
    if os.path.exists(truth_prefix + ".hotspots.tsv") and read_tsv(truth_prefix + ".hotspots.tsv"):
        hotspots.update(hotspot_scores(truth_prefix, report_prefix, called))
    nu = {r["chrom"]: r for r in read_tsv(report_prefix + "report_interference.tsv")}["all"]
    return {
        "length": {"reported": reported, "low": number(lengths["all"]["cM_low"]),
                   "high": number(lengths["all"]["cM_high"]), "truth": truth_cM,
                   "error": reported / truth_cM - 1, "uncorrected_error": naive / truth_cM - 1},
        "bin_correlation": correlation(xs, ys),
        "bin_correlation_ceiling": correlation([c for c, _ in known], [y for _, y in known]),
        "hotspots": hotspots,
        "interference": {"pairs": int(nu["pairs"]), "nu": number(nu["nu"]), "low": number(nu["nu_low"]),
                         "high": number(nu["nu_high"])},
    }


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("truth_prefix", help="the simulator's outputs without their suffixes (DIR/sim)")
    p.add_argument("report_prefix", help="hapsweep-report's out_prefix")
    a = p.parse_args(argv)
    json.dump(score(a.truth_prefix, a.report_prefix), sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
