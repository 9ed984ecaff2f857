"""Crossover calls on a dataset of a realistic shape, against the truth.

300 cells at 0.1x each (a SNP has ~30 reads over all cells, most cells one
read or none), three chromosomes of 100-200 kb with a SNP every 150 bp and
crossovers at 600 cM/Mb (about one per cell and chromosome). Seed 11, run
with --minDP 0 --maxTotalDP 60 --cmPmb 600.

Measured with this seed: state accuracy 0.9991, precision 1.000, recall of
the observable crossovers 0.926 (seeds 12 and 13: 0.9991 / 1.000 / 0.922 and
0.9991 / 0.997 / 0.927). A model that is only somewhat off already falls well
below the thresholds: thetas of 0.3 / 0.7 give 0.9939 / 1.000 / 0.750, the
default 0.1 cM/Mb gives 0.9926 / 1.000 / 0.705. So the thresholds below sit
just under the seed-to-seed spread and far above such regressions.

The same data with 15% of the VCF's records no SNP (indels, MNPs, symbolic
alleles, --non-snp-fraction 0.15) must give the same calls: those records are
not admitted. Admitted and compared by their first letters, every read there
counts as REF, and seed 11 then gives 0.9943 / 0.905 / 0.866 (seeds 12, 13:
0.9954 / 0.924 / 0.873 and 0.9950 / 0.932 / 0.881), below every threshold.
"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))

import evaluate  # noqa: E402
from hapsweep_outputs import Truth, read_barcodes  # noqa: E402

BINARY = os.environ.get("HAPSWEEP_BINARY") or os.path.join(ROOT, "build", "hapsweep")
CHROMS = ["chr1", "chr2", "chr3"]


@unittest.skipUnless(os.access(BINARY, os.X_OK), f"no hapsweep program at {BINARY}")
class RealisticShapeTest(unittest.TestCase):
    def run_and_score(self, extra_args):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, os.path.join(ROOT, "tools", "simulate.py"), "--out-dir", tmp,
                            "--prefix", "reg", "--seed", "11", "--cells", "300", "--coverage", "0.1",
                            "--chroms", "chr1:200000,chr2:150000,chr3:100000", "--quiet"] + extra_args,
                           check=True)
            data = os.path.join(tmp, "reg")
            prefix = os.path.join(tmp, "out-")
            subprocess.run([BINARY, "--chrom", ",".join(CHROMS), "--minDP", "0", "--maxTotalDP", "60",
                            "--cmPmb", "600", data + ".bam", data + ".vcf.gz", data + ".barcodes.tsv", prefix],
                           check=True, stdout=subprocess.DEVNULL)
            return evaluate.evaluate(prefix, CHROMS, read_barcodes(data + ".barcodes.tsv"),
                                     Truth(data + ".truth.tsv"), 5000)["total"]

    def assert_accurate(self, total):
        self.assertEqual(total["cells_with_calls"], 900)
        self.assertGreater(total["decoded_snps"], 75000)
        self.assertGreaterEqual(total["state_accuracy"], 0.998)
        self.assertGreaterEqual(total["precision"], 0.98)
        self.assertGreaterEqual(total["recall_observable"], 0.90)

    def test_calls_stay_accurate(self):
        self.assert_accurate(self.run_and_score([]))

    def test_records_that_are_no_snp_change_nothing(self):
        total = self.run_and_score(["--non-snp-fraction", "0.15"])
        self.assert_accurate(total)
        # Only the SNPs are rows: the decoded SNPs are those of the clean
        # data set (82,077 with this seed), not some 96,000.
        self.assertLess(total["decoded_snps"], 85000)

if __name__ == "__main__":
    unittest.main()
