"""The genetics of hapsweep-report against the simulator's truth, small.

500 cells at 0.02x with a coverage spread between cells (gamma, CV 1), two
chromosomes of 4 Mb with a SNP every 1.5 kb, 25 cM/Mb with gamma shape 4
interference and 80% of the crossovers in 2 kb hotspots (2 per Mb); seed
21, hapsweep --minDP 0 --cmPmb 25 --maxTotalDP 200, then hapsweep-report
--cmPmb 25. About ten seconds.

Measured with this seed: genome length +7% against the truth (interval
198-220 cM for 197; the replays' own noise, about 2%, is not in the
interval), while the called crossovers over the cells with data give -11%
(-28% when PASS needed two SNPs a flank): a map without the correction for
detection is short. Of the fine map's cM 0.72
lies in the 10 kb bins that hold a true hotspot (each PASS call spread evenly
over its credible interval gives 0.058), all of the hotter half of the true hotspots
lie within 10 kb of a called one, 1 of 10 called is not near a true one; the
1 Mb bins correlate at 0.97 with the true map. Interference: nu 3.1
(2.8-4.3) from 71 pairs.
"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
sys.dont_write_bytecode = True
sys.path.insert(0, TOOLS)

import genetics_accuracy  # noqa: E402

BINARY = os.environ.get("HAPSWEEP_BINARY") or os.path.join(ROOT, "build", "hapsweep")
REPORT = os.environ.get("HAPSWEEP_REPORT_BINARY") or os.path.join(ROOT, "build", "hapsweep-report")
HAVE_PROGRAMS = os.access(BINARY, os.X_OK) and os.access(REPORT, os.X_OK)


@unittest.skipUnless(HAVE_PROGRAMS, f"no hapsweep or hapsweep-report at {BINARY}, {REPORT}")
class GeneticsAccuracyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        subprocess.run([sys.executable, os.path.join(TOOLS, "simulate.py"), "--out-dir", d, "--prefix", "sim",
                        "--seed", "21", "--cells", "500", "--chroms", "chr1:4000000,chr2:4000000",
                        "--snp-spacing", "1500", "--coverage", "0.02", "--coverage-cv", "1.0", "--cmPmb", "25",
                        "--hotspots-per-mb", "2", "--interference-nu", "4", "--quiet"], check=True)
        sim, out = os.path.join(d, "sim"), os.path.join(d, "out-")
        subprocess.run([BINARY, "--chrom", "chr1,chr2", "--minDP", "0", "--cmPmb", "25", "--maxTotalDP", "200",
                        sim + ".bam", sim + ".vcf.gz", sim + ".barcodes.tsv", out], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([REPORT, "--cmPmb", "25", out, sim + ".barcodes.tsv"], check=True, stdout=subprocess.DEVNULL)
        cls.r = genetics_accuracy.score(sim, out)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_map_corrected_for_detection(self):
        length = self.r["length"]
        # The shape loses enough crossovers to detection (one-SNP flanks at
        # the chromosome ends, close pairs) that the plain map is short.
        self.assertLess(length["uncorrected_error"], -0.08)
        self.assertLess(abs(length["error"]), 0.12)
        self.assertLess(length["low"], length["reported"])
        self.assertGreater(length["high"], length["reported"])
        self.assertGreater(self.r["bin_correlation"], 0.9)

    def test_hotspots_at_kilobase_scale(self):
        h = self.r["hotspots"]
        self.assertGreater(h["map_share_in_hotspot_bins"], 0.5)
        self.assertGreaterEqual(h["hotter_half_found"], 0.6)
        self.assertLessEqual(h["called_far"], 0.3)

    def test_interference_shape(self):
        self.assertGreater(self.r["interference"]["pairs"], 40)
        self.assertTrue(2 <= self.r["interference"]["nu"] <= 6, self.r["interference"])


if __name__ == "__main__":
    unittest.main()
