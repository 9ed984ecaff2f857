"""A small hand-made hapsweep run with its report, written file by file in
the formats hapsweep and hapsweep-report write: four cells, chrA (2 Mb, six
SNP rows) and chrB (1 Mb, four rows), every cell with an entry at every row,
one crossover per cell on chrA. The report tables include the genetics
tables (interval, hotspots, interference) unless asked not to.
"""

import json
import os

BARCODES = ["AAAC-1", "AAAG-1", "AACT-1", "AAGT-1"]
SNPS = {"chrA": [100000, 400000, 800000, 1200000, 1600000, 1900000], "chrB": [100000, 300000, 600000, 900000]}
LENGTH = {"chrA": 2000000, "chrB": 1000000}
SWITCH = {"chrA": [1, 2, 3, 4], "chrB": [None, None, 2, None]}  # first row of state 2 per cell
BANNER = "%%MatrixMarket matrix coordinate integer general"


def states(chrom, cell):
    switch = SWITCH[chrom][cell]
    return [1 if switch is None or row < switch else 2 for row in range(len(SNPS[chrom]))]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def write_run_files(prefix, chroms=("chrA", "chrB")):
    for chrom in chroms:
        pos = SNPS[chrom]
        write(f"{prefix}{chrom}_snpAnnot.txt", "POS\tREF\tALT\n" + "".join(f"{p}\tA\tG\n" for p in pos))
        total, alt = [], []
        for row in range(len(pos)):
            for cell in range(len(BARCODES)):
                depth = 1 + (row + cell) % 2
                total.append(f"{row + 1} {cell + 1} {depth}")
                alt.append(f"{row + 1} {cell + 1} {depth if states(chrom, cell)[row] == 2 else 0}")
        size = f"{len(pos)} {len(BARCODES)} {len(total)}"
        write(f"{prefix}{chrom}_totalCount.mtx", f"{BANNER}\n{size}\n" + "\n".join(total) + "\n")
        write(f"{prefix}{chrom}_altCount.mtx", f"{BANNER}\n{size}\n" + "\n".join(alt) + "\n")
        vi, segments = [], []
        for cell in range(len(BARCODES)):
            s = states(chrom, cell)
            vi += [f"{row + 1} {cell + 1} {s[row]}" for row in reversed(range(len(pos)))]
            runs, start = [], 0
            for row in range(1, len(pos) + 1):
                if row == len(pos) or s[row] != s[start]:
                    runs.append((start, row - 1))
                    start = row
            for first, last in reversed(runs):
                segments.append(f"ithSperm{cell} {pos[first]} {pos[last]} {10.5 * (last - first + 1)} "
                                f"{last - first + 1} {s[first]}")
        write(f"{prefix}{chrom}_vi.mtx", f"{BANNER}\n{size}\n" + "\n".join(vi) + "\n")
        write(f"{prefix}{chrom}_viSegInfo.txt", "\n".join(segments) + "\n")


def table(path, header, rows):
    write(path, "\t".join(header) + "\n" + "".join("\t".join(str(v) for v in r) + "\n" for r in rows))


def write_report(prefix, genetics=True, chroms=("chrA", "chrB")):
    flags = ["ok", "ok", "ok", "doublet"]
    table(prefix + "report_cells.tsv",
          ["barcode", "cell", "reads", "snps", "chroms_with_data", "crossovers", "crossovers_pass", "mixed_fraction",
           "flag", "discordance"],
          [[b, i + 1, 15, 10, 2, 1, 1 if flags[i] == "ok" else 0, 0, flags[i], "NA" if i == 2 else 0.01 * (i + 1)]
           for i, b in enumerate(BARCODES)])
    calls = {(2, "chrB"): "disomic", (1, "chrB"): "nullisomic"}
    table(prefix + "report_cell_chroms.tsv",
          ["barcode", "cell", "chrom", "reads", "snps", "alt_fraction", "mixed_fraction", "depth_ratio", "crossovers",
           "call"],
          [[b, i + 1, c, 9, len(SNPS[c]), 0.5, 0, 1, int(SWITCH[c][i] is not None), calls.get((i, c), "haploid")]
           for i, b in enumerate(BARCODES) for c in chroms])
    crossovers = []
    for c in chroms:
        for i, b in enumerate(BARCODES):
            row = SWITCH[c][i]
            if row is not None:
                left, right = SNPS[c][row - 1], SNPS[c][row]
                crossovers.append([b, i + 1, c, left, right, 1, 2, row, len(SNPS[c]) - row, 10, 20, 0.9,
                                   left - 1000, right, "PASS" if i < 3 else "cell_flagged"])
    table(prefix + "report_crossovers.tsv",
          ["barcode", "cell", "chrom", "left_pos", "right_pos", "from_state", "to_state", "left_snps", "right_snps",
           "left_score", "right_score", "posterior", "ci_low", "ci_high", "filter"], crossovers)
    header = ["chrom", "bin_start", "bin_end", "crossovers", "cells", "cM", "cM_per_Mb"]
    bins = [["chrA", 1, 1000000, 1.5, 4, 37.5, 37.5], ["chrA", 1000001, 1900000, 1.5, 4, 37.5, 41.67],
            ["chrB", 1, 900000, 0, 4, 0, 0]]
    if genetics:
        header += ["cM_low", "cM_high", "cells_detect"]
        bins = [b + [b[5] * 0.5, b[5] * 1.6, 3.5] for b in bins]
    table(prefix + "report_map.tsv", header, [b for b in bins if b[0] in chroms])
    if genetics:
        table(prefix + "report_hotspots.tsv", ["chrom", "start", "end", "peak", "cM", "cM_low", "cM_high",
                                               "crossovers"], [["chrA", 1150000, 1250000, 1200000, 20, 10, 30, 0.8]])
        table(prefix + "report_interference.tsv", ["chrom", "pairs", "nu", "nu_low", "nu_high"],
              [["chrA", 3, 4.2, 2.5, 6.1], ["chrB", 0, "NA", "NA", "NA"], ["all", 3, 4.2, 2.5, 6.1]])
        table(prefix + "report_coc.tsv", ["chrom", "dist_start", "dist_end", "pairs", "coc", "coc_low", "coc_high",
                                          "model_coc"],
              [["all", d * 500000, (d + 1) * 500000, 2, c, c * 0.5, c * 1.5, m]
               for d, c, m in [(0, 0.1, 0.05), (1, 0.6, 0.7), (2, 1.1, 1.0)]])
        table(prefix + "report_lengths.tsv", ["chrom", "length_bp", "cM", "cM_low", "cM_high"],
              [["chrA", 1900000, 75, 40, 110], ["chrB", 900000, 0, 0, 10], ["all", 2800000, 75, 40, 120]])
    write(prefix + "report_summary.txt", "hapsweep-report of " + prefix + "\n\ncells\t4\n")


def write_manifest(prefix, barcodes_path, finished=("chrA", "chrB"), cells=len(BARCODES), failure=None):
    chroms = [{"name": c, "finished": c in finished, "snp_records": len(SNPS[c]), "rows": len(SNPS[c]),
               "dropped_minTotalDP": 0, "dropped_maxTotalDP": 0, "cells_with_entries": 4,
               "entries": 4 * len(SNPS[c])} for c in ("chrA", "chrB")]
    run = {"format": "hapsweep-run 1", "program": "hapsweep", "version": "0.5.0", "htslib": "1.16",
           "command_line": ["hapsweep", "x.bam", "x.vcf.gz", barcodes_path, prefix],
           "status": "failed" if failure else "finished", "failure": failure, "settings": {"chrom": ["chrA", "chrB"]},
           "inputs": {"bam": {"path": "/x.bam", "size": 1, "mtime": 1},
                      "vcf": {"path": "/nonexistent/x.vcf.gz", "size": 1, "mtime": 1},
                      "barcodes": {"path": os.path.abspath(barcodes_path), "size": 1, "mtime": 1, "cells": cells,
                                   "checksum": "fnv1a64:0000000000000000"}},
           "chromosomes": chroms}
    write(prefix + "run.json", json.dumps(run))


def write_barcodes(path):
    write(path, "".join(b + "\n" for b in BARCODES))


def make_run(folder, name="run-", genetics=True, manifest=False, report=True):
    """Writes the whole fixture under folder; returns (prefix, barcode list)."""
    prefix = os.path.join(folder, name)
    barcodes = os.path.join(folder, "barcodes.tsv")
    write_barcodes(barcodes)
    write_run_files(prefix)
    if report:
        write_report(prefix, genetics)
        if genetics:
            write_finemap(prefix)
    if manifest:
        write_manifest(prefix, barcodes)
    return prefix, barcodes


def write_sites(prefix, chroms=("chrA", "chrB")):
    table(prefix + "report_sites.tsv", ["chrom", "pos", "ref", "alt", "cells", "reads_state1", "alt_state1",
                                        "reads_state2", "alt_state2", "concordance", "flag"],
          [[c, p, "A", "G", 4, 3, 0, 3, 3, 1 if k else "NA", "ok" if k else "monomorphic"]
           for c in chroms for k, p in enumerate(SNPS[c])])


def write_finemap(prefix):
    rows = [["chrA", k * 50000 + 1, (k + 1) * 50000, 200.0 if k == 23 else 20.0] for k in range(38)]
    table(prefix + "report_finemap.tsv", ["chrom", "start", "end", "cM_per_Mb"], rows)
