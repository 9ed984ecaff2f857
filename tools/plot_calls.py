#!/usr/bin/python3
"""Draw hapsweep's decoded haplotypes as a PNG.

One panel per chromosome, one row per cell (labelled by its barcode) along
the chromosome. Every cell of the list is drawn, --per-page cells to a
picture; --max-cells draws the first N only and says how many it left out.  Each
segment of <prefix><chrom>_viSegInfo.txt is a bar coloured by its decoded
state (state 1, the REF-carrying parent, and state 2, the ALT-carrying
parent); a called crossover is a black tick in the gap between two segments.
With --truth, the true crossovers of each cell are red triangles just above
its row, and a thin strip under the row shows the true haplotype.
"""

import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hapsweep_outputs import (FormatError, Truth, called_crossovers, read_barcodes,  # noqa: E402
                              read_segments, read_snp_positions)

STATE_COLOUR = {1: "#3b75af", 2: "#ef8636"}
TRUE_COLOUR = "#d62728"


def chrom_length(prefix, chrom, truth, barcodes):
    length = 0
    if truth is not None:
        for bc in barcodes:
            segs = truth.segments.get((bc, chrom))
            if segs:
                length = max(length, segs[-1][1])
    positions = read_snp_positions(f"{prefix}{chrom}_snpAnnot.txt")
    return max([length] + positions) or 1


def draw_panel(ax, prefix, chrom, barcodes, cells, truth):
    segments = read_segments(f"{prefix}{chrom}_viSegInfo.txt")
    length = chrom_length(prefix, chrom, truth, barcodes)
    for y, cell in enumerate(cells):
        bc = barcodes[cell]
        segs = segments.get(cell, [])
        for start, end, _, state in segs:
            ax.broken_barh([(start, max(end - start, length * 0.002))], (y - 0.35, 0.6),
                           facecolors=STATE_COLOUR.get(state, "grey"), linewidth=0)
        for end, start in called_crossovers(segs):
            ax.plot([(end + start) / 2] * 2, [y - 0.45, 0.35 + y], color="black", linewidth=1.2)
        if truth is not None and truth.has(bc, chrom):
            for start, end, hap in truth.segments[(bc, chrom)]:
                ax.broken_barh([(start, end - start + 1)], (y + 0.27, 0.08),
                               facecolors=STATE_COLOUR.get(hap, "grey"), linewidth=0, alpha=0.6)
            xs = truth.crossovers(bc, chrom)
            if xs:
                ax.scatter(xs, [y - 0.42] * len(xs), marker="v", s=18, color=TRUE_COLOUR, zorder=3)
    ax.set_xlim(0, length)
    ax.set_ylim(len(cells) - 0.55, -0.75)
    ax.set_yticks(range(len(cells)))
    ax.set_yticklabels([barcodes[c] for c in cells], fontsize=6, family="monospace")
    ax.set_ylabel("cell barcode")
    ax.set_title(chrom, fontsize=10, loc="left")
    ax.ticklabel_format(axis="x", style="plain")
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v / 1e6:g} Mb"))


def page_paths(out, pages):
    """`out` for a single page; else out's stem with -1, -2, ... before its suffix."""
    if pages == 1:
        return [out]
    stem, suffix = os.path.splitext(out)
    return [f"{stem}-{k}{suffix or '.png'}" for k in range(1, pages + 1)]


def plot(prefix, chroms, barcodes, out, truth=None, max_cells=None, per_page=100):
    """Draws the first max_cells cells (all when None), per_page cells to a
    page; returns the paths written."""
    shown = len(barcodes) if max_cells is None else min(len(barcodes), max_cells)
    pages = max(1, -(-shown // per_page))
    paths = page_paths(out, pages)
    for page, path in enumerate(paths):
        cells = list(range(page * per_page, min(shown, (page + 1) * per_page)))
        plot_page(prefix, chroms, barcodes, cells, path, truth)
    return paths


def plot_page(prefix, chroms, barcodes, cells, out, truth):
    fig_h = sum(0.9 + 0.16 * len(cells) for _ in chroms) + 0.6
    fig, axes = plt.subplots(len(chroms), 1, figsize=(11, fig_h), squeeze=False)
    for ax, chrom in zip(axes[:, 0], chroms):
        draw_panel(ax, prefix, chrom, barcodes, cells, truth)
    handles = [Patch(color=STATE_COLOUR[1], label="state 1 (REF parent)"),
               Patch(color=STATE_COLOUR[2], label="state 2 (ALT parent)"),
               Line2D([], [], color="black", label="called crossover")]
    if truth is not None:
        handles.append(Line2D([], [], marker="v", color=TRUE_COLOUR, linestyle="", label="true crossover"))
    fig.legend(handles=handles, loc="upper right", ncol=len(handles), fontsize=8, frameon=False)
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.4 / fig_h))
    fig.savefig(out, dpi=110)
    plt.close(fig)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("prefix", help="output prefix given to hapsweep")
    p.add_argument("--barcodes", required=True, help="barcode list given to hapsweep")
    p.add_argument("--chrom", help="comma-separated chromosomes (default: those of --truth)")
    p.add_argument("--truth", help="truth table written by simulate.py")
    p.add_argument("--max-cells", type=int, help="draw only the first N cells of the list (default: all)")
    p.add_argument("--per-page", type=int, default=100,
                   help="cells per picture; more cells go to OUTPUT-1.png, OUTPUT-2.png, ... (default 100)")
    p.add_argument("-o", "--output", default="calls.png", help="PNG to write")
    a = p.parse_args(argv)
    truth = Truth(a.truth) if a.truth else None
    if a.chrom:
        chroms = a.chrom.split(",")
    elif truth is not None:
        chroms = truth.chroms
    else:
        p.error("--chrom is needed without --truth")
    if a.per_page < 1 or (a.max_cells is not None and a.max_cells < 0):
        p.error("--per-page must be at least 1 and --max-cells at least 0")
    try:
        barcodes = read_barcodes(a.barcodes)
        paths = plot(a.prefix, chroms, barcodes, a.output, truth, a.max_cells, a.per_page)
    except (FormatError, OSError) as e:
        sys.exit(f"plot_calls: {e}")
    left_out = len(barcodes) - (len(barcodes) if a.max_cells is None else min(len(barcodes), a.max_cells))
    if left_out:
        print(f"plot_calls: left out {left_out} of {len(barcodes)} cells (--max-cells {a.max_cells})",
              file=sys.stderr)
    if len(paths) > 1:
        print(f"plot_calls: {len(barcodes) - left_out} cells on {len(paths)} pages: {paths[0]} to {paths[-1]}",
              file=sys.stderr)


if __name__ == "__main__":
    main()
