"""What real single-gamete studies bring and a clean simulation leaves out.

Used by tools/simulate.py. Every condition is off by default and draws from
random streams of its own, so a dataset made without them is the same bytes
as before they existed.

- Wrong VCF sites (--wrong-sites SHARE): that share of the VCF's SNP records
  are not heterozygous in the donor. --wrong-homozygous of them are
  homozygous (half for REF, half for ALT: every read shows one allele); the
  others show both alleles in every cell, at random per read, as a paralogous
  locus does. They lie at positions without a true SNP and are left out of
  the truth's SNP counts; PREFIX.sites_truth.tsv lists every SNP record of
  the VCF with its kind (het, hom_ref, hom_alt, both_alleles).
- ALT mapping loss (--alt-loss RATE): a read showing k ALT alleles is lost
  with probability 1 - (1 - RATE)^k, as reads with a non-reference base map
  less often.
- Heavy-tailed coverage (--coverage-sdlog SD): each cell's coverage is
  lognormal with that sd on the log scale and mean --coverage, in place of
  the gamma of --coverage-cv; --empty-cells SHARE puts that share of the
  cells at --empty-coverage (0.001 by default).
- Ambient reads (--ambient LO[:HI]): each cell's reads at SNPs come, at a
  share drawn evenly from LO..HI per cell, from the molecules of other cells
  of the list, in clumps of 1 + Poisson(--ambient-clump - 1) reads over as
  many consecutive SNPs, all from the one donor cell's gamete.
- Doublets sharing paths (--doublet-shared K): a doublet's second gamete
  carries the first one's very path on K of the chromosomes (chosen per
  doublet), so only the others show two gametes.

With any of the last three, PREFIX.cells_truth.tsv gives per cell its
coverage, its ambient share and the chromosomes its doublet shares.
"""

import numpy as np

STREAM_WRONG_SITES = 200
STREAM_WRONG_READS = 201
STREAM_ALT_LOSS = 202
STREAM_CELL_COVERAGE = 203
STREAM_AMBIENT = 204
STREAM_SHARED_PATHS = 205

KIND_HET, KIND_HOM_REF, KIND_HOM_ALT, KIND_BOTH = range(4)
KIND_NAMES = ("het", "hom_ref", "hom_alt", "both_alleles")


def ambient_range(text):
    lo, _, hi = text.partition(":")
    lo = float(lo)
    hi = float(hi) if hi else lo
    if not 0.0 <= lo <= hi < 1.0:
        raise ValueError(f"expected 0 <= LO <= HI < 1, got {text!r}")
    return (lo, hi)


def add_condition_options(p, rate, non_negative):
    g = p.add_argument_group("real-data conditions (all off by default)")
    g.add_argument("--wrong-sites", type=rate, default=0.0,
                   help="share of the VCF's SNP records that are not heterozygous in the donor")
    g.add_argument("--wrong-homozygous", type=rate, default=0.5,
                   help="share of the wrong sites that are homozygous; the others show both alleles")
    g.add_argument("--alt-loss", type=rate, default=0.0,
                   help="chance that a read is lost for each ALT allele it shows (mapping bias)")
    g.add_argument("--coverage-sdlog", type=non_negative, default=0.0,
                   help="lognormal per-cell coverage with this sd of its log (0: the gamma of --coverage-cv)")
    g.add_argument("--empty-cells", type=rate, default=0.0, help="share of cells at --empty-coverage")
    g.add_argument("--empty-coverage", type=non_negative, default=0.001, help="coverage of the near-empty cells")
    g.add_argument("--ambient", type=ambient_range, default=(0.0, 0.0), metavar="LO[:HI]",
                   help="share of each cell's reads at SNPs that come from other cells, drawn in LO..HI")
    g.add_argument("--ambient-clump", type=float, default=2.5,
                   help="mean reads (consecutive SNPs) per ambient molecule")
    g.add_argument("--doublet-shared", type=int, default=0,
                   help="chromosomes on which a doublet's second gamete has the first one's path")


def condition_settings(a):
    """The settings words of the conditions that are on, for the headers."""
    words = []
    if a.wrong_sites > 0:
        words += [f"wrong_sites={a.wrong_sites}", f"wrong_homozygous={a.wrong_homozygous}"]
    if a.alt_loss > 0:
        words.append(f"alt_loss={a.alt_loss}")
    if a.coverage_sdlog > 0:
        words.append(f"coverage_sdlog={a.coverage_sdlog}")
    if a.empty_cells > 0:
        words += [f"empty_cells={a.empty_cells}", f"empty_coverage={a.empty_coverage}"]
    if a.ambient[1] > 0:
        words += [f"ambient={a.ambient[0]}:{a.ambient[1]}", f"ambient_clump={a.ambient_clump}"]
    if a.doublet_shared > 0:
        words.append(f"doublet_shared={a.doublet_shared}")
    return words


def cells_conditions_on(a):
    return a.coverage_sdlog > 0 or a.empty_cells > 0 or a.ambient[1] > 0 or a.doublet_shared > 0


# ---- wrong VCF sites ----

def add_wrong_sites(a, chrom, acgt, base_code):
    """Gives chrom its wrong sites: wrong_kind_at[p] (a KIND per position, 0
    where none), wrong_alt_at[p], and the sorted arrays wrong_pos, wrong_alt,
    wrong_kind. Nothing is drawn when the option is off."""
    chrom.wrong_kind_at = None
    chrom.wrong_pos = np.zeros(0, np.int64)
    if a.wrong_sites <= 0:
        return
    rng = np.random.default_rng(np.random.SeedSequence([a.seed & 0xFFFFFFFF, a.seed >> 32 & 0xFFFFFFFF,
                                                        STREAM_WRONG_SITES, chrom.index]))
    count = int(round(len(chrom.snp_pos) * a.wrong_sites / (1.0 - a.wrong_sites)))
    taken = np.zeros(chrom.length + 1, bool)
    taken[chrom.snp_pos] = True
    pos = np.unique(rng.integers(1, chrom.length - a.read_length, size=count * 2 + 8))
    pos = pos[~taken[pos]]
    pos = np.sort(rng.permutation(pos)[:count])
    homozygous = rng.random(len(pos)) < a.wrong_homozygous
    kind = np.where(homozygous, np.where(rng.random(len(pos)) < 0.5, KIND_HOM_REF, KIND_HOM_ALT), KIND_BOTH)
    ref = chrom.ref[pos]
    alt = acgt[(base_code[ref] + rng.integers(1, 4, size=len(pos), dtype=np.uint8)) % 4]
    chrom.wrong_pos, chrom.wrong_alt, chrom.wrong_kind = pos.astype(np.int64), alt, kind.astype(np.int8)
    chrom.wrong_kind_at = np.zeros(chrom.length + 1, np.int8)
    chrom.wrong_kind_at[pos] = kind
    chrom.wrong_alt_at = np.zeros(chrom.length + 1, np.uint8)
    chrom.wrong_alt_at[pos] = alt
    chrom.wrong_rng = np.random.default_rng(np.random.SeedSequence(
        [a.seed & 0xFFFFFFFF, a.seed >> 32 & 0xFFFFFFFF, STREAM_WRONG_READS, chrom.index]))


def wrong_site_records(chrom, genotype):
    """VCF record lines of the wrong sites, written like the true ones."""
    return "".join(f"{chrom.name}\t{p}\t.\t{chr(r)}\t{chr(x)}\t60\tPASS\t.\tGT\t{genotype}\n" for p, r, x in zip(
        chrom.wrong_pos.tolist(), chrom.ref[chrom.wrong_pos].tolist(), chrom.wrong_alt.tolist())).encode()


def with_wrong_sites(chrom, text):
    """The chromosome's VCF record text with its wrong sites among the
    records, in position order."""
    if chrom.wrong_kind_at is None:
        return text
    lines = text.decode().splitlines(keepends=True)
    lines += wrong_site_records(chrom, "0|1").decode().splitlines(keepends=True)
    lines.sort(key=lambda line: int(line.split("\t", 2)[1]))
    return "".join(lines).encode()


def sites_truth_rows(chrom):
    """Lines of PREFIX.sites_truth.tsv: every SNP record with its kind."""
    pos = np.concatenate([chrom.snp_pos, chrom.wrong_pos])
    ref = np.concatenate([chrom.snp_ref, chrom.ref[chrom.wrong_pos]])
    alt = np.concatenate([chrom.snp_alt, chrom.wrong_alt])
    kind = np.concatenate([np.zeros(len(chrom.snp_pos), np.int8), chrom.wrong_kind])
    order = np.argsort(pos, kind="stable")
    return "".join(f"{chrom.name}\t{p}\t{chr(r)}\t{chr(x)}\t{KIND_NAMES[k]}\n" for p, r, x, k in zip(
        pos[order].tolist(), ref[order].tolist(), alt[order].tolist(), kind[order].tolist()))


def show_wrong_sites(chrom, seq, refpos, aligned):
    """Writes the alleles of the wrong sites into the reads' bases; gives the
    read index of every ALT allele shown there."""
    if chrom.wrong_kind_at is None:
        return np.zeros(0, np.int64)
    kind = chrom.wrong_kind_at[refpos]
    r, c = np.nonzero((kind >= KIND_HOM_ALT) & aligned)
    if not len(r):
        return r
    k = kind[r, c]
    show = (k == KIND_HOM_ALT) | (chrom.wrong_rng.random(len(r)) < 0.5)
    seq[r[show], c[show]] = chrom.wrong_alt_at[refpos[r[show], c[show]]]
    return r[show]


# ---- ALT mapping loss ----

def alt_loss_rng(a, chrom):
    if a.alt_loss <= 0:
        return None
    return np.random.default_rng(np.random.SeedSequence(
        [a.seed & 0xFFFFFFFF, a.seed >> 32 & 0xFFFFFFFF, STREAM_ALT_LOSS, chrom.index]))


def kept_reads(a, rng, n, alt_rows):
    """Indices of the reads that stay mapped, or None when all do."""
    if rng is None:
        return None
    k = np.bincount(alt_rows, minlength=n) if len(alt_rows) else np.zeros(n, np.int64)
    lost = rng.random(n) < 1.0 - (1.0 - a.alt_loss) ** k
    return np.flatnonzero(~lost)


# ---- per-cell coverage ----

def cell_coverage(a, cell_cov):
    """The coverage of each cell with the coverage conditions applied."""
    if a.coverage_sdlog <= 0 and a.empty_cells <= 0:
        return cell_cov
    rng = np.random.default_rng(np.random.SeedSequence(
        [a.seed & 0xFFFFFFFF, a.seed >> 32 & 0xFFFFFFFF, STREAM_CELL_COVERAGE]))
    if a.coverage_sdlog > 0:
        s = a.coverage_sdlog
        cell_cov = a.coverage * np.exp(rng.normal(-s * s / 2, s, size=len(cell_cov)))
    if a.empty_cells > 0:
        empty = rng.permutation(len(cell_cov))[:int(round(a.empty_cells * len(cell_cov)))]
        cell_cov = cell_cov.copy()
        cell_cov[empty] = a.empty_coverage
    return cell_cov


def ambient_shares(a, ncells):
    if a.ambient[1] <= 0:
        return np.zeros(ncells)
    rng = np.random.default_rng(np.random.SeedSequence(
        [a.seed & 0xFFFFFFFF, a.seed >> 32 & 0xFFFFFFFF, STREAM_AMBIENT]))
    return rng.uniform(a.ambient[0], a.ambient[1], size=ncells)


# ---- ambient reads ----

class AmbientReads:
    """Clumps of reads that a cell's barcode gets from other cells' molecules."""

    def __init__(self, a, chrom, shares, cell_cov):
        self.chrom = chrom
        self.shares = shares
        self.cell_cov = cell_cov
        self.R = a.read_length
        self.clump = max(a.ambient_clump, 1.0)
        self.rng = np.random.default_rng(np.random.SeedSequence(
            [a.seed & 0xFFFFFFFF, a.seed >> 32 & 0xFFFFFFFF, STREAM_AMBIENT, 1 + chrom.index]))

    def sample(self, w0, w1):
        """(source cell, position, donor cell) of the ambient reads whose start
        lies in w0..w1 - 1."""
        snps = self.chrom.snp_pos
        lo, hi = np.searchsorted(snps, [w0 + self.R, w1], side="left")
        empty = np.zeros(0, np.int64)
        if hi <= lo:
            return empty, empty, empty
        rng = self.rng
        # Own reads over a SNP: the cell's depth there; the ambient ones are
        # share / (1 - share) of those, in clumps of `clump` reads.
        mean = self.cell_cov * (hi - lo) * self.shares / (1.0 - self.shares) / self.clump
        clumps = rng.poisson(mean)
        cell = np.repeat(np.arange(len(clumps), dtype=np.int64), clumps)
        m = len(cell)
        if m == 0:
            return empty, empty, empty
        size = 1 + rng.poisson(self.clump - 1.0, size=m)
        first = rng.integers(lo, hi, size=m)
        donor = (cell + rng.integers(1, len(clumps), size=m)) % len(clumps) if len(clumps) > 1 else cell
        reads = np.repeat(np.arange(m), size)
        offset = np.arange(len(reads)) - np.repeat(np.cumsum(size) - size, size)
        snp = np.minimum(first[reads] + offset, hi - 1)
        pos = snps[snp] - rng.integers(0, self.R, size=len(reads))
        pos = np.clip(pos, w0, w1 - 1)
        return cell[reads], pos.astype(np.int64), donor[reads]


# ---- doublets sharing paths ----

def shared_paths(a, doublet, nchroms):
    """(cells, chromosomes) bools: the doublet's second gamete has the first
    one's path there."""
    shared = np.zeros((len(doublet), nchroms), bool)
    if a.doublet_shared <= 0:
        return shared
    rng = np.random.default_rng(np.random.SeedSequence(
        [a.seed & 0xFFFFFFFF, a.seed >> 32 & 0xFFFFFFFF, STREAM_SHARED_PATHS]))
    k = min(a.doublet_shared, nchroms)
    for c in np.flatnonzero(doublet):
        shared[c, rng.permutation(nchroms)[:k]] = True
    return shared


def write_cells_truth(path, listed, chroms, cell_cov, shares, shared):
    with open(path, "w") as f:
        f.write("cell\tbarcode\tcoverage\tambient\tshared_chroms\n")
        for c, bc in enumerate(listed):
            names = ",".join(name for j, (name, _) in enumerate(chroms) if shared[c, j]) or "."
            f.write(f"{c}\t{bc}\t{cell_cov[c]:.6g}\t{shares[c]:.6g}\t{names}\n")
