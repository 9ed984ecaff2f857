#!/usr/bin/env python3
"""Per-chromosome summary of one sample's hapsweep outputs.

Usage: summarise.py OUT.tsv PREFIX CHROM [CHROM ...]

Reads PREFIX + CHROM + "_snpAnnot.txt", "_totalCount.mtx" and
"_viSegInfo.txt" for every CHROM and writes one tab-separated line per
chromosome, in the order given, under the header
  chrom  snp_rows  count_entries  cells_with_calls  crossovers
where
  snp_rows          SNP rows of the chromosome (lines of _snpAnnot.txt)
  count_entries     entries of the total count matrix (cell/SNP pairs with reads)
  cells_with_calls  cells with at least one segment in _viSegInfo.txt
  crossovers        changes of state between consecutive segments of a cell,
                    summed over the cells
"""

import sys

COLUMNS = ["chrom", "snp_rows", "count_entries", "cells_with_calls", "crossovers"]


class FormatError(Exception):
    pass


def snp_rows(path):
    with open(path) as f:
        header = f.readline().rstrip("\r\n")
        if header != "POS\tREF\tALT":
            raise FormatError(f"{path}: header is {header!r}, not POS<TAB>REF<TAB>ALT")
        return sum(1 for line in f if line.strip())


def matrix_entries(path):
    with open(path) as f:
        if not f.readline().startswith("%%MatrixMarket matrix coordinate"):
            raise FormatError(f"{path}: not a coordinate Matrix Market file")
        size = f.readline().split()
        if len(size) != 3 or not all(s.isdigit() for s in size):
            raise FormatError(f"{path}: size line {' '.join(size)!r} is not 'rows cells entries'")
        return int(size[2])


def segment_counts(path):
    """(cells with at least one segment, crossovers over all cells)."""
    last_state = {}
    crossovers = 0
    with open(path) as f:
        for n, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) != 6 or not fields[0].startswith("ithSperm"):
                raise FormatError(f"{path}:{n}: not 'ithSperm<cell> start end score snpCount state'")
            cell, state = fields[0], fields[5]
            if cell in last_state and last_state[cell] != state:
                crossovers += 1
            last_state[cell] = state
    return len(last_state), crossovers


def summary_rows(prefix, chroms):
    for chrom in chroms:
        base = prefix + chrom
        cells, crossovers = segment_counts(base + "_viSegInfo.txt")
        yield [chrom, snp_rows(base + "_snpAnnot.txt"), matrix_entries(base + "_totalCount.mtx"),
               cells, crossovers]


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    out, prefix, chroms = argv[1], argv[2], argv[3:]
    try:
        rows = list(summary_rows(prefix, chroms))
    except (OSError, FormatError) as e:
        sys.stderr.write(f"summarise.py: {e}\n")
        return 1
    with open(out, "w") as f:
        for row in [COLUMNS] + rows:
            f.write("\t".join(map(str, row)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
