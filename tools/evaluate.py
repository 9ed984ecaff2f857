#!/usr/bin/python3
"""Score a hapsweep run against the simulator's truth table.

Per chromosome, and summed over them (where cells count cell-chromosome
pairs), it reports:
  cells_with_calls   listed cells with at least one decoded SNP
  decoded_snps       entries of <prefix><chrom>_vi.mtx
  state_accuracy     fraction of decoded SNPs whose state equals the true
                     haplotype of the cell there (state 1 = REF-carrying
                     parent = haplotype 1, state 2 = ALT-carrying parent)
  called_crossovers  changes of state between consecutive segments of a cell
                     in <prefix><chrom>_viSegInfo.txt
  true_crossovers    crossovers of the listed cells in the truth table
  observable         true crossovers with decoded SNPs of the cell on both
                     sides and no other true crossover between those SNPs
  precision, recall  of called against true crossovers; recall_observable
                     against the observable ones only

A called crossover is the interval from the end of one segment to the start
of the next.  A true crossover at x (haplotype switches between x - 1 and x)
matches it when x - 0.5 lies inside the interval widened by --tolerance bp on
both sides; matching is one-to-one per cell, closest pairs first.
offset_median_bp is the median distance from the interval's midpoint to the
true crossover over the matched pairs.
"""

import argparse
import bisect
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hapsweep_outputs import (FormatError, Truth, called_crossovers, decoded_nodes,  # noqa: E402
                              read_barcodes, read_segments)


def interval_distance(interval, x):
    end, start = interval
    t = x - 0.5
    return max(0.0, end - t, t - start)


def match(called, true, tolerance):
    """One-to-one matches (i_called, j_true) within tolerance, closest first."""
    pairs = sorted((interval_distance(c, x), i, j)
                   for i, c in enumerate(called) for j, x in enumerate(true))
    used_c, used_t, out = set(), set(), []
    for d, i, j in pairs:
        if d > tolerance:
            break
        if i not in used_c and j not in used_t:
            used_c.add(i)
            used_t.add(j)
            out.append((i, j))
    return out


def observable_flags(true, node_positions):
    flags = []
    for x in true:
        i = bisect.bisect_left(node_positions, x)
        if 0 < i < len(node_positions):
            lo, hi = node_positions[i - 1], node_positions[i]
            flags.append(sum(1 for y in true if lo < y <= hi) == 1)
        else:
            flags.append(False)
    return flags


def ratio(num, den):
    return num / den if den else None


def evaluate_chrom(prefix, chrom, barcodes, truth, tolerance):
    nodes = decoded_nodes(prefix, chrom)
    segments = read_segments(f"{prefix}{chrom}_viSegInfo.txt")
    for cell in set(nodes) | set(segments):
        if cell >= len(barcodes):
            raise FormatError(f"{prefix}{chrom}: cell index {cell} beyond the barcode list")
    m = dict(cells=len(barcodes), cells_with_calls=0, decoded_snps=0, correct_snps=0,
             called_crossovers=0, true_crossovers=0, observable=0, matched=0, matched_observable=0)
    offsets = []
    for cell, bc in enumerate(barcodes):
        if not truth.has(bc, chrom):
            raise FormatError(f"truth table has no row for {bc} on {chrom}")
        cell_nodes = nodes.get(cell, [])
        if cell_nodes:
            m["cells_with_calls"] += 1
        m["decoded_snps"] += len(cell_nodes)
        m["correct_snps"] += sum(1 for pos, state in cell_nodes if truth.haplotype(bc, chrom, pos) == state)
        called = called_crossovers(segments.get(cell, []))
        true = truth.crossovers(bc, chrom)
        obs = observable_flags(true, [pos for pos, _ in cell_nodes])
        pairs = match(called, true, tolerance)
        m["called_crossovers"] += len(called)
        m["true_crossovers"] += len(true)
        m["observable"] += sum(obs)
        m["matched"] += len(pairs)
        m["matched_observable"] += sum(1 for _, j in pairs if obs[j])
        offsets += [abs((called[i][0] + called[i][1]) / 2 - (true[j] - 0.5)) for i, j in pairs]
    finish(m)
    m["offset_median_bp"] = statistics.median(offsets) if offsets else None
    m["_offsets"] = offsets
    return m


def finish(m):
    m["state_accuracy"] = ratio(m["correct_snps"], m["decoded_snps"])
    m["precision"] = ratio(m["matched"], m["called_crossovers"])
    m["recall"] = ratio(m["matched"], m["true_crossovers"])
    m["recall_observable"] = ratio(m["matched_observable"], m["observable"])


SUMMED = ["cells", "cells_with_calls", "decoded_snps", "correct_snps", "called_crossovers",
          "true_crossovers", "observable", "matched", "matched_observable"]


def evaluate(prefix, chroms, barcodes, truth, tolerance):
    per_chrom = {c: evaluate_chrom(prefix, c, barcodes, truth, tolerance) for c in chroms}
    total = {k: sum(m[k] for m in per_chrom.values()) for k in SUMMED}
    finish(total)
    offsets = [d for m in per_chrom.values() for d in m.pop("_offsets")]
    total["offset_median_bp"] = statistics.median(offsets) if offsets else None
    return {"tolerance_bp": tolerance, "chromosomes": per_chrom, "total": total}


COLUMNS = [("cells_called", "cells_with_calls", "{}"), ("snps", "decoded_snps", "{}"),
           ("state_acc", "state_accuracy", "{:.4f}"), ("called", "called_crossovers", "{}"),
           ("true", "true_crossovers", "{}"), ("observable", "observable", "{}"),
           ("matched", "matched", "{}"), ("precision", "precision", "{:.3f}"),
           ("recall", "recall", "{:.3f}"), ("recall_obs", "recall_observable", "{:.3f}"),
           ("offset_bp", "offset_median_bp", "{:.0f}")]


def format_table(result):
    rows = [["chrom"] + [h for h, _, _ in COLUMNS]]
    items = list(result["chromosomes"].items()) + [("total", result["total"])]
    for name, m in items:
        row = [name]
        for _, key, fmt in COLUMNS:
            v = m[key]
            row.append("-" if v is None else fmt.format(v))
        rows.append(row)
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = ["  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths)))
             for r in rows]
    lines.append(f"crossover match tolerance: {result['tolerance_bp']} bp around the called interval")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("prefix", help="output prefix given to hapsweep")
    p.add_argument("--barcodes", required=True, help="barcode list given to hapsweep")
    p.add_argument("--truth", required=True, help="truth table written by simulate.py")
    p.add_argument("--chrom", help="comma-separated chromosomes (default: those of the truth table)")
    p.add_argument("--tolerance", type=float, default=5000.0,
                   help="bp by which a true crossover may miss the called interval (default 5000)")
    p.add_argument("--json", action="store_true", help="print the metrics as JSON")
    a = p.parse_args(argv)
    truth = Truth(a.truth)
    chroms = a.chrom.split(",") if a.chrom else truth.chroms
    try:
        result = evaluate(a.prefix, chroms, read_barcodes(a.barcodes), truth, a.tolerance)
    except (FormatError, OSError) as e:
        sys.exit(f"evaluate: {e}")
    if a.json:
        json.dump(result, sys.stdout, indent=2)
        print()
    else:
        print(format_table(result))


if __name__ == "__main__":
    main()
