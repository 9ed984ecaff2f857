#!/usr/bin/python3
"""Simulate a single-gamete sequencing dataset with a known truth.

A donor is heterozygous at a set of SNPs; one parental haplotype carries the
REF allele at every SNP (haplotype 1, decoded state 1) and the other carries
the ALT allele (haplotype 2, decoded state 2).  Every gamete (cell) inherits,
per chromosome, a mosaic of the two: crossovers form a Poisson process with
rate 1e-8 * cmPmb per base, so the chance of a switch between positions a < b
is 1 - exp(-(b - a) * 1e-8 * cmPmb), which is the decoder's own model.

Reads are sampled from each cell's mosaic at low per-cell coverage, with
sequencing errors, and with the artefacts of real libraries: PCR duplicates
(some flagged 0x400, some not), reads of low mapping quality that carry an
allele unrelated to the cell, reads with soft clips and small insertions or
deletions, reads whose barcode is not in the cell list and reads without a CB
tag.

Outputs in --out-dir, named after --prefix:
  PREFIX.bam, PREFIX.bam.bai         coordinate-sorted reads, CB:Z: tags
  PREFIX.vcf.gz, PREFIX.vcf.gz.tbi   the SNPs (donor genotype 0|1)
  PREFIX.bcf, PREFIX.bcf.csi         the same SNPs as BCF
  PREFIX.barcodes.tsv                the cell list, one barcode a line
  PREFIX.truth.tsv                   per cell and chromosome the true segments
  PREFIX.status.tsv                  per cell and chromosome its copies and doublet mark
  PREFIX.fa, PREFIX.fa.fai           the reference (only with --fasta)
  PREFIX.hotspots.tsv                the true hotspots: chrom, start, end, share
                                     of the chromosome's crossovers, cM (only
                                     with the interference and hotspot options)

With --outbred SHARE the donor is outbred: at that share of the SNPs
haplotype 1 carries the ALT allele and haplotype 2 the REF allele, so REF no
longer marks one haplotype; the VCF then gives the donor genotype unphased
(0/1), and two more files hold the truth of the donor's phase:
  PREFIX.phase_truth.tsv             chrom, pos, ref, alt, gt: per SNP the
                                     donor's phased genotype, haplotype 1
                                     first (0|1: haplotype 1 carries REF)
  PREFIX.truth_oriented.vcf.gz, .tbi the SNPs with REF and ALT swapped where
                                     haplotype 1 carries ALT, so that REF is
                                     haplotype 1's allele everywhere
The truth table's haplotype column then names the donor haplotype (1 or 2)
and no longer the REF- or ALT-carrying parent.

Truth table columns (tab-separated, one header line):
  cell       0-based index of the cell in PREFIX.barcodes.tsv
  barcode    the cell barcode
  chrom      chromosome name
  start,end  1-based inclusive bounds of the segment; the segments of a cell
             tile the chromosome from 1 to its length
  haplotype  1 = the REF-carrying parent, 2 = the ALT-carrying parent
  snps       number of SNPs inside the segment
  crossover  "." for the first segment; otherwise the crossover that opens the
             segment, written as the segment's first base (the switch lies
             between crossover - 1 and crossover)

Status table columns (tab-separated, one header line), one line per cell and
chromosome:
  cell, barcode, chrom  as in the truth table
  copies     copies of the chromosome in the cell's own gamete: 0 nullisomic,
             1 haploid, 2 disomic (--nullisomy-rate, --disomy-rate)
  doublet    1 when the barcode carries a second, haploid gamete as well
             (--doublet-rate), else 0
The truth table describes the cell's own gamete (the first copy); the second
copy of a disomic chromosome and the second gamete of a doublet are independent
mosaics of the two haplotypes.  Every copy is read at the cell's coverage, so a
disomic chromosome and a doublet have twice the reads.

The conditions of real studies (wrong VCF sites, ALT mapping loss,
heavy-tailed and near-empty cells, ambient reads, doublets sharing paths)
are options of tools/sim_conditions.py, described there, all off by default;
their truth goes to PREFIX.sites_truth.tsv and PREFIX.cells_truth.tsv.

Reads are generated chromosome by chromosome in windows of positions and
streamed as SAM text into `samtools view -b`, so memory use does not grow with
the number of reads.  The same arguments and seed give byte-identical files.
"""

import argparse
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_conditions as cond  # noqa: E402

ACGT = np.frombuffer(b"ACGT", dtype=np.uint8)
BASE_CODE = np.zeros(256, dtype=np.uint8)
BASE_CODE[ACGT] = np.arange(4, dtype=np.uint8)

MAX_DELETION = 3
MAX_INSERTION = 3
MIN_SOFTCLIP = 3
READS_PER_WINDOW = 40000

# Stream numbers that keep the random draws of each purpose independent, so a
# change in one knob does not reshuffle unrelated parts of the dataset.
STREAM_BARCODES, STREAM_COVERAGE, STREAM_REFERENCE, STREAM_PATHS, STREAM_READS = range(5)
STREAM_STATUS, STREAM_EXTRA_PATHS, STREAM_COPY_CHOICE = range(5, 8)
STREAM_NON_SNP = 100
STREAM_OUTBRED = 101
STREAM_HOTSPOTS, STREAM_RENEWAL = 102, 103


def positive_int(text):
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive integer: {text}")
    return value


def rate(text):
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must lie in [0, 1]: {text}")
    return value


def non_negative(text):
    value = float(text)
    if value < 0.0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def parse_chroms(text):
    chroms = []
    for piece in text.split(","):
        name, sep, length = piece.partition(":")
        if not sep or not name or not length.isdigit():
            raise argparse.ArgumentTypeError(f"expected NAME:LENGTH, got {piece!r}")
        chroms.append((name, int(length)))
    names = [name for name, _ in chroms]
    if len(set(names)) != len(names):
        raise argparse.ArgumentTypeError("chromosome names repeat")
    return chroms


def build_parser():
    p = argparse.ArgumentParser(
        description="Simulate single-gamete reads, SNPs and crossover truth.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    out = p.add_argument_group("output")
    out.add_argument("--out-dir", default="sim", help="directory for all outputs (created)")
    out.add_argument("--prefix", default="sim", help="file name prefix inside --out-dir")
    out.add_argument("--fasta", action="store_true", help="also write the reference FASTA")
    out.add_argument("--threads", type=positive_int, default=2, help="samtools compression threads")
    out.add_argument("--quiet", action="store_true", help="no progress lines on standard error")

    gen = p.add_argument_group("genome and cells")
    gen.add_argument("--seed", type=int, default=1, help="random seed")
    gen.add_argument("--cells", type=positive_int, default=32, help="cells in the barcode list")
    gen.add_argument("--chroms", type=parse_chroms, default="chr1:120000,chr2:80000",
                     help="NAME:LENGTH,... of the chromosomes, in output order")
    gen.add_argument("--snp-spacing", type=float, default=150.0,
                     help="mean distance in bp between neighbouring SNPs (geometric gaps)")
    gen.add_argument("--cmPmb", type=non_negative, default=600.0,
                     help="crossover rate in cM per Mb (600 gives ~0.7 crossovers per 120 kb)")
    gen.add_argument("--outbred", type=rate, default=0.0,
                     help="share of SNPs at which haplotype 1 carries ALT (an outbred donor; 0: an F1 "
                          "hybrid whose haplotype 1 carries REF everywhere)")

    rd = p.add_argument_group("reads")
    rd.add_argument("--coverage", type=non_negative, default=0.6,
                    help="mean read depth of one listed cell")
    rd.add_argument("--coverage-cv", type=non_negative, default=0.3,
                    help="coefficient of variation of coverage between cells (gamma)")
    rd.add_argument("--read-length", type=positive_int, default=100, help="bases per read")
    rd.add_argument("--error-rate", type=rate, default=0.005, help="substitution rate per base")
    rd.add_argument("--base-quality", type=int, default=30, help="Phred quality of every base")
    rd.add_argument("--mapq", type=int, default=60, help="MAPQ of well-mapped reads")
    rd.add_argument("--dup-rate", type=rate, default=0.05,
                    help="fraction of molecules sequenced twice (PCR duplicate)")
    rd.add_argument("--dup-flagged", type=rate, default=0.5,
                    help="fraction of duplicate copies flagged 0x400; the others are unmarked")
    rd.add_argument("--lowmapq-rate", type=rate, default=0.03,
                    help="fraction of reads with MAPQ 0..19 and an allele unrelated to the cell")
    rd.add_argument("--indel-rate", type=rate, default=0.02,
                    help="fraction of reads with a 1-3 bp insertion or deletion")
    rd.add_argument("--softclip-rate", type=rate, default=0.03,
                    help="fraction of reads with a soft clip at one end")
    rd.add_argument("--foreign-rate", type=non_negative, default=0.05,
                    help="reads from barcodes not in the list, per listed-cell read")
    rd.add_argument("--foreign-cells", type=positive_int, default=8,
                    help="number of barcodes not in the list that reads come from")
    rd.add_argument("--nocb-rate", type=non_negative, default=0.02,
                    help="reads without a CB tag, per listed-cell read")
    add_status_options(p)
    add_non_snp_option(p)
    add_genetics_options(p)
    cond.add_condition_options(p, rate, non_negative)
    return p


def add_status_options(p):
    st = p.add_argument_group("doublets and aneuploid chromosomes")
    st.add_argument("--doublet-rate", type=rate, default=0.0,
                    help="fraction of barcodes that carry two gametes")
    st.add_argument("--nullisomy-rate", type=rate, default=0.0,
                    help="per cell and chromosome, the chance that the gamete lacks the chromosome")
    st.add_argument("--disomy-rate", type=rate, default=0.0,
                    help="per cell and chromosome, the chance that the gamete has two copies of it")


def add_non_snp_option(p):
    p.add_argument("--non-snp-fraction", type=rate, default=0.0,
                   help="fraction of VCF records that are no SNP (indels, MNPs, symbolic alleles) at "
                        "positions without a SNP; the reads do not show them and the truth ignores them")


def with_non_snp_records(chrom, a, text):
    """The chromosome's VCF records with --non-snp-fraction of records that
    are no SNP among them, in position order.  Each starts with the
    reference base, so a caller comparing first letters counts every read
    there as REF."""
    if a.non_snp_fraction <= 0:
        return text
    rng = rng_for(a.seed, STREAM_NON_SNP, chrom.index)
    count = int(round(len(chrom.snp_pos) * a.non_snp_fraction / (1.0 - a.non_snp_fraction)))
    free = np.setdiff1d(np.arange(1, chrom.length - 4), chrom.snp_pos)
    positions = np.sort(rng.choice(free, size=min(count, len(free)), replace=False))
    lines = text.decode().splitlines(keepends=True)
    for p in positions.tolist():
        ref = chrom.ref[p:p + 3].tobytes().decode()
        other = ACGT[(BASE_CODE[chrom.ref[p:p + 2]] + 1) % 4].tobytes().decode()
        ref_allele, alt = [(ref[0], ref[0] + other), (ref, ref[0]), (ref[:2], other), (ref[0], "<DEL>")][p % 4]
        lines.append(f"{chrom.name}\t{p}\t.\t{ref_allele}\t{alt}\t60\tPASS\t.\tGT\t0|1\n")
    lines.sort(key=lambda line: int(line.split("\t", 2)[1]))
    return "".join(lines).encode()


def check_args(p, a):
    longest_span = a.read_length + MAX_DELETION
    for name, length in a.chroms:
        if length < longest_span + 2:
            p.error(f"chromosome {name} is shorter than a read ({longest_span + 2} bp needed)")
    if a.read_length < 4 * MIN_SOFTCLIP or a.read_length < 2 * MAX_INSERTION + 4:
        p.error("--read-length is too short for clipped and indel reads")
    if a.snp_spacing < 1.0:
        p.error("--snp-spacing must be at least 1")
    if not 0 <= a.base_quality <= 93:
        p.error("--base-quality must lie in 0..93")
    if not 0 <= a.mapq <= 254:
        p.error("--mapq must lie in 0..254")
    if a.indel_rate + a.softclip_rate > 1.0:
        p.error("--indel-rate plus --softclip-rate exceeds 1")
    if a.nullisomy_rate + a.disomy_rate > 1.0:
        p.error("--nullisomy-rate plus --disomy-rate exceeds 1")


def rng_for(seed, *stream):
    return np.random.default_rng(np.random.SeedSequence([seed & 0xFFFFFFFF, seed >> 32 & 0xFFFFFFFF, *stream]))


def make_barcodes(rng, count, taken):
    """Distinct 16-base barcodes with the usual "-1" suffix, none from taken."""
    out = []
    seen = set(taken)
    while len(out) < count:
        codes = rng.integers(0, 4, size=(count - len(out), 16), dtype=np.uint8)
        for row in ACGT[codes]:
            bc = row.tobytes().decode() + "-1"
            if bc not in seen:
                seen.add(bc)
                out.append(bc)
    return out


class Chromosome:
    """Reference, SNPs and per-cell haplotype paths of one chromosome."""

    def __init__(self, index, name, length, a, ncells):
        self.index = index
        self.name = name
        self.length = length
        rng = rng_for(a.seed, STREAM_REFERENCE, index)
        # ref[p] is the base at 1-based position p; ref[0] is unused.
        self.ref = ACGT[rng.integers(0, 4, size=length + 1, dtype=np.uint8)]
        gaps = rng.geometric(1.0 / a.snp_spacing, size=int(length / a.snp_spacing * 1.2) + 16)
        pos = np.cumsum(gaps)
        while pos[-1] <= length:
            more = rng.geometric(1.0 / a.snp_spacing, size=len(gaps))
            pos = np.concatenate([pos, pos[-1] + np.cumsum(more)])
        self.snp_pos = pos[pos <= length].astype(np.int64)
        self.snp_ref = self.ref[self.snp_pos]
        shift = rng.integers(1, 4, size=len(self.snp_pos), dtype=np.uint8)
        self.snp_alt = ACGT[(BASE_CODE[self.snp_ref] + shift) % 4]
        # alt_at[p] is the ALT base at a SNP position and 0 elsewhere.
        self.alt_at = np.zeros(length + 1, dtype=np.uint8)
        self.alt_at[self.snp_pos] = self.snp_alt
        self.hap1_alt, self.hap1_alt_at = outbred_phase(a, index, self.snp_pos, length)

        prng = rng_for(a.seed, STREAM_PATHS, index)
        self.start_hap = prng.integers(1, 3, size=ncells).astype(np.int8)
        expected = length * 1e-8 * a.cmPmb
        self.crossovers = []
        self.hotspots = None
        if genetics_enabled(a):
            self.hotspots = draw_hotspots(a, index, length)
            self.crossovers = genetic_crossovers(a, index, length, ncells, self.hotspots)
        for _ in range(ncells if self.hotspots is None else 0):
            k = prng.poisson(expected)
            # A crossover at x switches the haplotype from base x on.
            xo = np.unique(prng.integers(2, length + 1, size=k)) if k else np.zeros(0, np.int64)
            self.crossovers.append(xo.astype(np.int64))
        # Keys cell * stride + x, sorted, answer "how many crossovers of cell
        # c lie at or before p" with one searchsorted over all cells.
        self.stride = length + 2
        counts = np.array([len(x) for x in self.crossovers], dtype=np.int64)
        self.xo_first = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
        self.xo_keys = np.concatenate(
            [c * self.stride + x for c, x in enumerate(self.crossovers)] + [np.zeros(0, np.int64)])

    def add_paths(self, rng, count, expected):
        """Appends `count` independent mosaics (extra gametes or chromosome
        copies); they get the path indices after the cells'."""
        if count == 0:
            return
        self.start_hap = np.concatenate([self.start_hap, rng.integers(1, 3, size=count).astype(np.int8)])
        for _ in range(count):
            k = rng.poisson(expected)
            xo = np.unique(rng.integers(2, self.length + 1, size=k)) if k else np.zeros(0, np.int64)
            self.crossovers.append(xo.astype(np.int64))
        counts = np.array([len(x) for x in self.crossovers], dtype=np.int64)
        self.xo_first = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
        self.xo_keys = np.concatenate(
            [c * self.stride + x for c, x in enumerate(self.crossovers)] + [np.zeros(0, np.int64)])

    def haplotype(self, cells, positions):
        """True haplotype (1 or 2) of each (path, position) pair; the path of
        a cell's own gamete is the cell index."""
        before = np.searchsorted(self.xo_keys, cells * self.stride + positions, side="right")
        odd = (before - self.xo_first[cells]) & 1
        start = self.start_hap[cells]
        return np.where(odd == 1, 3 - start, start).astype(np.int8)

    def segments(self, cell):
        xo = self.crossovers[cell]
        starts = np.concatenate([[1], xo])
        ends = np.concatenate([xo - 1, [self.length]])
        haps = np.full(len(starts), self.start_hap[cell], dtype=np.int8)
        haps[1::2] = 3 - haps[1::2]
        lo = np.searchsorted(self.snp_pos, starts, side="left")
        hi = np.searchsorted(self.snp_pos, ends, side="right")
        return starts, ends, haps, hi - lo


def draw_status(a, ncells):
    """Per cell, whether it is a doublet, and per cell and chromosome the
    copies of its own gamete (0, 1 or 2), from a stream of their own."""
    rng = rng_for(a.seed, STREAM_STATUS)
    doublet = rng.random(ncells) < a.doublet_rate
    u = rng.random((ncells, len(a.chroms)))
    copies = np.ones((ncells, len(a.chroms)), dtype=np.int64)
    copies[u < a.nullisomy_rate] = 0
    copies[(u >= a.nullisomy_rate) & (u < a.nullisomy_rate + a.disomy_rate)] = 2
    return doublet, copies


def gamete_paths(a, chrom, doublet, copies, shared=None):
    """The path of every copy of the chromosome that each cell carries: a
    (cells, 3) table whose row c lists the copies of cell c first (-1 pads),
    and the number of copies per cell. A cell's own gamete is path c; second
    copies and doublets' second gametes get new paths on chrom, except a
    doublet's second gamete where `shared` marks it: it has the cell's path."""
    ncells = len(doublet)
    table = np.full((ncells, 3), -1, dtype=np.int64)
    ncopies = copies + doublet.astype(np.int64)
    extra = int((copies == 2).sum() + doublet.sum())
    chrom.add_paths(rng_for(a.seed, STREAM_EXTRA_PATHS, chrom.index), extra,
                    chrom.length * 1e-8 * a.cmPmb)
    next_path = ncells
    for c in range(ncells):
        k = 0
        if copies[c] >= 1:
            table[c, k] = c
            k += 1
        for _ in range(int(copies[c] == 2) + int(doublet[c])):
            table[c, k] = next_path
            next_path += 1
            k += 1
        if shared is not None and doublet[c] and shared[c]:
            table[c, k - 1] = c
    return table, ncopies


def write_status(path, listed, chroms, doublet, copies):
    with open(path, "w") as f:
        f.write("cell\tbarcode\tchrom\tcopies\tdoublet\n")
        for cell, bc in enumerate(listed):
            for j, (name, _) in enumerate(chroms):
                f.write(f"{cell}\t{bc}\t{name}\t{copies[cell, j]}\t{int(doublet[cell])}\n")


class ReadSampler:
    """Turns windows of read start positions into SAM text."""

    def __init__(self, a, chrom, cell_cov, tags, nforeign, paths=None, ambient=None):
        self.a = a
        self.ambient = ambient            # cond.AmbientReads or None
        self.alt_loss = cond.alt_loss_rng(a, chrom)
        self.chrom = chrom
        self.cell_cov = cell_cov
        # paths: (table, copies) of gamete_paths, or None when every cell
        # carries exactly its own gamete's one copy.
        self.paths = paths
        self.copy_rng = rng_for(a.seed, STREAM_COPY_CHOICE, chrom.index)
        if paths is not None:
            self.cell_cov = cell_cov * paths[1]
        self.tags = tags                     # CB tag text by read source
        self.nlisted = len(cell_cov)
        self.nforeign = nforeign
        self.nocb_source = self.nlisted + nforeign
        self.rng = rng_for(a.seed, STREAM_READS, chrom.index)
        R = a.read_length
        self.R = R
        self.qual = bytes([33 + a.base_quality]) * R
        self.plain_cigar = b"%dM" % R
        self.cols = np.arange(R, dtype=np.int64)
        self.name = chrom.name.encode()
        self.qname_prefix = b"%s." % self.name
        self.serial = 0
        self.last_pos = chrom.length - R - MAX_DELETION + 1
        listed_rate = float(cell_cov.sum()) / R
        total_rate = listed_rate * (1.0 + a.foreign_rate + a.nocb_rate)
        self.window = max(1000, int(READS_PER_WINDOW / max(total_rate, 1e-9)))
        self.count = 0

    def copy_paths(self, source):
        """The path each molecule is read from: one of its cell's copies,
        chosen evenly; reads of other sources get path 0 (their allele is
        random anyway)."""
        cells = np.minimum(source, self.nlisted - 1)
        if self.paths is None:
            return np.where(source < self.nlisted, cells, 0)
        table, ncopies = self.paths
        pick = np.floor(self.copy_rng.random(len(source)) * np.maximum(ncopies[cells], 1)).astype(np.int64)
        return np.where(source < self.nlisted, np.maximum(table[cells, pick], 0), 0)

    def windows(self):
        w0 = 1
        while w0 <= self.last_pos:
            w1 = min(w0 + self.window, self.last_pos + 1)
            yield self.sample(w0, w1)
            w0 = w1

    def sample(self, w0, w1):
        a, rng, R = self.a, self.rng, self.R
        width = w1 - w0
        per_cell = rng.poisson(self.cell_cov * (width / R))
        listed_expect = float(self.cell_cov.sum()) * width / R
        nforeign = rng.poisson(listed_expect * a.foreign_rate)
        nnocb = rng.poisson(listed_expect * a.nocb_rate)
        source = np.concatenate([
            np.repeat(np.arange(self.nlisted, dtype=np.int64), per_cell),
            rng.integers(self.nlisted, self.nlisted + self.nforeign, size=nforeign),
            np.full(nnocb, self.nocb_source, dtype=np.int64)])
        n = len(source)
        pos = rng.integers(w0, w1, size=n)
        donor = None
        if self.ambient is not None:
            amb_source, amb_pos, amb_donor = self.ambient.sample(w0, w1)
            donor = np.concatenate([source, amb_donor])
            source = np.concatenate([source, amb_source])
            pos = np.concatenate([pos, amb_pos])
            n = len(source)
        order = np.argsort(pos, kind="stable")
        pos, source = pos[order], source[order]

        # Per molecule: strand, mapping quality, artefact kind and its shape.
        path = self.copy_paths(source if donor is None else donor[order])
        reverse = rng.random(n) < 0.5
        lowmapq = rng.random(n) < a.lowmapq_rate
        mapq = np.where(lowmapq, rng.integers(0, 20, size=n), a.mapq)
        # Reads of other cells, without a barcode, or mismapped from a
        # paralogous locus carry a parental allele unrelated to the cell.
        random_hap = lowmapq | (source >= self.nlisted)
        read_hap = rng.integers(1, 3, size=n).astype(np.int8)
        u = rng.random(n)
        half = a.indel_rate / 2
        kind = np.zeros(n, np.int8)          # 0 plain, 1 ins, 2 del, 3 left clip, 4 right clip
        kind[u < half] = 1
        kind[(u >= half) & (u < a.indel_rate)] = 2
        clip = (u >= a.indel_rate) & (u < a.indel_rate + a.softclip_rate)
        kind[clip] = np.where(rng.random(int(clip.sum())) < 0.5, 3, 4)
        shape_len = np.where(kind <= 2, rng.integers(1, MAX_INSERTION + 1, size=n),
                             rng.integers(MIN_SOFTCLIP, R // 4 + 1, size=n))
        shape_at = rng.integers(10, R - 10, size=n)

        # PCR duplicates: the molecule is copied with its alleles; only the
        # sequencing errors differ.  Some copies are flagged, some are not.
        dup = rng.random(n) < a.dup_rate
        copies = 1 + dup.astype(np.int64)
        first = np.concatenate([[0], np.cumsum(copies)[:-1]])
        expand = np.repeat(np.arange(n), copies)
        is_copy = np.ones(len(expand), bool)
        is_copy[first] = False
        n = len(expand)
        pos, source, reverse, mapq = pos[expand], source[expand], reverse[expand], mapq[expand]
        random_hap, read_hap, path = random_hap[expand], read_hap[expand], path[expand]
        kind, shape_len, shape_at = kind[expand], shape_len[expand], shape_at[expand]
        flagged = is_copy & (rng.random(n) < a.dup_flagged)
        flag = np.where(reverse, 16, 0) | np.where(flagged, 0x400, 0)

        # Column j of a read shows reference offset off[j] from POS, or a base
        # that aligns nowhere (soft clip, insertion) when off[j] < 0.
        off = np.broadcast_to(self.cols, (n, R)).copy()
        cigars = [self.plain_cigar] * n
        for i in np.flatnonzero(kind):
            k, L, at = int(kind[i]), int(shape_len[i]), int(shape_at[i])
            row = off[i]
            if k == 1:
                row[at:at + L] = -1
                row[at + L:] -= L
                cigars[i] = b"%dM%dI%dM" % (at, L, R - at - L)
            elif k == 2:
                row[at:] += L
                cigars[i] = b"%dM%dD%dM" % (at, L, R - at)
            elif k == 3:
                row[:L] = -1
                row[L:] -= L
                cigars[i] = b"%dS%dM" % (L, R - L)
            else:
                row[R - L:] = -1
                cigars[i] = b"%dM%dS" % (R - L, L)
        aligned = off >= 0
        refpos = pos[:, None] + np.where(aligned, off, 0)
        seq = self.chrom.ref[refpos]
        unaligned = ~aligned
        seq[unaligned] = ACGT[rng.integers(0, 4, size=int(unaligned.sum()), dtype=np.uint8)]

        alt = self.chrom.alt_at[refpos]
        r, c = np.nonzero((alt != 0) & aligned)
        if len(r):
            hap = self.chrom.haplotype(path[r], refpos[r, c])
            hap = np.where(random_hap[r], read_hap[r], hap)
            show_alt = (hap == 2) != self.chrom.hap1_alt_at[refpos[r, c]]
            seq[r[show_alt], c[show_alt]] = alt[r[show_alt], c[show_alt]]
            r = r[show_alt]
        alt_rows = np.concatenate([r, cond.show_wrong_sites(self.chrom, seq, refpos, aligned)])

        nerr = rng.binomial(n * R, a.error_rate) if n else 0
        if nerr:
            flat = seq.reshape(-1)
            at = rng.integers(0, n * R, size=nerr)
            flat[at] = ACGT[(BASE_CODE[flat[at]] + rng.integers(1, 4, size=nerr, dtype=np.uint8)) % 4]

        kept = cond.kept_reads(a, self.alt_loss, n, alt_rows.astype(np.int64))
        data = seq.tobytes()
        tags = self.tags
        qual = self.qual
        name = self.name
        prefix = self.qname_prefix
        serial = self.serial
        lines = []
        append = lines.append
        rows = range(n) if kept is None else kept.tolist()
        flag, pos, mapq, source = flag.tolist(), pos.tolist(), mapq.tolist(), source.tolist()
        for j, i in enumerate(rows):
            append(b"%s%d\t%d\t%s\t%d\t%d\t%s\t*\t0\t0\t%s\t%s%s\n" % (
                prefix, serial + j, flag[i], name, pos[i], mapq[i], cigars[i], data[i * R:(i + 1) * R], qual,
                tags[source[i]]))
        self.serial += len(rows)
        self.count += len(rows)
        return b"".join(lines)


# Crossover interference, hotspots and close double crossovers. Off by
# default; then the cells' crossovers are drawn as before, from the same
# stream, and every output keeps its bytes. On, crossovers are a renewal
# process along the genetic map: gamma spacings of shape
# --interference-nu (1: Poisson, no interference) with mean one Morgan, the
# process stationary so that both chromosome ends look alike; the map puts
# --hotspot-share of each chromosome's length in Morgans into narrow
# hotspots of exponential heats and the rest evenly over the chromosome.


def add_genetics_options(p):
    g = p.add_argument_group("interference and hotspots (all off by default)")
    g.add_argument("--interference-nu", type=non_negative, default=0.0,
                   help="shape of the gamma renewal of crossover spacing along the genetic map "
                        "(1: no interference, 4: human-like; 0: off, plain Poisson as before)")
    g.add_argument("--hotspots-per-mb", type=non_negative, default=0.0,
                   help="hotspots per Mb of each chromosome")
    g.add_argument("--hotspot-width", type=positive_int, default=2000, help="width of one hotspot in bp")
    g.add_argument("--hotspot-share", type=rate, default=0.8,
                   help="share of the crossovers that fall in hotspots")
    g.add_argument("--close-doubles", type=rate, default=0.0,
                   help="per cell and chromosome, the chance of an extra pair of crossovers close together")
    g.add_argument("--close-double-span", type=positive_int, default=50000,
                   help="largest distance in bp between the two crossovers of a close pair")


def genetics_enabled(a):
    return a.interference_nu > 0 or a.hotspots_per_mb > 0 or a.close_doubles > 0


def draw_hotspots(a, index, length):
    """Hotspots of one chromosome as (starts, ends, shares of its cM): starts
    drawn evenly, at least one width apart, heats exponential; empty without
    hotspots."""
    rng = rng_for(a.seed, STREAM_HOTSPOTS, index)
    width = a.hotspot_width
    count = int(round(a.hotspots_per_mb * length / 1e6))
    starts = []
    while count and len(starts) < count:
        s = int(rng.integers(width, max(width + 1, length - 2 * width)))
        if all(abs(s - t) > 2 * width for t in starts):
            starts.append(s)
    starts = np.sort(np.array(starts, dtype=np.int64))
    heat = rng.exponential(1.0, size=len(starts))
    shares = heat / heat.sum() * a.hotspot_share if len(starts) else heat
    return starts, starts + width - 1, shares


def physical_positions(u, length, hotspots):
    """Positions 1..length at shares u (0..1) of the chromosome's genetic
    length: the inverse of the map's cumulative share."""
    starts, ends, shares = hotspots
    background = 1.0 - shares.sum()
    edges = np.concatenate([[0.5], np.ravel(np.column_stack([starts - 0.5, ends + 0.5])), [length + 0.5]])
    density = np.full(len(edges) - 1, background / length)
    density[1::2] += shares / (ends - starts + 1)
    cumulative = np.concatenate([[0.0], np.cumsum(density * np.diff(edges))])
    cumulative /= cumulative[-1]
    return np.interp(u, cumulative, edges)


def renewal_points(rng, morgans, nu):
    """Points of a stationary renewal process on [0, morgans) with gamma
    spacings of shape nu and mean 1; nu 0 or 1 gives the Poisson process."""
    if nu in (0.0, 1.0):
        return np.sort(rng.random(rng.poisson(morgans)) * morgans)
    # The spacing that holds the origin is length-biased, gamma(nu + 1).
    x = rng.gamma(nu + 1.0, 1.0 / nu) * rng.random()
    points = []
    while x < morgans:
        points.append(x)
        x += rng.gamma(nu, 1.0 / nu)
    return np.array(points)


def genetic_crossovers(a, index, length, ncells, hotspots):
    """Every cell's crossovers on one chromosome, as sorted unique positions
    (a crossover at x switches the haplotype from base x on)."""
    rng = rng_for(a.seed, STREAM_RENEWAL, index)
    morgans = length * 1e-8 * a.cmPmb
    out = []
    for _ in range(ncells):
        u = renewal_points(rng, morgans, a.interference_nu) / morgans if morgans > 0 else np.zeros(0)
        xo = np.rint(physical_positions(u, length, hotspots)).astype(np.int64)
        if rng.random() < a.close_doubles:
            first = int(rng.integers(2, length + 1))
            second = first + int(rng.integers(1000, max(1001, a.close_double_span + 1)))
            if second <= length:
                xo = np.concatenate([xo, [first, second]])
        out.append(np.unique(np.clip(xo, 2, length)).astype(np.int64))
    return out


def write_hotspot_truth(path, chroms):
    """PREFIX.hotspots.tsv: chrom, start, end (1-based, inclusive), share of
    the chromosome's crossovers, and cM."""
    with open(path, "w") as f:
        f.write("chrom\tstart\tend\tshare\tcM\n")
        for name, length, (starts, ends, shares), cmPmb in chroms:
            for s, e, w in zip(starts.tolist(), ends.tolist(), shares.tolist()):
                f.write(f"{name}\t{s}\t{e}\t{w:.6g}\t{w * length * 1e-6 * cmPmb:.6g}\n")


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def sam_header(a, chroms):
    lines = ["@HD\tVN:1.6\tSO:coordinate"]
    lines += [f"@SQ\tSN:{name}\tLN:{length}" for name, length in chroms]
    lines.append("@CO\tsimulated single-gamete reads; hapsweep tools/simulate.py")
    lines.append("@CO\t" + settings_text(a))
    return ("\n".join(lines) + "\n").encode()


def settings_text(a):
    keys = ["seed", "cells", "snp_spacing", "cmPmb", "coverage", "coverage_cv", "read_length",
            "error_rate", "base_quality", "mapq", "dup_rate", "dup_flagged", "lowmapq_rate",
            "indel_rate", "softclip_rate", "foreign_rate", "foreign_cells", "nocb_rate"]
    if a.outbred > 0.0:
        keys.append("outbred")
    if genetics_enabled(a):
        keys += ["interference_nu", "hotspots_per_mb", "hotspot_width", "hotspot_share", "close_doubles",
                 "close_double_span"]
    return " ".join([f"{k}={getattr(a, k)}" for k in keys] + cond.condition_settings(a))


def vcf_header(a, chroms):
    lines = ["##fileformat=VCFv4.2", "##source=hapsweep-simulate " + settings_text(a)]
    lines += [f"##contig=<ID={name},length={length}>" for name, length in chroms]
    lines.append('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">')
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tdonor")
    return ("\n".join(lines) + "\n").encode()


def outbred_phase(a, index, snp_pos, length):
    """Which SNPs have ALT on haplotype 1 (a bool per SNP, and per position).

    Drawn from a stream of its own and only for an outbred donor, so an F1
    dataset stays the same bytes with or without this option."""
    if a.outbred <= 0.0:
        return np.zeros(len(snp_pos), bool), np.zeros(length + 1, bool)
    swapped = rng_for(a.seed, STREAM_OUTBRED, index).random(len(snp_pos)) < a.outbred
    at = np.zeros(length + 1, bool)
    at[snp_pos[swapped]] = True
    return swapped, at


def unphased_genotypes(records):
    """VCF record lines with the donor's 0|1 written unphased, 0/1."""
    return records.replace(b"\tGT\t0|1\n", b"\tGT\t0/1\n")


def phase_truth_rows(chrom):
    """Lines of PREFIX.phase_truth.tsv for one chromosome."""
    return "".join(f"{chrom.name}\t{p}\t{r}\t{x}\t{'1|0' if s else '0|1'}\n" for p, r, x, s in zip(
        chrom.snp_pos.tolist(), chrom.snp_ref.tobytes().decode(), chrom.snp_alt.tobytes().decode(),
        chrom.hap1_alt.tolist()))


def truth_oriented_records(chrom):
    """The SNPs with haplotype 1's allele as REF: a VCF that an F1 donor would have."""
    hap1 = np.where(chrom.hap1_alt, chrom.snp_alt, chrom.snp_ref).tobytes().decode()
    hap2 = np.where(chrom.hap1_alt, chrom.snp_ref, chrom.snp_alt).tobytes().decode()
    return "".join(f"{chrom.name}\t{p}\t.\t{r}\t{x}\t60\tPASS\t.\tGT\t0|1\n" for p, r, x in zip(
        chrom.snp_pos.tolist(), hap1, hap2)).encode()


def vcf_records(chrom):
    name = chrom.name
    return "".join(f"{name}\t{p}\t.\t{r}\t{x}\t60\tPASS\t.\tGT\t0|1\n" for p, r, x in zip(
        chrom.snp_pos.tolist(), chrom.snp_ref.tobytes().decode(), chrom.snp_alt.tobytes().decode())).encode()


def main(argv=None):
    p = build_parser()
    a = p.parse_args(argv)
    check_args(p, a)
    t0 = time.time()
    say = (lambda *_: None) if a.quiet else (lambda msg: print(f"[{time.time() - t0:7.1f}s] {msg}", file=sys.stderr))

    os.makedirs(a.out_dir, exist_ok=True)
    base = os.path.join(a.out_dir, a.prefix)
    bam, vcf, bcf = base + ".bam", base + ".vcf.gz", base + ".bcf"

    brng = rng_for(a.seed, STREAM_BARCODES)
    listed = sorted(make_barcodes(brng, a.cells, ()))
    foreign = make_barcodes(brng, a.foreign_cells, listed)
    tags = [b"\tCB:Z:" + bc.encode() for bc in listed + foreign] + [b""]
    crng = rng_for(a.seed, STREAM_COVERAGE)
    if a.coverage_cv > 0:
        shape = 1.0 / a.coverage_cv ** 2
        cell_cov = a.coverage * crng.gamma(shape, 1.0 / shape, size=a.cells)
    else:
        cell_cov = np.full(a.cells, a.coverage)
    cell_cov = cond.cell_coverage(a, cell_cov)

    with open(base + ".barcodes.tsv", "w") as f:
        f.write("".join(bc + "\n" for bc in listed))
    doublet, copies = draw_status(a, a.cells)
    write_status(base + ".status.tsv", listed, a.chroms, doublet, copies)
    plain = not doublet.any() and (copies == 1).all()
    shared = cond.shared_paths(a, doublet, len(a.chroms))
    ambient_shares = cond.ambient_shares(a, a.cells)
    if cond.cells_conditions_on(a):
        cond.write_cells_truth(base + ".cells_truth.tsv", listed, a.chroms, cell_cov, ambient_shares, shared)
    sites_truth = open(base + ".sites_truth.tsv", "w") if a.wrong_sites > 0 else None
    if sites_truth:
        sites_truth.write("chrom\tpos\tref\talt\tkind\n")

    sam = subprocess.Popen(["samtools", "view", "-b", "--no-PG", "-@", str(a.threads), "-o", bam, "-"],
                           stdin=subprocess.PIPE)
    vcf_out = open(vcf, "wb")
    bgz = subprocess.Popen(["bgzip", "-c"], stdin=subprocess.PIPE, stdout=vcf_out)
    truth = open(base + ".truth.tsv", "w")
    writer = ThreadPoolExecutor(max_workers=1)
    fasta = open(base + ".fa", "w") if a.fasta else None
    outbred = a.outbred > 0.0
    if outbred:
        phase_truth = open(base + ".phase_truth.tsv", "w")
        phase_truth.write("chrom\tpos\tref\talt\tgt\n")
        oriented_out = open(base + ".truth_oriented.vcf.gz", "wb")
        oriented = subprocess.Popen(["bgzip", "-c"], stdin=subprocess.PIPE, stdout=oriented_out)
        oriented.stdin.write(vcf_header(a, a.chroms))
    try:
        sam.stdin.write(sam_header(a, a.chroms))
        bgz.stdin.write(vcf_header(a, a.chroms))
        truth.write("cell\tbarcode\tchrom\tstart\tend\thaplotype\tsnps\tcrossover\n")
        total_reads = 0
        pending = None
        hotspot_truth = []
        for index, (name, length) in enumerate(a.chroms):
            chrom = Chromosome(index, name, length, a, a.cells)
            if chrom.hotspots is not None:
                hotspot_truth.append((name, length, chrom.hotspots, a.cmPmb))
            cond.add_wrong_sites(a, chrom, ACGT, BASE_CODE)
            if sites_truth:
                sites_truth.write(cond.sites_truth_rows(chrom))
            records = with_non_snp_records(chrom, a, cond.with_wrong_sites(chrom, vcf_records(chrom)))
            bgz.stdin.write(unphased_genotypes(records) if outbred else records)
            if outbred:
                phase_truth.write(phase_truth_rows(chrom))
                oriented.stdin.write(truth_oriented_records(chrom))
            for cell, bc in enumerate(listed):
                starts, ends, haps, nsnp = chrom.segments(cell)
                for j, (s, e, h, k) in enumerate(zip(starts.tolist(), ends.tolist(), haps.tolist(), nsnp.tolist())):
                    truth.write(f"{cell}\t{bc}\t{name}\t{s}\t{e}\t{h}\t{k}\t{s if j else '.'}\n")
            if fasta:
                seq = chrom.ref[1:].tobytes().decode()
                fasta.write(f">{name}\n")
                fasta.write("".join(seq[i:i + 60] + "\n" for i in range(0, len(seq), 60)))
            paths = None if plain else gamete_paths(a, chrom, doublet, copies[:, index], shared[:, index])
            ambient = cond.AmbientReads(a, chrom, ambient_shares, cell_cov) if a.ambient[1] > 0 else None
            sampler = ReadSampler(a, chrom, cell_cov, tags, len(foreign), paths, ambient)
            # samtools parses one window while the next one is generated;
            # at most two windows are held at a time.
            for chunk in sampler.windows():
                if pending is not None:
                    pending.result()
                pending = writer.submit(sam.stdin.write, chunk)
            total_reads += sampler.count
            if pending is not None:
                pending.result()
                pending = None
            say(f"{name}: {len(chrom.snp_pos)} SNPs, "
                f"{sum(len(x) for x in chrom.crossovers)} crossovers, {sampler.count} reads")
    finally:
        writer.shutdown(wait=True)
        sam.stdin.close()
        bgz.stdin.close()
        truth.close()
        if sites_truth:
            sites_truth.close()
        if fasta:
            fasta.close()
        if outbred:
            phase_truth.close()
            oriented.stdin.close()
            if oriented.wait() != 0:
                sys.exit("simulate: bgzip failed")
            oriented_out.close()
        if sam.wait() != 0 or bgz.wait() != 0:
            sys.exit("simulate: samtools or bgzip failed")
        vcf_out.close()
    if genetics_enabled(a):
        write_hotspot_truth(base + ".hotspots.tsv", hotspot_truth)
    say(f"wrote {total_reads} reads; indexing")
    run(["samtools", "index", "-@", str(a.threads), bam])
    run(["tabix", "-f", "-p", "vcf", vcf])
    if outbred:
        run(["tabix", "-f", "-p", "vcf", base + ".truth_oriented.vcf.gz"])
    run(["bcftools", "view", "--no-version", "-Ob", "-o", bcf, vcf])
    run(["bcftools", "index", "-f", "-c", bcf])
    if fasta:
        run(["samtools", "faidx", base + ".fa"])
    say("done")


if __name__ == "__main__":
    main()
