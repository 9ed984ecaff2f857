"""The simulator: determinism, and reads, SNPs and truth that agree."""

import csv
import os
import re
import subprocess
import sys
import tempfile
import unittest
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIMULATE = os.path.join(ROOT, "tools", "simulate.py")

CHROMS = {"c1": 30000, "c2": 20000}
READ_LENGTH = 100
COVERAGE = 2.0
# High artefact rates so that every kind shows up in a small dataset; no
# sequencing errors, so every base of a read can be checked exactly.
ARGS = ["--chroms", "c1:30000,c2:20000", "--cells", "6", "--coverage", str(COVERAGE),
        "--coverage-cv", "0", "--cmPmb", "4000", "--error-rate", "0", "--dup-rate", "0.2",
        "--lowmapq-rate", "0.1", "--indel-rate", "0.1", "--softclip-rate", "0.1",
        "--foreign-rate", "0.1", "--nocb-rate", "0.1", "--fasta", "--quiet"]
OUTPUTS = ["t.bam", "t.bam.bai", "t.vcf.gz", "t.vcf.gz.tbi", "t.bcf", "t.bcf.csi",
           "t.barcodes.tsv", "t.truth.tsv", "t.fa"]


def simulate(out_dir, seed):
    subprocess.run([sys.executable, SIMULATE, "--out-dir", out_dir, "--prefix", "t",
                    "--seed", str(seed)] + ARGS, check=True)


def read_fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:]
                seqs[name] = []
            else:
                seqs[name].append(line)
    return {k: "".join(v) for k, v in seqs.items()}


def aligned_bases(pos, cigar, seq):
    """(1-based reference position, base) of every M base of a read."""
    out, r, q = [], pos, 0
    for length, op in re.findall(r"(\d+)([MIDS])", cigar):
        length = int(length)
        if op == "M":
            out += [(r + k, seq[q + k]) for k in range(length)]
            r, q = r + length, q + length
        elif op in "IS":
            q += length
        else:
            r += length
    return out


class SimulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.a = os.path.join(cls.tmp.name, "a")
        simulate(cls.a, 11)
        cls.ref = read_fasta(os.path.join(cls.a, "t.fa"))
        with open(os.path.join(cls.a, "t.barcodes.tsv")) as f:
            cls.barcodes = f.read().split()
        with open(os.path.join(cls.a, "t.truth.tsv"), newline="") as f:
            cls.truth = list(csv.DictReader(f, delimiter="\t"))
        vcf = subprocess.run(["bcftools", "view", "-H", os.path.join(cls.a, "t.vcf.gz")],
                             check=True, capture_output=True, text=True).stdout
        cls.snps = {}
        for line in vcf.splitlines():
            chrom, pos, _, ref, alt = line.split("\t")[:5]
            cls.snps[(chrom, int(pos))] = (ref, alt)
        sam = subprocess.run(["samtools", "view", os.path.join(cls.a, "t.bam")],
                             check=True, capture_output=True, text=True).stdout
        cls.reads = [line.split("\t") for line in sam.splitlines()]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def true_haplotype(self, barcode, chrom, pos):
        for row in self.truth:
            if row["barcode"] == barcode and row["chrom"] == chrom and \
                    int(row["start"]) <= pos <= int(row["end"]):
                return int(row["haplotype"])
        self.fail(f"no truth segment for {barcode} {chrom}:{pos}")

    def test_same_seed_same_bytes_other_seed_other_reads(self):
        b = os.path.join(self.tmp.name, "b")
        c = os.path.join(self.tmp.name, "c")
        simulate(b, 11)
        simulate(c, 12)
        for name in OUTPUTS:
            with open(os.path.join(self.a, name), "rb") as f1, open(os.path.join(b, name), "rb") as f2:
                self.assertEqual(f1.read(), f2.read(), name)
        for name in ["t.bam", "t.truth.tsv", "t.vcf.gz"]:
            with open(os.path.join(self.a, name), "rb") as f1, open(os.path.join(c, name), "rb") as f2:
                self.assertNotEqual(f1.read(), f2.read(), name)

    def test_headers_declare_the_chromosomes(self):
        header = subprocess.run(["samtools", "view", "-H", os.path.join(self.a, "t.bam")],
                                check=True, capture_output=True, text=True).stdout
        self.assertEqual(re.findall(r"@SQ\tSN:(\S+)\tLN:(\d+)", header),
                         [(k, str(v)) for k, v in CHROMS.items()])
        self.assertIn("SO:coordinate", header)
        vcf = subprocess.run(["bcftools", "view", "-h", os.path.join(self.a, "t.bcf")],
                             check=True, capture_output=True, text=True).stdout
        self.assertEqual(re.findall(r"##contig=<ID=(\w+),length=(\d+)>", vcf),
                         [(k, str(v)) for k, v in CHROMS.items()])
        self.assertEqual({k: len(v) for k, v in self.ref.items()}, CHROMS)

    def test_snps_match_the_reference_and_are_biallelic(self):
        self.assertGreater(len(self.snps), 200)
        for (chrom, pos), (ref, alt) in self.snps.items():
            self.assertEqual(ref, self.ref[chrom][pos - 1])
            self.assertIn(alt, "ACGT")
            self.assertNotEqual(alt, ref)
        bcf = subprocess.run(["bcftools", "view", "-H", os.path.join(self.a, "t.bcf")],
                             check=True, capture_output=True, text=True).stdout
        self.assertEqual(len(bcf.splitlines()), len(self.snps))

    def test_truth_segments_tile_each_chromosome(self):
        by_cell = defaultdict(list)
        for row in self.truth:
            by_cell[(row["cell"], row["barcode"], row["chrom"])].append(row)
        self.assertEqual(len(by_cell), len(self.barcodes) * len(CHROMS))
        crossovers = 0
        for (cell, barcode, chrom), rows in by_cell.items():
            self.assertEqual(self.barcodes[int(cell)], barcode)
            self.assertEqual(int(rows[0]["start"]), 1)
            self.assertEqual(rows[0]["crossover"], ".")
            self.assertEqual(int(rows[-1]["end"]), CHROMS[chrom])
            for prev, row in zip(rows, rows[1:]):
                self.assertEqual(int(row["start"]), int(prev["end"]) + 1)
                self.assertNotEqual(row["haplotype"], prev["haplotype"])
                self.assertEqual(row["crossover"], row["start"])
                crossovers += 1
            for row in rows:
                inside = sum(1 for c, p in self.snps if c == chrom and int(row["start"]) <= p <= int(row["end"]))
                self.assertEqual(int(row["snps"]), inside)
        # 4000 cM/Mb gives 1.2 expected crossovers per cell on c1 and 0.8 on c2.
        self.assertGreater(crossovers, 4)

    def test_reads_carry_the_alleles_of_their_cell(self):
        """Listed, well-mapped reads show their cell's true allele at every
        SNP; all other reads show one of the two alleles; every other
        aligned base is the reference."""
        listed = set(self.barcodes)
        checked_snp_bases = 0
        for r in self.reads:
            qname, chrom, pos, mapq, cigar, seq, qual = r[0], r[2], int(r[3]), int(r[4]), r[5], r[9], r[10]
            cb = [t[5:] for t in r[11:] if t.startswith("CB:Z:")]
            own_allele = bool(cb) and cb[0] in listed and mapq >= 20
            for rpos, base in aligned_bases(pos, cigar, seq):
                snp = self.snps.get((chrom, rpos))
                if snp is None:
                    self.assertEqual(base, self.ref[chrom][rpos - 1], (qname, rpos))
                elif own_allele:
                    expected = snp[self.true_haplotype(cb[0], chrom, rpos) - 1]
                    self.assertEqual(base, expected, (qname, rpos))
                    checked_snp_bases += 1
                else:
                    self.assertIn(base, snp, (qname, rpos))
            self.assertEqual(len(seq), READ_LENGTH)
            self.assertEqual(len(qual), READ_LENGTH)
        self.assertGreater(checked_snp_bases, 1000)

    def test_reads_show_the_artefacts_of_real_libraries(self):
        listed = set(self.barcodes)
        kinds = defaultdict(int)
        molecules = defaultdict(list)
        for r in self.reads:
            flag, mapq, cigar = int(r[1]), int(r[4]), r[5]
            cb = [t[5:] for t in r[11:] if t.startswith("CB:Z:")]
            kinds["dup_flagged"] += bool(flag & 0x400)
            kinds["low_mapq"] += mapq < 20
            for op in "IDS":
                kinds[op] += op in cigar
            kinds["no_cb"] += not cb
            kinds["foreign"] += bool(cb) and cb[0] not in listed
            if cb and cb[0] in listed:
                kinds["listed"] += 1
                molecules[(r[2], r[3], flag & 16, cigar, cb[0], r[9])].append(flag)
        unflagged_copies = sum(1 for flags in molecules.values()
                               if len(flags) > 1 and not any(f & 0x400 for f in flags))
        for kind in ["dup_flagged", "low_mapq", "I", "D", "S", "no_cb", "foreign"]:
            self.assertGreater(kinds[kind], 10, kind)
        # About 10% of the listed molecules have an unmarked copy.
        self.assertGreater(unflagged_copies, 0.05 * kinds["listed"])
        expected = len(self.barcodes) * COVERAGE * sum(CHROMS.values()) / READ_LENGTH
        expected *= 1.2                      # duplicate copies
        self.assertAlmostEqual(kinds["listed"] / expected, 1.0, delta=0.1)


class CellStatusTest(unittest.TestCase):
    """Doublets and nullisomic or disomic chromosomes, read as the status table says."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        subprocess.run([sys.executable, SIMULATE, "--out-dir", d, "--prefix", "s", "--seed", "5",
                        "--chroms", "c1:30000,c2:20000", "--cells", "16", "--coverage", "2", "--coverage-cv", "0",
                        "--cmPmb", "4000", "--error-rate", "0", "--dup-rate", "0", "--lowmapq-rate", "0",
                        "--indel-rate", "0", "--softclip-rate", "0", "--foreign-rate", "0", "--nocb-rate", "0",
                        "--doublet-rate", "0.3", "--nullisomy-rate", "0.2", "--disomy-rate", "0.2", "--quiet"],
                       check=True)
        with open(os.path.join(d, "s.status.tsv"), newline="") as f:
            cls.status = list(csv.DictReader(f, delimiter="\t"))
        with open(os.path.join(d, "s.truth.tsv"), newline="") as f:
            cls.truth = defaultdict(list)
            for row in csv.DictReader(f, delimiter="\t"):
                cls.truth[(row["barcode"], row["chrom"])].append(
                    (int(row["start"]), int(row["end"]), int(row["haplotype"])))
        vcf = subprocess.run(["bcftools", "view", "-H", os.path.join(d, "s.vcf.gz")],
                             check=True, capture_output=True, text=True).stdout
        alt = {(f[0], int(f[1])): f[4] for f in (line.split("\t") for line in vcf.splitlines())}
        sam = subprocess.run(["samtools", "view", os.path.join(d, "s.bam")],
                             check=True, capture_output=True, text=True).stdout
        # Per (barcode, chrom): reads, and reads showing an allele that the
        # cell's own gamete does not carry there.
        cls.reads, cls.foreign_allele = defaultdict(int), defaultdict(int)
        for fields in (line.split("\t") for line in sam.splitlines()):
            key = (fields[11][5:], fields[2])
            cls.reads[key] += 1
            for pos, base in aligned_bases(int(fields[3]), fields[5], fields[9]):
                if (fields[2], pos) in alt:
                    hap = next(h for s, e, h in cls.truth[key] if s <= pos <= e)
                    cls.foreign_allele[key] += (base == alt[(fields[2], pos)]) != (hap == 2)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_status_table_lists_every_cell_and_chromosome(self):
        self.assertEqual(len(self.status), 16 * 2)
        kinds = {(r["copies"], r["doublet"]) for r in self.status}
        self.assertTrue({("0", "0"), ("1", "0"), ("2", "0"), ("1", "1")} <= kinds, kinds)
        doublet = defaultdict(set)
        for r in self.status:
            doublet[r["barcode"]].add(r["doublet"])
        self.assertTrue(all(len(v) == 1 for v in doublet.values()))

    def test_reads_follow_the_copies(self):
        per_copy = []
        for r in self.status:
            key = (r["barcode"], r["chrom"])
            copies = int(r["copies"]) + int(r["doublet"])
            if copies == 0:
                self.assertEqual(self.reads[key], 0, key)
                continue
            length = 30000 if r["chrom"] == "c1" else 20000
            per_copy.append(self.reads[key] / copies / length)
        self.assertLess(max(per_copy) / min(per_copy), 1.3)

    def test_second_copies_carry_their_own_alleles(self):
        # An independent second copy differs from the first somewhere unless
        # both start alike and neither crosses over (about one in ten here).
        mixed = []
        for r in self.status:
            key = (r["barcode"], r["chrom"])
            if r["copies"] == "1" and r["doublet"] == "0":
                self.assertEqual(self.foreign_allele[key], 0, key)
            elif int(r["copies"]) + int(r["doublet"]) == 2 and r["copies"] != "0":
                mixed.append(self.foreign_allele[key] > 0)
        self.assertGreaterEqual(len(mixed), 4)
        self.assertGreaterEqual(sum(mixed), 0.7 * len(mixed), mixed)


if __name__ == "__main__":
    unittest.main()


class NonSnpRecordTest(unittest.TestCase):
    """--non-snp-fraction adds records that are no SNP, each starting with
    the reference base, at positions without a SNP, in position order."""

    def test_fraction_kinds_and_order(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, SIMULATE, "--out-dir", tmp, "--prefix", "t", "--seed", "3",
                            "--chroms", "c1:30000", "--cells", "2", "--coverage", "0.1", "--fasta",
                            "--non-snp-fraction", "0.15", "--quiet"], check=True)
            ref = read_fasta(os.path.join(tmp, "t.fa"))["c1"]
            out = subprocess.run(["bcftools", "view", "-H", os.path.join(tmp, "t.vcf.gz")], check=True,
                                 capture_output=True, text=True).stdout
        records = [line.split("\t") for line in out.splitlines()]
        positions = [int(r[1]) for r in records]
        self.assertEqual(positions, sorted(positions))
        snp = [r for r in records if len(r[3]) == 1 and len(r[4]) == 1]
        other = [r for r in records if not (len(r[3]) == 1 and len(r[4]) == 1)]
        self.assertAlmostEqual(len(other) / len(records), 0.15, delta=0.01)
        self.assertFalse({int(r[1]) for r in snp} & {int(r[1]) for r in other})
        kinds = {("indel" if r[4][0] != "<" and len(r[3]) != len(r[4]) else
                  "symbolic" if r[4][0] == "<" else "mnp") for r in other}
        self.assertEqual(kinds, {"indel", "symbolic", "mnp"})
        for r in other:
            p = int(r[1])
            self.assertEqual(r[3], ref[p - 1:p - 1 + len(r[3])], r)


class GeneticsOptionsTest(unittest.TestCase):
    """Hotspots hold their share of the crossovers, written as truth;
    interference thins close pairs; close doubles add pairs a few kb apart."""

    def crossovers(self, tmp, name, *extra):
        d = os.path.join(tmp, name)
        subprocess.run([sys.executable, SIMULATE, "--out-dir", d, "--prefix", "g", "--seed", "2", "--cells", "400",
                        "--chroms", "c1:2000000", "--coverage", "0.0005", "--snp-spacing", "5000", "--cmPmb", "150",
                        "--quiet", *extra], check=True)
        by_cell = defaultdict(list)
        with open(os.path.join(d, "g.truth.tsv")) as f:
            for row in csv.DictReader(f, delimiter="\t"):
                if row["crossover"] != ".":
                    by_cell[row["cell"]].append(int(row["crossover"]))
        hotspots = os.path.join(d, "g.hotspots.tsv")
        return by_cell, (list(csv.DictReader(open(hotspots), delimiter="\t")) if os.path.exists(hotspots) else None)

    def test_hotspots_interference_and_close_doubles(self):
        with tempfile.TemporaryDirectory() as tmp:
            plain, none = self.crossovers(tmp, "plain")
            hot, spots = self.crossovers(tmp, "hot", "--hotspots-per-mb", "5", "--hotspot-share", "0.8")
            gamma, _ = self.crossovers(tmp, "gamma", "--interference-nu", "8")
            doubles, _ = self.crossovers(tmp, "doubles", "--close-doubles", "0.5", "--close-double-span", "5000")
        self.assertIsNone(none)  # no truth of hotspots without the options
        self.assertEqual(len(spots), 10)
        self.assertAlmostEqual(sum(float(h["share"]) for h in spots), 0.8, places=5)
        inside = sum(any(int(h["start"]) <= x <= int(h["end"]) for h in spots) for v in hot.values() for x in v)
        total = sum(len(v) for v in hot.values())
        self.assertAlmostEqual(inside / total, 0.8, delta=0.05)
        # 3 Morgans over 2 Mb: the same mean with and without interference.
        for cells in (plain, gamma):
            self.assertAlmostEqual(sum(len(v) for v in cells.values()) / 400, 3.0, delta=0.25)

        def close(cells, bp):
            return sum(b - a < bp for v in cells.values() for a, b in zip(sorted(v), sorted(v)[1:]))
        self.assertLess(close(gamma, 200000), close(plain, 200000) / 3)
        self.assertGreater(close(doubles, 6000), 150)
