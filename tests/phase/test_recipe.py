"""The recipe for an outbred donor, end to end, against the simulator's truth.

150 cells at 0.02x each (a SNP row has reads of about three cells), three
chromosomes of 4 Mb with a SNP every 150 bp, crossovers at 25 cM/Mb (about
one per cell and chromosome), haplotype 1 carrying ALT at half the SNPs.
Seed 3. The recipe: hapsweep on the unphased VCF with every read counted,
hapsweep-phase, hapsweep on the oriented VCF, and for reference hapsweep on
the truth's own orientation.

Measured with this seed: 1.0000 of the rows with 3+ cells phased, agreement
0.99981, one block per chromosome; the crossovers of the oriented run equal
those of the truth's orientation (seeds 4, 5 and 6: agreement 0.99976,
0.99963 and 0.99960, one block per chromosome, precision and recall within
0.011 of the truth's orientation). A phase step that only makes its start
(--maxRounds 0) leaves 3 blocks on a chromosome; with thetas of 0.4 / 0.6
only 0.72 of the rows are phased; a wrong orientation anywhere in a block
costs its share of the agreement and of the crossovers.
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
import evaluate_phase  # noqa: E402
from hapsweep_outputs import Truth, read_barcodes  # noqa: E402

HAPSWEEP = os.environ.get("HAPSWEEP_BINARY") or os.path.join(ROOT, "build", "hapsweep")
PHASE = os.environ.get("HAPSWEEP_PHASE_BINARY") or os.path.join(ROOT, "build", "hapsweep-phase")
CHROMS = ["chr1", "chr2", "chr3"]
EVERY_READ = ["--minDP", "0", "--maxDP", "1000000", "--minTotalDP", "1", "--maxTotalDP", "100000000"]


@unittest.skipUnless(os.access(HAPSWEEP, os.X_OK) and os.access(PHASE, os.X_OK), "programs not built")
class OutbredRecipeTest(unittest.TestCase):
    def test_phase_and_crossovers_match_the_truth(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, os.path.join(ROOT, "tools", "simulate.py"), "--out-dir", tmp,
                            "--prefix", "sim", "--seed", "3", "--cells", "150", "--coverage", "0.02",
                            "--chroms", "chr1:4000000,chr2:4000000,chr3:4000000", "--cmPmb", "25",
                            "--outbred", "0.5", "--quiet"], check=True)
            sim = os.path.join(tmp, "sim")

            def sweep(vcf, prefix):
                subprocess.run([HAPSWEEP, "--chrom", ",".join(CHROMS), "--cmPmb", "25"] + EVERY_READ +
                               [sim + ".bam", vcf, sim + ".barcodes.tsv", prefix],
                               check=True, stdout=subprocess.DEVNULL)
                return evaluate.evaluate(prefix, CHROMS, read_barcodes(sim + ".barcodes.tsv"),
                                         Truth(sim + ".truth.tsv"), 5000)["total"]

            first = os.path.join(tmp, "first-")
            sweep(sim + ".vcf.gz", first)
            phased, oriented = os.path.join(tmp, "phased.vcf.gz"), os.path.join(tmp, "oriented.vcf.gz")
            subprocess.run([PHASE, "--cmPmb", "25", "--oriented", oriented, first, sim + ".barcodes.tsv",
                            sim + ".vcf.gz", phased], check=True, stdout=subprocess.DEVNULL)
            phase = evaluate_phase.evaluate(phased, sim + ".phase_truth.tsv", first, CHROMS)["total"]
            calls = sweep(oriented, os.path.join(tmp, "oriented-"))
            reference = sweep(sim + ".truth_oriented.vcf.gz", os.path.join(tmp, "truth-"))

        self.assertGreater(phase["rows_3cells"], 40000)
        # Rows whose cells are all of one haplotype cannot be told from a
        # homozygous site; a few stay unphased.
        self.assertGreaterEqual(phase["phased_3cells"], 0.99)
        self.assertGreaterEqual(phase["agreement"], 0.999)
        self.assertLessEqual(phase["max_blocks_per_chrom"], 2)
        self.assertGreater(reference["true_crossovers"], 300)
        self.assertLessEqual(abs(calls["precision"] - reference["precision"]), 0.02)
        self.assertLessEqual(abs(calls["recall"] - reference["recall"]), 0.02)


if __name__ == "__main__":
    unittest.main()
