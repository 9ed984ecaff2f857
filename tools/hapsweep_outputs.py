"""Readers for hapsweep's per-chromosome output files and the simulator's truth.

Shared by evaluate.py, plot_calls.py and hapsweep_anndata.py.  For a run with output prefix P and a
chromosome C the files are P + C + "_snpAnnot.txt", "_vi.mtx" and
"_viSegInfo.txt" (the two count matrices are not needed here).
"""

import bisect
import csv
import gzip
from collections import defaultdict


class FormatError(Exception):
    pass


def read_barcodes(path):
    """The cells of a barcode list as hapsweep reads it: element k is cell k
    (matrix column k + 1, "ithSperm<k>").

    The list may be plain or gzip/BGZF-compressed text with LF or CR LF line
    ends. Lines starting with "#" are skipped, a repeated barcode keeps its
    first place, and the first empty line ends the list. A barcode is the
    whole line (blanks and tabs included), bytes that are not UTF-8 kept as
    surrogate escapes.
    """
    with open(path, "rb") as raw:
        compressed = raw.read(2) == b"\x1f\x8b"
    barcodes, seen = [], set()
    with (gzip.open(path, "rb") if compressed else open(path, "rb")) as f:
        for line in f:
            if line.endswith(b"\n"):
                line = line[:-1]
            if line.endswith(b"\r"):
                line = line[:-1]
            if not line:
                break
            if line.startswith(b"#"):
                continue
            barcode = line.decode("utf-8", "surrogateescape")
            if barcode not in seen:
                seen.add(barcode)
                barcodes.append(barcode)
    return barcodes


def read_snp_positions(path):
    """POS of every SNP row: element k - 1 belongs to row k."""
    with open(path) as f:
        header = f.readline().rstrip("\n")
        if header != "POS\tREF\tALT":
            raise FormatError(f"{path}: unexpected header {header!r}")
        return [int(line.split("\t", 1)[0]) for line in f if line.strip()]


def read_matrix(path):
    """(rows, cols, entries) of a coordinate Matrix Market file."""
    with open(path) as f:
        banner = f.readline()
        if not banner.startswith("%%MatrixMarket matrix coordinate"):
            raise FormatError(f"{path}: not a coordinate Matrix Market file")
        line = f.readline()
        while line.startswith("%"):
            line = f.readline()
        dims = line.split()
        if len(dims) != 3:
            raise FormatError(f"{path}: size line {line!r} is not filled in")
        nrow, ncol, nent = map(int, dims)
        entries = []
        for line in f:
            fields = line.split()
            if fields:
                entries.append((int(fields[0]), int(fields[1]), int(fields[2])))
    if len(entries) != nent:
        raise FormatError(f"{path}: size line says {nent} entries, file has {len(entries)}")
    return nrow, ncol, entries


def read_segments(path):
    """Per cell index, its segments (start, end, snps, state) sorted by start."""
    cells = defaultdict(list)
    with open(path) as f:
        for n, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) != 6 or not fields[0].startswith("ithSperm"):
                raise FormatError(f"{path}:{n}: not a segment line: {line!r}")
            cell = int(fields[0][len("ithSperm"):])
            cells[cell].append((int(fields[1]), int(fields[2]), int(fields[4]), int(fields[5])))
    for segs in cells.values():
        segs.sort()
    return dict(cells)


def called_crossovers(segments):
    """Intervals (end of one segment, start of the next) where the state changes."""
    return [(a[1], b[0]) for a, b in zip(segments, segments[1:]) if a[3] != b[3]]


class Truth:
    """The simulator's truth table, looked up by barcode and chromosome."""

    def __init__(self, path):
        self.segments = defaultdict(list)      # (barcode, chrom) -> [(start, end, hap)]
        self.chroms = []
        with open(path, newline="") as f:
            for row in csv.DictReader(f, delimiter="\t"):
                key = (row["barcode"], row["chrom"])
                self.segments[key].append((int(row["start"]), int(row["end"]), int(row["haplotype"])))
                if row["chrom"] not in self.chroms:
                    self.chroms.append(row["chrom"])
        self._starts = {}
        for key, segs in self.segments.items():
            segs.sort()
            self._starts[key] = [s for s, _, _ in segs]

    def has(self, barcode, chrom):
        return (barcode, chrom) in self.segments

    def haplotype(self, barcode, chrom, pos):
        key = (barcode, chrom)
        i = bisect.bisect_right(self._starts[key], pos) - 1
        if i < 0 or pos > self.segments[key][i][1]:
            raise FormatError(f"truth has no segment of {barcode} on {chrom} at {pos}")
        return self.segments[key][i][2]

    def crossovers(self, barcode, chrom):
        """First base of every segment that follows a change of haplotype."""
        segs = self.segments.get((barcode, chrom), [])
        return [b[0] for a, b in zip(segs, segs[1:]) if a[2] != b[2]]


def decoded_nodes(prefix, chrom):
    """Per cell index, its decoded nodes [(pos, state)] sorted by position."""
    positions = read_snp_positions(f"{prefix}{chrom}_snpAnnot.txt")
    nrow, _, entries = read_matrix(f"{prefix}{chrom}_vi.mtx")
    if nrow != len(positions):
        raise FormatError(f"{prefix}{chrom}: {nrow} matrix rows but {len(positions)} annotated SNPs")
    nodes = defaultdict(list)
    for row, col, state in entries:
        nodes[col - 1].append((positions[row - 1], state))
    for lst in nodes.values():
        lst.sort()
    return dict(nodes)
