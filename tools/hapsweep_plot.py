#!/usr/bin/python3
"""Draw a hapsweep-report: hapsweep-plot <out_prefix> <barcodeFile>

Reads <out_prefix>report_cells.tsv, report_cell_chroms.tsv,
report_crossovers.tsv and report_map.tsv (written by hapsweep-report) and
each chromosome's <out_prefix><chrom>_viSegInfo.txt, and writes
  <out_prefix>report.pdf           an overview page, then pages of cells
  <out_prefix>report_overview.png  the overview page alone
The overview shows the PASS crossovers per cell, the QC scatter (SNPs
against the share of neighbouring SNPs with different alleles, flagged
cells marked) and the map along each chromosome. Each cell page has one
track per cell, labelled by barcode and flag: its decoded segments along the
chromosomes, crossovers as ticks, their credible intervals as bars.
"""

import argparse
import csv
import os
import sys

HERE = os.path.dirname(os.path.realpath(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(os.path.dirname(HERE), "share", "hapsweep"))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.backends.backend_pdf import PdfPages  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

from hapsweep_outputs import FormatError, read_barcodes, read_segments  # noqa: E402

CELLS_PER_PAGE = 25
STATE_COLOURS = {1: "#4c72b0", 2: "#dd8452"}


def read_table(path, columns):
    try:
        with open(path, newline="") as f:
            reader = csv.DictReader(f, delimiter="\t")
            header = reader.fieldnames or []
            rows = list(reader)
    except OSError as e:
        raise FormatError(f"{path}: {e.strerror}")
    missing = [c for c in columns if c not in header]
    if missing:
        raise FormatError(f"{path}: no column {missing[0]!r} (not a hapsweep-report file?)")
    return rows


def load(prefix, barcode_path):
    barcodes = read_barcodes(barcode_path)
    cells = read_table(prefix + "report_cells.tsv", ["barcode", "cell", "snps", "crossovers_pass", "flag"])
    if len(cells) != len(barcodes) or any(r["barcode"] != b for r, b in zip(cells, barcodes)):
        raise FormatError(f"{prefix}report_cells.tsv: its cells are not those of {barcode_path}")
    cell_chroms = read_table(prefix + "report_cell_chroms.tsv", ["barcode", "chrom", "call"])
    crossovers = read_table(prefix + "report_crossovers.tsv", ["cell", "chrom", "left_pos", "right_pos",
                                                               "ci_low", "ci_high", "filter"])
    bins = read_table(prefix + "report_map.tsv", ["chrom", "bin_start", "bin_end", "cM_per_Mb"])
    chroms = []
    for r in cell_chroms:
        if r["chrom"] not in chroms:
            chroms.append(r["chrom"])
    segments = {c: read_segments(f"{prefix}{c}_viSegInfo.txt") for c in chroms}
    length = {c: 1 for c in chroms}
    for b in bins:
        length[b["chrom"]] = max(length[b["chrom"]], int(b["bin_end"]))
    for c, by_cell in segments.items():
        for segs in by_cell.values():
            length[c] = max([length[c]] + [s[1] for s in segs])
    return barcodes, cells, cell_chroms, crossovers, bins, chroms, segments, length


def offsets(chroms, length):
    out, at = {}, 0
    for c in chroms:
        out[c] = at
        at += length[c] * 1.02
    return out, max(at, 1)


def number(text):
    try:
        return float(text)
    except ValueError:
        return float("nan")


def overview(data, title):
    barcodes, cells, cell_chroms, crossovers, bins, chroms, segments, length = data
    fig = plt.figure(figsize=(11, 8.5))
    fig.suptitle(title)
    ax1 = fig.add_subplot(2, 2, 1)
    ok = [int(r["crossovers_pass"]) for r in cells if r["flag"] == "ok"]
    ax1.hist(ok, bins=range(0, max(ok + [1]) + 2), color="#4c72b0", align="left")
    ax1.set_xlabel("PASS crossovers per cell (cells flagged ok)")
    ax1.set_ylabel("cells")

    ax2 = fig.add_subplot(2, 2, 2)
    for flagged, colour, label in ((False, "#4c72b0", "ok"), (True, "#c44e52", "flagged")):
        pick = [r for r in cells if (r["flag"] != "ok") == flagged]
        ax2.scatter([max(int(r["snps"]), 1) for r in pick], [number(r.get("discordance", "nan")) for r in pick],
                    s=8, c=colour, label=f"{label} ({len(pick)})", marker="x" if flagged else "o")
    ax2.set_xscale("log")
    ax2.set_xlabel("SNPs with reads")
    ax2.set_ylabel("neighbouring SNPs with different alleles")
    ax2.legend(fontsize=8)

    ax3 = fig.add_subplot(2, 1, 2)
    at, total = offsets(chroms, length)
    for c in chroms:
        xs, ys = [], []
        for b in bins:
            if b["chrom"] == c:
                xs += [at[c] + int(b["bin_start"]), at[c] + int(b["bin_end"])]
                ys += [number(b["cM_per_Mb"])] * 2
        ax3.plot(xs, ys, color="#4c72b0")
        ax3.axvline(at[c], color="#cccccc", lw=0.5)
    ax3.set_xticks([at[c] + length[c] / 2 for c in chroms])
    ax3.set_xticklabels(chroms, fontsize=8)
    ax3.set_xlim(0, total)
    # Headroom above the highest bin: a map of one bin per chromosome would
    # otherwise draw its top line on the frame.
    rates = [number(b["cM_per_Mb"]) for b in bins]
    top = max([r for r in rates if r == r] + [0.0])
    ax3.set_ylim(0, top * 1.1 if top > 0 else 1)
    ax3.set_ylabel("cM/Mb")
    ax3.set_title("recombination map (PASS crossovers of ok cells)", fontsize=10)
    fig.tight_layout()
    return fig


def cell_page(data, first, last):
    barcodes, cells, cell_chroms, crossovers, bins, chroms, segments, length = data
    at, total = offsets(chroms, length)
    fig, ax = plt.subplots(figsize=(11, 8.5))
    rows = list(range(first, last))
    by_cell = {}
    for x in crossovers:
        by_cell.setdefault(int(x["cell"]) - 1, []).append(x)
    lines = {True: [], False: []}
    for y, cell in enumerate(rows):
        for c in chroms:
            spans = {state: [] for state in STATE_COLOURS}
            for start, end, _, state in segments[c].get(cell, []):
                spans.setdefault(state, []).append((at[c] + start, max(end - start, total * 1e-4)))
            for state, xs in spans.items():
                if xs:
                    ax.broken_barh(xs, (y - 0.3, 0.6), facecolors=STATE_COLOURS.get(state, "#999999"))
        for x in by_cell.get(cell, []):
            off = at[x["chrom"]]
            passed = x["filter"] == "PASS"
            mid = off + (int(x["left_pos"]) + int(x["right_pos"])) / 2
            lines[passed].append([(off + int(x["ci_low"]), y + 0.38), (off + int(x["ci_high"]), y + 0.38)])
            lines[passed].append([(mid, y - 0.35), (mid, y + 0.35)])
    for passed, segs in lines.items():
        ax.add_collection(LineCollection(segs, colors="black" if passed else "#999999", linewidths=1.2))
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([f"{barcodes[c]} ({cells[c]['flag']})" for c in rows], fontsize=6)
    ax.set_ylim(len(rows) - 0.5, -0.7)
    for c in chroms:
        ax.axvline(at[c], color="#cccccc", lw=0.5)
    ax.set_xticks([at[c] + length[c] / 2 for c in chroms])
    ax.set_xticklabels(chroms, fontsize=8)
    ax.set_xlim(0, total)
    ax.set_title(f"cells {first + 1}-{last}: state 1 blue, state 2 orange; crossovers as ticks, "
                 "credible intervals as bars (grey: not PASS)", fontsize=9)
    fig.tight_layout()
    return fig


def main(argv=None):
    p = argparse.ArgumentParser(prog="hapsweep-plot", description="Draw a hapsweep-report as a PDF and a PNG.")
    p.add_argument("out_prefix")
    p.add_argument("barcodeFile")
    a = p.parse_args(argv)
    try:
        data = load(a.out_prefix, a.barcodeFile)
    except (FormatError, OSError, ValueError) as e:
        print(f"hapsweep-plot: {e}", file=sys.stderr)
        return 1
    pdf_path = a.out_prefix + "report.pdf"
    png_path = a.out_prefix + "report_overview.png"
    title = f"hapsweep-report of {a.out_prefix}: {len(data[0])} cells, {len(data[5])} chromosomes"
    try:
        fig = overview(data, title)
        fig.savefig(png_path + ".part.png", dpi=110)
        # Written under temporary names, so a failed run leaves no file that
        # looks complete.
        with PdfPages(pdf_path + ".part.pdf") as pdf:
            pdf.savefig(fig)
            plt.close(fig)
            for first in range(0, len(data[0]), CELLS_PER_PAGE):
                fig = cell_page(data, first, min(first + CELLS_PER_PAGE, len(data[0])))
                pdf.savefig(fig)
                plt.close(fig)
        os.replace(pdf_path + ".part.pdf", pdf_path)
        os.replace(png_path + ".part.png", png_path)
    except OSError as e:
        for path in (pdf_path + ".part.pdf", png_path + ".part.png"):
            if os.path.exists(path):
                os.remove(path)
        print(f"hapsweep-plot: cannot write {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"hapsweep-plot: {pdf_path} and {png_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
