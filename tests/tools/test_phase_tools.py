"""The simulator's outbred donor and the scorer of a phased VCF."""

import csv
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import evaluate_phase  # noqa: E402
from hapsweep_outputs import Truth  # noqa: E402
from test_simulate import aligned_bases  # noqa: E402


def query(path, fmt):
    return subprocess.run(["bcftools", "query", "-f", fmt, path], check=True, capture_output=True,
                          text=True).stdout.splitlines()


class OutbredDonorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "simulate.py"), "--out-dir", cls.tmp.name,
                        "--prefix", "t", "--seed", "4", "--chroms", "c1:30000,c2:20000", "--cells", "5",
                        "--coverage", "2", "--coverage-cv", "0", "--error-rate", "0", "--lowmapq-rate", "0",
                        "--foreign-rate", "0", "--nocb-rate", "0", "--outbred", "0.4", "--quiet"], check=True)
        cls.base = os.path.join(cls.tmp.name, "t")
        with open(cls.base + ".phase_truth.tsv", newline="") as f:
            cls.phase = {(r["chrom"], int(r["pos"])): r for r in csv.DictReader(f, delimiter="\t")}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_vcf_is_unphased_and_the_truth_covers_every_snp(self):
        records = query(self.base + ".vcf.gz", "%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n")
        self.assertEqual(len(records), len(self.phase))
        self.assertEqual({r.split("\t")[4] for r in records}, {"0/1"})
        for r in records:
            chrom, pos, ref, alt, _ = r.split("\t")
            row = self.phase[(chrom, int(pos))]
            self.assertEqual((row["ref"], row["alt"]), (ref, alt))
        swapped = sum(1 for r in self.phase.values() if r["gt"] == "1|0") / len(self.phase)
        self.assertGreater(swapped, 0.3)
        self.assertLess(swapped, 0.5)

    def test_the_truth_oriented_vcf_has_haplotype_1_as_ref(self):
        for r in query(self.base + ".truth_oriented.vcf.gz", "%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n"):
            chrom, pos, ref, alt, gt = r.split("\t")
            row = self.phase[(chrom, int(pos))]
            want = (row["alt"], row["ref"]) if row["gt"] == "1|0" else (row["ref"], row["alt"])
            self.assertEqual((ref, alt, gt), want + ("0|1",), r)

    def test_reads_show_the_allele_of_the_cells_haplotype(self):
        truth = Truth(self.base + ".truth.tsv")
        sam = subprocess.run(["samtools", "view", "-F", "0x400", self.base + ".bam"], check=True,
                             capture_output=True, text=True).stdout
        checked = 0
        for line in sam.splitlines():
            f = line.split("\t")
            barcode = next(t[5:] for t in f[11:] if t.startswith("CB:Z:"))
            for pos, base in aligned_bases(int(f[3]), f[5], f[9]):
                row = self.phase.get((f[2], pos))
                if row is None:
                    continue
                hap = truth.haplotype(barcode, f[2], pos)
                carries_alt = (hap == 2) != (row["gt"] == "1|0")
                self.assertEqual(base, row["alt"] if carries_alt else row["ref"], (f[0], pos))
                checked += 1
        self.assertGreater(checked, 500)


class EvaluatePhaseTest(unittest.TestCase):
    def test_blocks_flip_freely_and_switches_count_changes(self):
        # Block 100: 5 SNPs, the fourth against the truth; block 600: all
        # flipped against the truth; one record unphased.
        truth = ["0|1", "1|0", "1|0", "0|1", "0|1", "1|0", "0|1", "0|1"]
        called = [("0|1", 100), ("1|0", 100), ("1|0", 100), ("1|0", 100), ("0|1", 100),
                  ("0|1", 600), ("1|0", 600), ("0/1", ".")]
        positions = [100, 200, 300, 400, 500, 600, 700, 800]
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "truth.tsv"), "w") as f:
                f.write("chrom\tpos\tref\talt\tgt\n")
                f.writelines(f"c1\t{p}\tA\tC\t{g}\n" for p, g in zip(positions, truth))
            vcf = os.path.join(tmp, "p.vcf")
            with open(vcf, "w") as f:
                f.write("##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
                        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
                        '##FORMAT=<ID=PS,Number=1,Type=Integer,Description="Phase set">\n'
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\td\n")
                for p, (gt, ps) in zip(positions, called):
                    f.write(f"c1\t{p}\t.\tA\tC\t.\t.\t.\tGT:PS\t{gt}:{ps}\n")
            subprocess.run(["bgzip", vcf], check=True)
            m = evaluate_phase.evaluate(vcf + ".gz", os.path.join(tmp, "truth.tsv"))["total"]
        self.assertEqual((m["phased"], m["blocks"], m["agreeing"], m["switches"]), (7, 2, 6, 2))
        self.assertAlmostEqual(m["agreement"], 6 / 7)
        self.assertAlmostEqual(m["switches_per_10mb"], 2 / 500 * 1e7)


if __name__ == "__main__":
    unittest.main()
