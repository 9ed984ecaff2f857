#!/usr/bin/python3
"""Draw a hapsweep-report: hapsweep-plot <out_prefix> [<barcodeFile>] [--html FILE]

Reads <out_prefix>report_cells.tsv, report_cell_chroms.tsv,
report_crossovers.tsv and report_map.tsv (written by hapsweep-report), the
report's hotspot, interference and coefficient-of-coincidence tables when
it wrote them, and each chromosome's <out_prefix><chrom>_viSegInfo.txt;
writes
  <out_prefix>report.pdf           the overview page, the map pages, the
                                   interference page, then pages of cells
  <out_prefix>report_overview.png  the overview page alone
  FILE (--html)                    one self-contained page: the overview,
                                   the map, a cell browser and the tables
The barcode list may be left out when the run wrote <out_prefix>run.json.
Every table is checked before anything is drawn: a damaged, truncated or
mismatched input is one line on standard error and status 1, and no output
is replaced.
"""

import base64
import html
import io
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.realpath(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(os.path.dirname(HERE), "share", "hapsweep"))

from hapsweep_outputs import (ArgumentParser, FormatError, checked_segments,  # noqa: E402
                              failed_run_note, finished_chromosomes, manifest_input, read_report_table,
                              read_run_manifest, require_complete_set, run_barcodes, write_outputs)

PROG = "hapsweep-plot"
CELLS_PER_PAGE = 25
CHROMS_PER_MAP_PAGE = 4
STATE_COLOURS = {1: "#4c72b0", 2: "#dd8452"}
CALL_COLOURS = {"haploid": "#e8e8e8", "no_data": "#ffffff", "nullisomic": "#6a51a3", "disomic": "#c44e52"}
FLAG_ORDER = {"ok": 0}
# hapsweep-report's doublet rule: a cell's discordance above 1.5 x the
# median cell's plus 0.03 (and five binomial deviations above it).
DOUBLET_FACTOR, DOUBLET_MARGIN = 1.5, 0.03

CELL_KINDS = {"cell": "pos", "reads": "count", "snps": "count", "crossovers": "count",
              "crossovers_pass": "count", "discordance": "real", "mixed_fraction": "real", "contamination": "real"}
CELL_CHROM_KINDS = {"cell": "pos", "reads": "count", "snps": "count", "crossovers": "count",
                    "depth_ratio": "real", "alt_fraction": "real"}
CROSSOVER_KINDS = {"cell": "pos", "left_pos": "pos", "right_pos": "pos", "ci_low": "pos", "ci_high": "pos",
                   "posterior": "real"}
MAP_KINDS = {"bin_start": "pos", "bin_end": "pos", "crossovers": "real", "cells": "count", "cM": "real",
             "cM_per_Mb": "real", "cM_low": "real", "cM_high": "real", "cells_detect": "real"}
HOTSPOT_KINDS = {"start": "pos", "end": "pos", "peak": "real", "cM": "real", "cM_low": "real", "cM_high": "real",
                 "crossovers": "real"}
COC_KINDS = {"dist_start": "real", "dist_end": "real", "pairs": "real", "coc": "real", "coc_low": "real",
             "coc_high": "real", "model_coc": "real"}
INTERFERENCE_KINDS = {"pairs": "real", "nu": "real", "nu_low": "real", "nu_high": "real"}
FINEMAP_KINDS = {"start": "pos", "end": "pos", "cM_per_Mb": "real"}
LENGTH_KINDS = {"length_bp": "real", "cM": "real", "cM_low": "real", "cM_high": "real"}


# ---------------------------------------------------------------------------
# Reading and checking

class Report:
    """Everything drawn, read and checked."""


def require_chromosome(path, rows, chroms, extra=()):
    for n, r in enumerate(rows, 2):
        if r["chrom"] not in chroms and r["chrom"] not in extra:
            raise FormatError(f"{path}:{n}: chromosome {r['chrom']!r} is not one of the report's "
                              f"({', '.join(chroms)}): a table of another run")


def require_ordered(path, rows, low, high):
    for n, r in enumerate(rows, 2):
        if r[low] > r[high]:
            raise FormatError(f"{path}:{n}: {low} {r[low]} lies after {high} {r[high]}")


def phased_run(run):
    """Whether the run read hapsweep-phase's oriented VCF, so that its states
    are the donor's haplotypes (the VCF's header says so)."""
    import gzip
    path = manifest_input(run, "vcf").get("path")
    if not isinstance(path, str):
        return False
    try:
        with gzip.open(path, "rt", errors="replace") as f:
            for n, line in enumerate(f):
                if line.startswith("##hapsweep-phaseOriented="):
                    return True
                if not line.startswith("##") or n > 100000:
                    return False
    except (OSError, EOFError, ValueError):
        return False
    return False


def load(prefix, given_barcodes):
    r = Report()
    r.prefix = prefix
    run = read_run_manifest(prefix)
    # Said once the outputs are written: a failure stays one line.
    r.note = failed_run_note(run)
    r.barcode_path, r.barcodes = run_barcodes(prefix, given_barcodes, run)
    if not r.barcodes:
        raise FormatError(f"{r.barcode_path} lists no cell: nothing to draw")
    path = prefix + "report_cells.tsv"
    if not os.path.lexists(path):
        raise FormatError(f"{path}: missing (run hapsweep-report {prefix} first)")
    r.cells = read_report_table(path, CELL_KINDS, ["barcode", "cell", "snps", "crossovers_pass", "flag"])
    if [c["barcode"] for c in r.cells] != r.barcodes or [c["cell"] for c in r.cells] != list(
            range(1, len(r.barcodes) + 1)):
        raise FormatError(f"{path}: its {len(r.cells)} cells are not the {len(r.barcodes)} cells of "
                          f"{r.barcode_path} (a report of another run or list)")
    if not any(c["snps"] for c in r.cells):
        raise FormatError(f"{path}: no cell has reads at a SNP (0 of {len(r.cells)} cells): nothing to draw; "
                          "check that the BAM, the VCF and the barcode list match (hapsweep's warnings say how)")
    path = prefix + "report_cell_chroms.tsv"
    r.cell_chroms = read_report_table(path, CELL_CHROM_KINDS, ["barcode", "cell", "chrom", "call", "snps"])
    r.chroms = []
    for row in r.cell_chroms:
        if row["chrom"] not in r.chroms:
            r.chroms.append(row["chrom"])
    if not r.chroms:
        raise FormatError(f"{path}: the report covers no chromosome: nothing to draw "
                          "(did the run find SNPs with reads?)")
    r.call = {}
    for n, row in enumerate(r.cell_chroms, 2):
        if row["cell"] > len(r.barcodes) or r.barcodes[row["cell"] - 1] != row["barcode"]:
            raise FormatError(f"{path}:{n}: cell {row['cell']} is not {row['barcode']!r} of the barcode list")
        r.call[(row["cell"] - 1, row["chrom"])] = row["call"]
    if len(r.call) != len(r.barcodes) * len(r.chroms):
        raise FormatError(f"{path}: {len(r.call)} cell-chromosome lines, expected {len(r.barcodes)} cells x "
                          f"{len(r.chroms)} chromosomes (a damaged table)")
    if run is not None:
        done = set(finished_chromosomes(run))
        for c in r.chroms:
            if c not in done:
                raise FormatError(f"{run['_path']}: the run did not finish {c}, which the report covers "
                                  "(a report of another run: run hapsweep-report again)")
    path = prefix + "report_crossovers.tsv"
    r.crossovers = read_report_table(path, CROSSOVER_KINDS, ["cell", "chrom", "left_pos", "right_pos", "ci_low",
                                                              "ci_high", "filter"])
    require_chromosome(path, r.crossovers, r.chroms)
    require_ordered(path, r.crossovers, "ci_low", "ci_high")
    require_ordered(path, r.crossovers, "left_pos", "right_pos")
    for n, x in enumerate(r.crossovers, 2):
        if x["cell"] > len(r.barcodes):
            raise FormatError(f"{path}:{n}: cell {x['cell']}, but the run has {len(r.barcodes)} cells")
    path = prefix + "report_map.tsv"
    r.bins = read_report_table(path, MAP_KINDS, ["chrom", "bin_start", "bin_end", "cM_per_Mb"])
    require_chromosome(path, r.bins, r.chroms)
    require_ordered(path, r.bins, "bin_start", "bin_end")
    path = prefix + "report_hotspots.tsv"
    r.hotspots = read_report_table(path, HOTSPOT_KINDS, ["chrom", "start", "end", "peak"], optional=True) or []
    require_chromosome(path, r.hotspots, r.chroms)
    require_ordered(path, r.hotspots, "start", "end")
    path = prefix + "report_coc.tsv"
    r.coc = read_report_table(path, COC_KINDS, ["chrom", "dist_start", "dist_end", "coc"], optional=True) or []
    require_chromosome(path, r.coc, r.chroms, ["all"])
    path = prefix + "report_interference.tsv"
    r.interference = read_report_table(path, INTERFERENCE_KINDS, ["chrom", "nu"], optional=True) or []
    require_chromosome(path, r.interference, r.chroms, ["all"])
    path = prefix + "report_finemap.tsv"
    r.finemap = read_report_table(path, FINEMAP_KINDS, ["chrom", "start", "end", "cM_per_Mb"], optional=True) or []
    require_chromosome(path, r.finemap, r.chroms)
    require_ordered(path, r.finemap, "start", "end")
    path = prefix + "report_lengths.tsv"
    r.lengths = read_report_table(path, LENGTH_KINDS, ["chrom", "length_bp"], optional=True) or []
    require_chromosome(path, r.lengths, r.chroms, ["all"])
    try:
        with open(prefix + "report_summary.txt", errors="replace") as f:
            r.summary = f.read()
    except OSError:
        r.summary = ""
    r.segments = {}
    for c in r.chroms:
        require_complete_set(prefix, c, run["_path"] if run is not None else None)
        path = f"{prefix}{c}_viSegInfo.txt"
        _, r.segments[c] = checked_segments(path, len(r.barcodes))
    r.length = {c: 1 for c in r.chroms}
    for b in r.bins:
        r.length[b["chrom"]] = max(r.length[b["chrom"]], b["bin_end"])
    for x in r.crossovers:
        r.length[x["chrom"]] = max(r.length[x["chrom"]], x["ci_high"], x["right_pos"])
    for c, by_cell in r.segments.items():
        for segs in by_cell.values():
            r.length[c] = max([r.length[c]] + [s[1] for s in segs])
    r.order = sorted(range(len(r.barcodes)), key=lambda i: (FLAG_ORDER.get(r.cells[i]["flag"], 1),
                                                            r.cells[i]["flag"], r.barcodes[i]))
    r.by_cell = {}
    for x in r.crossovers:
        r.by_cell.setdefault(x["cell"] - 1, []).append(x)
    r.phased = phased_run(run)
    r.state_names = ({1: "haplotype 1", 2: "haplotype 2"} if r.phased else
                     {1: "state 1 (REF parent)", 2: "state 2 (ALT parent)"})
    return r


# ---------------------------------------------------------------------------
# Pictures

def mb_axis(ax, length, label=True):
    """Positions in Mb on the x axis, from 0 to the chromosome's end."""
    from matplotlib.ticker import FuncFormatter, MaxNLocator
    ax.set_xlim(0, length)
    ax.xaxis.set_major_locator(MaxNLocator(nbins=6, steps=[1, 2, 2.5, 5, 10]))
    mb = length / 1e6
    digits = 0 if mb >= 5 else 1 if mb >= 0.5 else 2 if mb >= 0.05 else 3
    ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x / 1e6:.{digits}f}"))
    ax.tick_params(axis="x", labelsize=7)
    if label:
        ax.set_xlabel("Mb", fontsize=7, labelpad=1)


def finite(values):
    return [v for v in values if isinstance(v, float) and math.isfinite(v) or isinstance(v, int)]


def doublet_threshold(r):
    shares = sorted(c["discordance"] for c in r.cells if isinstance(c.get("discordance"), float)
                    and math.isfinite(c["discordance"]))
    if not shares:
        return None
    n = len(shares)
    median = shares[n // 2] if n % 2 else (shares[n // 2 - 1] + shares[n // 2]) / 2
    return DOUBLET_FACTOR * median + DOUBLET_MARGIN


def flag_style(flag):
    if flag == "ok":
        return "#4c72b0", "o"
    if "doublet" in flag:
        return "#c44e52", "x"
    if "contaminated" in flag:
        return "#8172b2", "^"
    return "#999999", "s"


def qc_scatter(ax, r, min_cell_snps):
    flags = sorted({c["flag"] for c in r.cells}, key=lambda f: (FLAG_ORDER.get(f, 1), f))
    hidden = 0
    for flag in flags:
        pick = [c for c in r.cells if c["flag"] == flag]
        shown = [c for c in pick if "discordance" in c and math.isfinite(c["discordance"])]
        hidden += len(pick) - len(shown)
        colour, marker = flag_style(flag)
        ax.scatter([max(c["snps"], 0.8) for c in shown], [c["discordance"] for c in shown], s=10, c=colour,
                   marker=marker, label=f"{flag} ({len(pick)})", linewidths=0.8)
    ax.set_xscale("log")
    ax.axvline(min_cell_snps, color="#999999", ls="--", lw=0.8)
    ax.text(min_cell_snps, 1.0, f" low_coverage below {min_cell_snps} SNPs", transform=ax.get_xaxis_transform(),
            fontsize=6, va="top", color="#666666")
    threshold = doublet_threshold(r)
    # Drawn only while the report's doublet calls follow this rule: a report
    # that calls them otherwise has cells flagged below the line.
    below = [c for c in r.cells if "doublet" in c["flag"] and not c.get("discordance", 1.0) > (threshold or 0)]
    if threshold is not None and not below:
        ax.axhline(threshold, color="#c44e52", ls="--", lw=0.8)
        ax.text(1.0, threshold, f"doublet above {threshold:.3f} (1.5 x median + 0.03) ",
                transform=ax.get_yaxis_transform(),
                fontsize=6, ha="right", va="bottom", color="#c44e52")
    ax.set_xlabel("SNPs with reads (per cell)", fontsize=8)
    ax.set_ylabel("discordance (neighbouring SNPs\nwith different alleles)", fontsize=8)
    title = "cell QC" + (f" ({hidden} cells without SNP pairs not shown)" if hidden else "")
    ax.set_title(title, fontsize=9)
    ax.legend(fontsize=6, loc="upper right", bbox_to_anchor=(1.0, 0.93))
    ax.tick_params(labelsize=7)


def crossover_histogram(ax, r):
    ok = [c["crossovers_pass"] for c in r.cells if c["flag"] == "ok"]
    top = max(ok + [1])
    ax.hist(ok, bins=[b - 0.5 for b in range(0, top + 2)], color="#4c72b0", rwidth=0.85)
    if ok:
        mean = sum(ok) / len(ok)
        ax.axvline(mean, color="black", ls="--", lw=0.8)
        ax.text(mean, 1.0, f" mean {mean:.2f}", transform=ax.get_xaxis_transform(), fontsize=7, va="top")
    ax.set_xlabel("PASS crossovers per cell", fontsize=8)
    ax.set_ylabel("cells", fontsize=8)
    ax.set_title(f"crossovers of the {len(ok)} cells flagged ok", fontsize=9)
    ax.tick_params(labelsize=7)


def copy_number_panel(ax, r):
    """Cells (rows, ordered by flag then barcode) by chromosomes (columns),
    coloured by the report's copy-number call."""
    from matplotlib.colors import ListedColormap
    from matplotlib.patches import Patch
    names = list(CALL_COLOURS) + sorted({v for v in r.call.values() if v not in CALL_COLOURS})
    index = {n: i for i, n in enumerate(names)}
    grid = [[index[r.call[(cell, c)]] for c in r.chroms] for cell in r.order]
    colours = [CALL_COLOURS.get(n, "#f2c14e") for n in names]
    ax.imshow(grid, aspect="auto", interpolation="nearest", cmap=ListedColormap(colours), vmin=-0.5,
              vmax=len(names) - 0.5)
    ax.set_xticks(range(len(r.chroms)))
    ax.set_xticklabels(r.chroms, fontsize=6, rotation=90 if len(r.chroms) > 6 else 0)
    if len(r.order) <= 40:
        ax.set_yticks(range(len(r.order)))
        ax.set_yticklabels([r.barcodes[i] for i in r.order], fontsize=4)
    else:
        ax.set_yticks([])
        ax.set_ylabel(f"{len(r.order)} cells (by flag, then barcode)", fontsize=7)
    counts = {n: sum(1 for v in r.call.values() if v == n) for n in names}
    ax.legend(handles=[Patch(facecolor=colours[index[n]], edgecolor="#999999", label=f"{n} ({counts[n]})")
                       for n in names if counts[n] or n in ("nullisomic", "disomic")],
              fontsize=6, loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False)
    ax.set_title("copy number per cell and chromosome", fontsize=9)


def bins_of(r, chrom):
    return [b for b in r.bins if b["chrom"] == chrom]


def draw_map(ax, r, chrom, offset=0.0, band=True):
    """The map of one chromosome as steps of cM/Mb, its interval as a band."""
    xs, ys, lows, highs = [], [], [], []
    for b in bins_of(r, chrom):
        xs += [offset + b["bin_start"] - 1, offset + b["bin_end"]]
        ys += [b["cM_per_Mb"]] * 2
        mb = max(b["bin_end"] - b["bin_start"] + 1, 1) / 1e6
        for key, out in (("cM_low", lows), ("cM_high", highs)):
            value = b.get(key)
            out += [value / mb if isinstance(value, float) else float("nan")] * 2
    if band and any(math.isfinite(v) for v in lows + highs):
        ax.fill_between(xs, lows, highs, color="#4c72b0", alpha=0.25, lw=0, step=None)
    ax.plot(xs, ys, color="#4c72b0", lw=1.2)
    return finite(ys + highs)


def draw_hotspots(ax, r, chrom, y, offset=0.0, height=1.0, alpha=0.6):
    for h in r.hotspots:
        if h["chrom"] == chrom:
            ax.axvspan(offset + h["start"] - 1, offset + h["end"], ymin=y, ymax=y + height, color="#c44e52",
                       alpha=alpha, lw=0)
            ax.plot([offset + h["peak"]], [y + height / 2], marker="v", color="#c44e52", ms=4,
                    transform=ax.get_xaxis_transform())


def genome_map(ax, r):
    """The map along all chromosomes side by side, Mb ticks inside each."""
    offset, at = {}, 0.0
    for c in r.chroms:
        offset[c] = at
        at += r.length[c] * 1.04
    tops = []
    for c in r.chroms:
        tops += draw_map(ax, r, c, offset[c])
        draw_hotspots(ax, r, c, 0.0, offset[c], 0.06)
        ax.axvline(offset[c], color="#cccccc", lw=0.5)
        ax.text(offset[c] + r.length[c] / 2, 1.01, c, transform=ax.get_xaxis_transform(), ha="center",
                va="bottom", fontsize=7)
    ticks, labels = [], []
    for c in r.chroms:
        step = nice_step(r.length[c] / 3)
        t = 0.0
        while t <= r.length[c]:
            ticks.append(offset[c] + t)
            labels.append(f"{t / 1e6:g}")
            t += step
    ax.set_xticks(ticks)
    ax.set_xticklabels(labels, fontsize=6)
    ax.set_xlim(0, at)
    top = max(tops + [0.0])
    ax.set_ylim(0, top * 1.15 if top > 0 else 1)
    ax.set_xlabel("position in Mb, per chromosome", fontsize=8)
    ax.set_ylabel("cM/Mb", fontsize=8)
    ax.tick_params(axis="y", labelsize=7)
    what = "band: interval" if any("cM_low" in b for b in r.bins) else "no interval in this report"
    spots = f"; {len(r.hotspots)} hotspots (red)" if r.hotspots else ""
    ax.set_title(f"recombination map ({what}{spots}); per-bin counts on the map pages", fontsize=9, pad=12)


def nice_step(span):
    if span <= 0:
        return 1.0
    magnitude = 10 ** math.floor(math.log10(span))
    for m in (1, 2, 5, 10):
        if m * magnitude >= span:
            return m * magnitude
    return 10 * magnitude


def overview(r, title, min_cell_snps):
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(11, 8.5))
    fig.suptitle(title, fontsize=11)
    grid = fig.add_gridspec(2, 3, height_ratios=[1.1, 1], width_ratios=[1.3, 1, 1], hspace=0.45, wspace=0.45)
    qc_scatter(fig.add_subplot(grid[0, 0]), r, min_cell_snps)
    crossover_histogram(fig.add_subplot(grid[0, 1]), r)
    copy_number_panel(fig.add_subplot(grid[0, 2]), r)
    genome_map(fig.add_subplot(grid[1, :]), r)
    fig.subplots_adjust(left=0.08, right=0.9, top=0.9, bottom=0.08)
    return fig


def map_pages(r):
    """One row per chromosome: the map with its band, the crossovers per bin
    as bars with their counts, and the hotspots as a track."""
    import matplotlib.pyplot as plt
    for first in range(0, len(r.chroms), CHROMS_PER_MAP_PAGE):
        chroms = r.chroms[first:first + CHROMS_PER_MAP_PAGE]
        fig = plt.figure(figsize=(11, 8.5))
        fig.suptitle("recombination map: cM/Mb per bin (line) with its interval (band), PASS crossovers per bin "
                     "(bars), hotspots (red)" + (" over the fine-scale rate" if r.finemap else ""), fontsize=10)
        outer = fig.add_gridspec(max(len(chroms), 2), 1, hspace=0.45, top=0.9, bottom=0.07)
        for k, c in enumerate(chroms):
            grid = outer[k].subgridspec(3, 1, height_ratios=[3, 1.3, 1.3 if r.finemap else 0.5], hspace=0.08)
            ax = fig.add_subplot(grid[0])
            tops = draw_map(ax, r, c)
            top = max(tops + [0.0])
            ax.set_ylim(0, top * 1.15 if top > 0 else 1)
            ax.set_ylabel("cM/Mb", fontsize=7)
            ax.tick_params(labelsize=7, labelbottom=False)
            ax.set_xlim(0, r.length[c])
            length = next((x for x in r.lengths if x["chrom"] == c), None)
            total = sum(b["cM"] for b in bins_of(r, c) if math.isfinite(b.get("cM", float("nan"))))
            text = f"{c}: {total:.1f} cM"
            if length and math.isfinite(length.get("cM_low", float("nan"))):
                text = f"{c}: {length['cM']:.1f} cM ({length['cM_low']:.1f}-{length['cM_high']:.1f})"
            ax.set_title(text, fontsize=8, loc="left", pad=2)
            counts = fig.add_subplot(grid[1], sharex=ax)
            bins = bins_of(r, c)
            counts.bar([b["bin_start"] - 1 for b in bins], [b.get("crossovers", 0.0) for b in bins],
                       width=[b["bin_end"] - b["bin_start"] + 1 for b in bins], align="edge", color="#999999",
                       edgecolor="white", lw=0.3)
            if len(bins) <= 30:
                for b in bins:
                    counts.text((b["bin_start"] + b["bin_end"]) / 2, b.get("crossovers", 0.0),
                                f"{b.get('crossovers', 0.0):.3g}", ha="center", va="bottom", fontsize=5)
            counts.set_ylabel("crossovers", fontsize=6)
            high = max([b.get("crossovers", 0.0) for b in bins] + [1.0])
            counts.set_ylim(0, high * 1.35)
            counts.tick_params(labelsize=6, labelbottom=False)
            spots = fig.add_subplot(grid[2], sharex=ax)
            fine = [x for x in r.finemap if x["chrom"] == c]
            if fine:
                # The fine-scale rate, hotspots as bands over it.
                xs = [v for x in fine for v in (x["start"] - 1, x["end"])]
                ys = [x["cM_per_Mb"] for x in fine for _ in (0, 1)]
                spots.fill_between(xs, ys, color="#999999", lw=0)
                top = max(finite(ys) + [0.0])
                spots.set_ylim(0, top * 1.1 if top > 0 else 1)
                spots.tick_params(axis="y", labelsize=5)
                spots.set_ylabel("fine\ncM/Mb", fontsize=6)
                draw_hotspots(spots, r, c, 0.0, height=1.0, alpha=0.35)
            else:
                draw_hotspots(spots, r, c, 0.1, height=0.8)
                spots.set_yticks([])
                spots.set_ylabel("hot", fontsize=6, rotation=0, ha="right", va="center")
            n = sum(1 for h in r.hotspots if h["chrom"] == c)
            if not n:
                spots.text(0.5, 0.5, "no hotspot called" if r.hotspots or os.path.exists(
                    r.prefix + "report_hotspots.tsv") else "no hotspot table", transform=spots.transAxes,
                    ha="center", va="center", fontsize=6, color="#999999")
            mb_axis(spots, r.length[c])
        yield fig


def interference_page(r):
    """The coefficient of coincidence by distance with the fitted model."""
    import matplotlib.pyplot as plt
    if not r.coc and not r.interference:
        return None
    fig, ax = plt.subplots(figsize=(11, 8.5))
    names = ["all"] if any(x["chrom"] == "all" for x in r.coc) else sorted({x["chrom"] for x in r.coc},
                                                                           key=r.chroms.index)
    palette = ["black", "#4c72b0", "#dd8452", "#55a868", "#c44e52", "#8172b2"]
    for k, name in enumerate(names):
        rows = sorted((x for x in r.coc if x["chrom"] == name), key=lambda x: x["dist_start"])
        mids = [(x["dist_start"] + x["dist_end"]) / 2e6 for x in rows]
        colour = palette[k % len(palette)]
        ys = [x["coc"] for x in rows]
        low = [max(y - x.get("coc_low", y), 0) if math.isfinite(x.get("coc_low", float("nan"))) else 0
               for x, y in zip(rows, ys)]
        high = [max(x.get("coc_high", y) - y, 0) if math.isfinite(x.get("coc_high", float("nan"))) else 0
                for x, y in zip(rows, ys)]
        ax.errorbar(mids, ys, yerr=[low, high], fmt="o", color=colour, ms=4, capsize=2, lw=0.8,
                    label=f"observed ({name})")
        model = [x.get("model_coc", float("nan")) for x in rows]
        if any(math.isfinite(v) for v in model):
            ax.plot(mids, model, color=colour, lw=1.5, ls="-", alpha=0.7, label=f"fitted gamma model ({name})")
    ax.axhline(1.0, color="#999999", ls="--", lw=0.8)
    ax.text(1.0, 1.0, "no interference ", transform=ax.get_yaxis_transform(), ha="right", va="bottom",
            fontsize=7, color="#666666")
    lines = []
    for x in r.interference:
        band = (f" ({x['nu_low']:.2f}-{x['nu_high']:.2f})" if math.isfinite(x.get("nu_low", float("nan")))
                and math.isfinite(x.get("nu_high", float("nan"))) else "")
        pairs = f", {x['pairs']:.0f} pairs" if math.isfinite(x.get("pairs", float("nan"))) else ""
        nu = f"{x['nu']:.2f}" if math.isfinite(x["nu"]) else "NA"
        lines.append(f"{x['chrom']}: nu = {nu}{band}{pairs}")
    if lines:
        ax.text(0.98, 0.04, "gamma shape nu (1: no interference)\n" + "\n".join(lines[:12]),
                transform=ax.transAxes, ha="right", va="bottom", ma="left", fontsize=7, family="monospace",
                bbox={"facecolor": "white", "edgecolor": "#cccccc"})
    ax.set_xlabel("distance between the two crossovers of a pair (Mb)")
    ax.set_ylabel("coefficient of coincidence")
    ax.set_ylim(bottom=0)
    ax.set_xlim(left=0)
    ax.set_title("crossover interference: pairs of crossovers on one chromosome of one cell, "
                 "observed over expected by distance")
    if r.coc:
        ax.legend(fontsize=8, loc="upper left")
    return fig


def track_legend(fig, r):
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    handles = [Patch(facecolor=STATE_COLOURS[1], label=r.state_names[1]),
               Patch(facecolor=STATE_COLOURS[2], label=r.state_names[2]),
               Line2D([], [], color="black", marker="|", ls="-", ms=8, label="PASS crossover, credible interval"),
               Line2D([], [], color="#999999", marker="|", ls="-", ms=8, label="crossover not PASS"),
               Patch(facecolor=CALL_COLOURS["disomic"], alpha=0.25, hatch="///", label="called disomic"),
               Patch(facecolor=CALL_COLOURS["nullisomic"], alpha=0.25, hatch="\\\\\\", label="called nullisomic")]
    fig.legend(handles=handles, loc="lower center", ncol=6, fontsize=7, frameon=False)


def cell_page(r, rows):
    """One track per cell in `rows` and one column per chromosome, each with
    its Mb axis: segments by state, crossovers, copy-number calls."""
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection, PolyCollection
    from matplotlib.patches import Rectangle
    fig = plt.figure(figsize=(11, 8.5))
    total = sum(r.length.values())
    grid = fig.add_gridspec(1, len(r.chroms), width_ratios=[max(r.length[c] / total, 0.03) for c in r.chroms],
                            wspace=0.06)
    for k, c in enumerate(r.chroms):
        ax = fig.add_subplot(grid[k])
        lines = {True: [], False: []}
        boxes = {}   # state -> the segments' rectangles, drawn as one collection
        for y, cell in enumerate(rows):
            call = r.call[(cell, c)]
            if call in ("disomic", "nullisomic"):
                # Behind the segments a hatched band, around them a frame and
                # the call's name on top, so that both calls stay visible.
                colour = CALL_COLOURS[call]
                ax.axhspan(y - 0.45, y + 0.45, color=colour, alpha=0.25, lw=0,
                           hatch="///" if call == "disomic" else "\\\\\\")
                ax.add_patch(Rectangle((0, y - 0.45), r.length[c], 0.9, fill=False, edgecolor=colour, lw=1.2,
                                       zorder=5))
                ax.text(r.length[c] * 0.99, y, call, fontsize=5.5, va="center", ha="right", color=colour,
                        zorder=6, fontweight="bold", bbox={"facecolor": "white", "edgecolor": "none", "pad": 0.5})
            for start, end, _, state in r.segments[c].get(cell, []):
                x1 = start + max(end - start, r.length[c] * 2e-3)
                boxes.setdefault(state, []).append([(start, y - 0.3), (x1, y - 0.3), (x1, y + 0.3), (start, y + 0.3)])
            for x in r.by_cell.get(cell, []):
                if x["chrom"] != c:
                    continue
                passed = x["filter"] == "PASS"
                mid = (x["left_pos"] + x["right_pos"]) / 2
                lines[passed].append([(x["ci_low"], y + 0.4), (x["ci_high"], y + 0.4)])
                lines[passed].append([(mid, y - 0.38), (mid, y + 0.38)])
        for state, polygons in boxes.items():
            ax.add_collection(PolyCollection(polygons, facecolors=STATE_COLOURS.get(state, "#999999"),
                                             edgecolors="none"), autolim=False)
        for passed, segs in lines.items():
            ax.add_collection(LineCollection(segs, colors="black" if passed else "#999999", linewidths=1.0),
                              autolim=False)
        ax.set_ylim(len(rows) - 0.5, -0.6)
        if k == 0:
            ax.set_yticks(range(len(rows)))
            ax.set_yticklabels([f"{r.barcodes[cell]} ({r.cells[cell]['flag']})" for cell in rows], fontsize=6)
        else:
            ax.set_yticks([])
        ax.set_title(c, fontsize=8)
        mb_axis(ax, r.length[c])
    track_legend(fig, r)
    fig.suptitle(f"cells {r.order.index(rows[0]) + 1}-{r.order.index(rows[-1]) + 1} of {len(r.order)} "
                 "(ordered by flag, then barcode)", fontsize=10)
    fig.subplots_adjust(left=0.17, right=0.99, top=0.92, bottom=0.1)
    return fig


# ---------------------------------------------------------------------------
# The HTML report: the pictures as images, a cell browser drawn by the page's
# own script from the data below it, and the tables. Nothing is fetched.

def png_data(fig, dpi=100):
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=dpi)
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def html_table(rows, columns, table_id=None):
    if not rows:
        return "<p class=\"none\">(none)</p>"

    def cell(v):
        if isinstance(v, float):
            return "NA" if not math.isfinite(v) else f"{v:.6g}"
        return html.escape(str(v))
    head = "".join(f"<th>{html.escape(c)}</th>" for c in columns)
    body = "\n".join("<tr>" + "".join(f"<td>{cell(r.get(c, ''))}</td>" for c in columns) + "</tr>" for r in rows)
    ident = f" id=\"{table_id}\"" if table_id else ""
    return f"<table{ident}><thead><tr>{head}</tr></thead><tbody>\n{body}\n</tbody></table>"


def browser_data(r):
    cells = []
    for cell in r.order:
        tracks = {c: [[s[0], s[1], s[3]] for s in r.segments[c].get(cell, [])] for c in r.chroms}
        crossovers = [{k: (None if isinstance(v, float) and not math.isfinite(v) else v) for k, v in x.items()}
                      for x in r.by_cell.get(cell, [])]
        cells.append({"barcode": r.barcodes[cell], "flag": r.cells[cell]["flag"], "snps": r.cells[cell]["snps"],
                      "calls": {c: r.call[(cell, c)] for c in r.chroms}, "tracks": tracks,
                      "crossovers": crossovers})
    return {"chroms": [{"name": c, "length": r.length[c]} for c in r.chroms], "cells": cells,
            "states": {str(k): v for k, v in r.state_names.items()},
            "colours": {str(k): v for k, v in STATE_COLOURS.items()}, "callColours": CALL_COLOURS}


BROWSER_SCRIPT = r"""
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("cell-data").textContent);
  var NS = "http://www.w3.org/2000/svg";
  var select = document.getElementById("cell-pick");
  var svg = document.getElementById("cell-svg");
  var table = document.getElementById("cell-crossovers");
  data.cells.forEach(function (c, i) {
    var o = document.createElement("option");
    o.value = String(i);
    o.textContent = c.barcode + " (" + c.flag + ", " + c.snps + " SNPs)";
    select.appendChild(o);
  });
  function el(name, attrs, text) {
    var e = document.createElementNS(NS, name);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function niceStep(span) {
    var m = Math.pow(10, Math.floor(Math.log10(Math.max(span, 1))));
    var steps = [1, 2, 5, 10];
    for (var i = 0; i < steps.length; i++) if (steps[i] * m >= span) return steps[i] * m;
    return 10 * m;
  }
  function mb(x, step) {
    var digits = step >= 1e6 ? 0 : step >= 1e5 ? 1 : step >= 1e4 ? 2 : 3;
    return (x / 1e6).toFixed(digits);
  }
  function draw(index) {
    var cell = data.cells[index];
    var left = 90, right = 20, width = 1000, rowHeight = 46, top = 10;
    var plot = width - left - right;
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    svg.setAttribute("viewBox", "0 0 " + width + " " + (top + rowHeight * data.chroms.length + 10));
    svg.setAttribute("height", String(top + rowHeight * data.chroms.length + 10));
    // One Mb scale for every chromosome, so that their lengths compare.
    var longest = Math.max.apply(null, data.chroms.map(function (c) { return c.length; }));
    data.chroms.forEach(function (chrom, k) {
      var y = top + k * rowHeight;
      var scale = function (pos) { return left + plot * pos / longest; };
      var call = cell.calls[chrom.name];
      svg.appendChild(el("text", {x: 4, y: y + 16, "class": "chrom"}, chrom.name));
      if (call !== "haploid") {
        svg.appendChild(el("text", {x: 4, y: y + 29, "class": "call", fill: data.callColours[call] || "#777"},
                           call));
      }
      svg.appendChild(el("rect", {x: left, y: y + 6, width: scale(chrom.length) - left, height: 14,
                                  fill: "#f4f4f4"}));
      cell.tracks[chrom.name].forEach(function (s) {
        var x0 = scale(s[0]), x1 = Math.max(scale(s[1]), x0 + 1);
        var r = el("rect", {x: x0, y: y + 6, width: x1 - x0, height: 14, fill: data.colours[String(s[2])]});
        r.appendChild(el("title", {}, chrom.name + ":" + s[0] + "-" + s[1] + " " + data.states[String(s[2])]));
        svg.appendChild(r);
      });
      cell.crossovers.forEach(function (x) {
        if (x.chrom !== chrom.name) return;
        var colour = x.filter === "PASS" ? "#000" : "#999";
        var mid = scale((x.left_pos + x.right_pos) / 2);
        svg.appendChild(el("line", {x1: scale(x.ci_low), x2: Math.max(scale(x.ci_high), scale(x.ci_low) + 1),
                                    y1: y + 23, y2: y + 23, stroke: colour, "stroke-width": 2}));
        var tick = el("line", {x1: mid, x2: mid, y1: y + 3, y2: y + 23, stroke: colour, "stroke-width": 1.5});
        tick.appendChild(el("title", {}, "crossover " + x.left_pos + "-" + x.right_pos + ", interval " +
                                        x.ci_low + "-" + x.ci_high + ", " + x.filter));
        svg.appendChild(tick);
      });
      var step = niceStep(longest / 6);
      for (var t = 0; t <= chrom.length; t += step) {
        svg.appendChild(el("line", {x1: scale(t), x2: scale(t), y1: y + 26, y2: y + 30, stroke: "#666"}));
        svg.appendChild(el("text", {x: scale(t), y: y + 40, "class": "tick"}, mb(t, step)));
      }
      svg.appendChild(el("text", {x: scale(chrom.length) + 14, y: y + 40, "class": "unit"}, "Mb"));
    });
    var rows = cell.crossovers.map(function (x) {
      return "<tr><td>" + [x.chrom, x.left_pos, x.right_pos, x.ci_low, x.ci_high,
                           x.posterior === null || x.posterior === undefined ? "NA" : x.posterior,
                           x.filter].map(function (v) {
        return String(v).replace(/&/g, "&amp;").replace(/</g, "&lt;");
      }).join("</td><td>") + "</td></tr>";
    });
    table.innerHTML = "<thead><tr><th>chrom</th><th>left_pos</th><th>right_pos</th><th>ci_low</th>" +
      "<th>ci_high</th><th>posterior</th><th>filter</th></tr></thead><tbody>" +
      (rows.length ? rows.join("") : "<tr><td colspan=\"7\">no crossover called</td></tr>") + "</tbody>";
    document.getElementById("cell-title").textContent = cell.barcode + ": flag " + cell.flag + ", " +
      cell.snps + " SNPs with reads, " + cell.crossovers.length + " crossovers";
  }
  select.addEventListener("change", function () { draw(Number(select.value)); });
  // A click on a row of the cells' table shows that cell.
  var rows = document.querySelectorAll("#cells-table tbody tr");
  Array.prototype.forEach.call(rows, function (row, i) {
    row.addEventListener("click", function () {
      select.value = String(i);
      draw(i);
      select.scrollIntoView();
    });
  });
  document.getElementById("cell-filter").addEventListener("input", function (e) {
    var word = e.target.value.toLowerCase();
    Array.prototype.forEach.call(select.options, function (o) {
      o.hidden = word !== "" && o.textContent.toLowerCase().indexOf(word) < 0;
    });
  });
  if (data.cells.length) draw(0);
})();
"""

PAGE_STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; max-width: 1200px; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; border-bottom: 1px solid #ddd; }
img { max-width: 100%; border: 1px solid #eee; }
table { border-collapse: collapse; font-size: 12px; margin: 0.5em 0; }
th, td { border: 1px solid #ddd; padding: 2px 6px; text-align: right; }
th { background: #f2f2f2; position: sticky; top: 0; }
#cells-table tbody tr { cursor: pointer; } #cells-table tbody tr:hover { background: #eef3fb; }
.scroll { max-height: 420px; overflow: auto; display: inline-block; }
svg text.chrom { font-size: 12px; font-weight: bold; } svg text.call { font-size: 10px; }
svg text.tick { font-size: 9px; text-anchor: middle; fill: #444; }
svg text.unit { font-size: 9px; text-anchor: end; fill: #444; }
.legend span { display: inline-block; width: 12px; height: 12px; margin: 0 4px 0 12px; vertical-align: middle; }
pre { background: #f8f8f8; padding: 0.6em; font-size: 12px; }
.none { color: #888; }
"""


def html_page(r, title, figures):
    legend = "".join(f"<span style=\"background:{STATE_COLOURS[s]}\"></span>{html.escape(r.state_names[s])}"
                     for s in (1, 2))
    legend += ("<span style=\"background:#000;height:2px\"></span>PASS crossover and its credible interval"
               "<span style=\"background:#999;height:2px\"></span>not PASS")
    data = json.dumps(browser_data(r), separators=(",", ":")).replace("</", "<\\/")
    cell_columns = list(r.cells[0].keys()) if r.cells else []
    map_columns = list(r.bins[0].keys()) if r.bins else []
    sections = [f"<h1>{html.escape(title)}</h1>",
                f"<pre>{html.escape(r.summary)}</pre>" if r.summary else "",
                "<h2>Overview</h2>", f"<img alt=\"overview\" src=\"{figures['overview']}\">"]
    for k, image in enumerate(figures["maps"]):
        sections += [f"<h2>Recombination map{f' ({k + 1})' if len(figures['maps']) > 1 else ''}</h2>",
                     f"<img alt=\"map\" src=\"{image}\">"]
    if figures.get("interference"):
        sections += ["<h2>Crossover interference</h2>",
                     f"<img alt=\"interference\" src=\"{figures['interference']}\">"]
    sections += ["<h2>Cell browser</h2>",
                 "<p>Filter <input id=\"cell-filter\" placeholder=\"barcode or flag\"> "
                 "<select id=\"cell-pick\"></select></p>",
                 f"<p class=\"legend\">{legend}</p>", "<p id=\"cell-title\"></p>",
                 "<svg id=\"cell-svg\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\"></svg>",
                 "<table id=\"cell-crossovers\"></table>",
                 "<h2>Cells</h2>", "<p>Click a row to show the cell above.</p><div class=\"scroll\">" + html_table(
                     [r.cells[i] for i in r.order], cell_columns, "cells-table") + "</div>",
                 "<h2>Map bins</h2>", "<div class=\"scroll\">" + html_table(r.bins, map_columns) + "</div>"]
    if r.lengths:
        sections += ["<h2>Genetic lengths</h2>", html_table(r.lengths, list(r.lengths[0].keys()))]
    if r.hotspots:
        sections += ["<h2>Hotspots</h2>", "<div class=\"scroll\">" + html_table(
            r.hotspots, list(r.hotspots[0].keys())) + "</div>"]
    if r.interference:
        sections += ["<h2>Interference</h2>", html_table(r.interference, list(r.interference[0].keys()))]
    body = "\n".join(s for s in sections if s)
    return (f"<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(title)}</title><style>{PAGE_STYLE}</style></head><body>\n{body}\n"
            f"<script type=\"application/json\" id=\"cell-data\">{data}</script>\n"
            f"<script>{BROWSER_SCRIPT}</script>\n</body></html>\n").encode("utf-8", "surrogateescape")


# ---------------------------------------------------------------------------

def save(outputs, target, fig, **options):
    with outputs.writing(target) as f:
        fig.savefig(f, **options)


def write_all(r, a, outputs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.backends.backend_pdf import PdfPages
    title = f"hapsweep-report of {a.prefix}: {len(r.barcodes)} cells, {len(r.chroms)} chromosomes"
    figures = {"maps": []}
    fig = overview(r, title, a.min_cell_snps)
    save(outputs, r.prefix + "report_overview.png", fig, format="png", dpi=110)
    with outputs.writing(r.prefix + "report.pdf") as f:
        with PdfPages(f) as pdf:
            pdf.savefig(fig)
            if a.html:
                figures["overview"] = png_data(fig)
            plt.close(fig)
            for fig in map_pages(r):
                pdf.savefig(fig)
                if a.html:
                    figures["maps"].append(png_data(fig, 90))
                plt.close(fig)
            fig = interference_page(r)
            if fig is not None:
                pdf.savefig(fig)
                if a.html:
                    figures["interference"] = png_data(fig, 90)
                plt.close(fig)
            for first in range(0, len(r.order), CELLS_PER_PAGE):
                fig = cell_page(r, r.order[first:first + CELLS_PER_PAGE])
                pdf.savefig(fig)
                plt.close(fig)
    if a.html:
        outputs.write(a.html, html_page(r, title, figures))


def main(argv=None):
    p = ArgumentParser(prog=PROG, description="Draw a hapsweep-report as a PDF, a PNG and, with --html, one "
                                              "self-contained HTML page.")
    p.add_argument("out_prefix", help="the output prefix given to hapsweep and hapsweep-report")
    p.add_argument("barcodeFile", nargs="?", help="the run's barcode list (optional when the run wrote "
                                                  "<out_prefix>run.json)")
    p.add_argument("--html", metavar="FILE", help="also write the report as one HTML page")
    p.add_argument("--min-cell-snps", type=int, default=10, metavar="N",
                   help="the report's --min-cell-snps, for the QC scatter's threshold line (default: 10)")
    a = p.parse_args(argv)
    a.prefix = a.out_prefix
    def work(outputs):
        r = load(a.prefix, a.barcodeFile)
        write_all(r, a, outputs)
        return r

    rc, r = write_outputs(PROG, work, unnamed_os_prefix="cannot write: ")
    if rc:
        return rc
    if r.note:
        print(f"{PROG}: {r.note}", file=sys.stderr)
    written = [r.prefix + "report.pdf", r.prefix + "report_overview.png"] + ([a.html] if a.html else [])
    print(f"{PROG}: {', '.join(written)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
