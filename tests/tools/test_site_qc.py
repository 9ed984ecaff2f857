"""hapsweep-report on sparse gametes with wrong VCF sites and ambient reads.

300 cells at 0.015x, two chromosomes of 5 Mb with a SNP every 1.5 kb, 10
cM/Mb; 10% of the VCF's sites are not heterozygous (half homozygous, half
showing both alleles) and 2-10% of each cell's reads at SNPs come from other
cells in clumps over neighbouring SNPs. hapsweep runs with the README's
low-coverage recipe (--minTotalDP scaled to the cells), the report with
--cmPmb 10 alone. Seed 1.

Measured: the report as it is gives PASS precision 0.963, recall 0.662,
flags 0.676 of the wrong sites and 0.001 of the true ones. Without the site
checks the recall falls to 0.335 and no site is flagged; with each read
counted as independent binomial evidence and no joining of a molecule's SNPs
the precision falls to 0.642; without foreign molecules in the decoding
model the recall falls to 0.594. (Before the decoding weighed foreign
molecules and PASS went by the posterior: 0.901 / 0.698.)
"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))

import report_accuracy  # noqa: E402

BINARY = os.environ.get("HAPSWEEP_BINARY") or os.path.join(ROOT, "build", "hapsweep")
REPORT = os.environ.get("HAPSWEEP_REPORT_BINARY") or os.path.join(ROOT, "build", "hapsweep-report")
CHROMS = ["c1", "c2"]


@unittest.skipUnless(os.access(BINARY, os.X_OK) and os.access(REPORT, os.X_OK), "no hapsweep or hapsweep-report")
class WrongSitesAndAmbientReadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.data = os.path.join(cls.tmp.name, "sim")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "simulate.py"), "--out-dir", cls.tmp.name,
                        "--prefix", "sim", "--seed", "1", "--cells", "300", "--chroms", "c1:5000000,c2:5000000",
                        "--snp-spacing", "1500", "--coverage", "0.015", "--cmPmb", "10", "--doublet-rate", "0.04",
                        "--wrong-sites", "0.1", "--ambient", "0.02:0.1", "--threads", "2", "--quiet"], check=True)
        cls.run_prefix = os.path.join(cls.tmp.name, "run-")
        subprocess.run([BINARY, "--chrom", ",".join(CHROMS), "--minDP", "0", "--cmPmb", "10", "--maxTotalDP", "200",
                        "--minTotalDP", "4", cls.data + ".bam", cls.data + ".vcf.gz", cls.data + ".barcodes.tsv",
                        cls.run_prefix], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def report(self, *options):
        """PASS precision, PASS recall, wrong and true sites flagged."""
        out = subprocess.run([REPORT, "--cmPmb", "10", *options, self.run_prefix, self.data + ".barcodes.tsv"],
                             check=True, capture_output=True, text=True)
        r = report_accuracy.score(self.run_prefix, self.data, CHROMS, 25000, 10, 0.005)
        shares = report_accuracy.site_flag_shares(self.data, self.run_prefix)
        return r["pass"]["precision"], r["pass"]["recall"], shares[0], shares[1], out.stderr

    def assert_good(self, figures):
        precision, recall, wrong, true, _ = figures
        self.assertGreaterEqual(precision, 0.93)
        # 0.658 measured: a single cell flagged doublet more or less moves it by 0.004
        self.assertGreaterEqual(recall, 0.65)
        self.assertGreaterEqual(wrong, 0.55)
        self.assertLessEqual(true, 0.01)

    def test_sites_checked_and_reads_counted_robustly(self):
        figures = self.report()
        self.assert_good(figures)
        self.assertIn("report_sites.tsv", figures[4])  # the warning on the flagged share

    def test_the_thresholds_catch_either_part_switched_off(self):
        for options in (["--no-site-qc"], ["--emission", "binomial", "--molecule-kb", "0"], ["--no-foreign-reads"]):
            with self.subTest(options=options), self.assertRaises(AssertionError):
                self.assert_good(self.report(*options))

    def test_sites_vcf_holds_the_passing_sites(self):
        vcf = os.path.join(self.tmp.name, "clean.vcf.gz")
        self.report("--sites-vcf", vcf)
        self.assertTrue(os.path.exists(vcf + ".tbi"))
        listed = subprocess.run(["bcftools", "view", "-H", vcf], check=True, capture_output=True, text=True).stdout
        passing = [r for r in report_accuracy.read_tsv(self.run_prefix + "report_sites.tsv") if r["flag"] == "ok"]
        self.assertEqual([line.split("\t")[1] for line in listed.splitlines()], [r["pos"] for r in passing])
        region = subprocess.run(["bcftools", "view", "-H", "-r", "c2", vcf], check=True, capture_output=True,
                                text=True).stdout
        self.assertEqual(len(region.splitlines()), sum(r["chrom"] == "c2" for r in passing))


if __name__ == "__main__":
    unittest.main()
