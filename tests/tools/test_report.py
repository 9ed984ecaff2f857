"""hapsweep-report against the simulator's truth, and hapsweep-plot.

The accuracy test runs tools/report_accuracy.py on a dataset of a realistic
shape: 1,000 cells at 0.01x over five chromosomes of 4 Mb (20 Mb, a SNP every
150 bp), crossovers at 25 cM/Mb (one per cell and chromosome), 5% doublets,
1% nullisomic and 1% disomic cell-chromosomes, seed 1; hapsweep and the
report run with the model of the simulation (thetas 0.00167 / 0.99833).

Measured with this seed: credible intervals hold 0.953 of the matched true
crossovers (left_pos..right_pos 0.998); PASS precision 0.9995 (all calls
0.29, as doublets' calls are false), recall 0.958 against 0.965 for all
calls; doublets found 55 of 55, no single cell flagged; nullisomic 40 of 40
and disomic 45 of 45, no false call; fitted thetas 0.0017 / 0.9983 and 24.0
cM/Mb. A mis-set model fails: the report with the default thetas 0.1 / 0.9
gives intervals that hold 0.99, above the band.

The programs come from HAPSWEEP_BINARY and HAPSWEEP_REPORT_BINARY, else from
build/ under the repository root; without them the tests are skipped.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
EXAMPLES = os.path.join(ROOT, "examples")
sys.dont_write_bytecode = True

BINARY = os.environ.get("HAPSWEEP_BINARY") or os.path.join(ROOT, "build", "hapsweep")
REPORT = os.environ.get("HAPSWEEP_REPORT_BINARY") or os.path.join(ROOT, "build", "hapsweep-report")
HAVE_PROGRAMS = os.access(BINARY, os.X_OK) and os.access(REPORT, os.X_OK)


def accuracy(work, *extra):
    out = subprocess.run([sys.executable, os.path.join(TOOLS, "report_accuracy.py"), "--keep", work,
                          "--hapsweep", BINARY, "--report", REPORT, "--cells", "1000",
                          "--chroms", "c1:4000000,c2:4000000,c3:4000000,c4:4000000,c5:4000000",
                          "--coverage", "0.01", "--cmPmb", "25", "--doublet-rate", "0.05",
                          "--nullisomy-rate", "0.01", "--disomy-rate", "0.01", "--seed", "1", *extra],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


@unittest.skipUnless(HAVE_PROGRAMS, f"no hapsweep or hapsweep-report at {BINARY}, {REPORT}")
class ReportAccuracyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="report-accuracy.")
        cls.r = accuracy(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_credible_intervals_are_calibrated(self):
        c = self.r["calibration"]
        self.assertGreater(c["matched"], 4000)
        self.assertGreaterEqual(c["inside_ci"], 0.93)
        self.assertLessEqual(c["inside_ci"], 0.98)

    def test_pass_calls_are_precise_and_keep_the_recall(self):
        # Doublets' calls drag all calls down, PASS calls leave them out.
        self.assertLess(self.r["all"]["precision"], self.r["pass"]["precision"] - 0.1)
        self.assertGreaterEqual(self.r["pass"]["precision"], 0.99)
        self.assertGreaterEqual(self.r["pass"]["recall"], self.r["all"]["recall"] - 0.02)

    def test_doublets_and_aneuploid_chromosomes_are_found(self):
        d, a = self.r["doublets"], self.r["aneuploid"]
        self.assertGreaterEqual(d["recall"], 0.95)
        self.assertLessEqual(d["singles_flagged_doublet"], 0.01)
        self.assertGreaterEqual(a["nullisomic"]["recall"], 0.9)
        self.assertGreaterEqual(a["disomic"]["recall"], 0.9)
        self.assertLessEqual(a["false_calls_on_normal"], 0.005)

    def test_fitted_model_is_the_simulated_one(self):
        f = self.r["fitted"]
        self.assertLess(abs(f["thetaREF"] - f["simulated_thetaREF"]), 0.02)
        self.assertLess(abs(f["thetaALT"] - f["simulated_thetaALT"]), 0.02)
        self.assertLess(abs(f["cmPmb"] / f["simulated_cmPmb"] - 1), 0.10)

    def test_a_mis_set_model_keeps_the_calibration_band(self):
        # The same run, reported with the default thetas 0.1 / 0.9: the
        # report decodes again with thetas fitted to the data, so the
        # intervals stay calibrated; with the run's decoding they do not.
        refit = accuracy(self.work, "--default-model")
        self.assertGreaterEqual(refit["calibration"]["inside_ci"], 0.93)
        self.assertLessEqual(refit["calibration"]["inside_ci"], 0.98)
        kept = accuracy(self.work, "--default-model", "--report-options=--run-decoding")
        self.assertGreater(kept["calibration"]["inside_ci"], 0.98)


@unittest.skipUnless(HAVE_PROGRAMS, f"no hapsweep or hapsweep-report at {BINARY}, {REPORT}")
class PlotTest(unittest.TestCase):
    def run_and_plot(self, chroms):
        tmp = tempfile.mkdtemp(prefix="report-plot.")
        self.addCleanup(shutil.rmtree, tmp, True)
        prefix = os.path.join(tmp, "example-")
        barcodes = os.path.join(EXAMPLES, "example.barcodes.tsv")
        subprocess.run([BINARY, "--chrom", chroms, "--minDP", "0", "--cmPmb", "600",
                        os.path.join(EXAMPLES, "example.bam"), os.path.join(EXAMPLES, "example.vcf.gz"),
                        barcodes, prefix], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([REPORT, "--cmPmb", "600", prefix, barcodes], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([sys.executable, os.path.join(TOOLS, "hapsweep_plot.py"), prefix, barcodes],
                       check=True, stdout=subprocess.DEVNULL)
        with open(prefix + "report.pdf", "rb") as f:
            pdf = f.read()
        with open(prefix + "report_overview.png", "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertTrue(pdf.startswith(b"%PDF"))
        self.assertFalse([n for n in os.listdir(tmp) if ".part" in n])
        return pdf

    def test_plots_the_example(self):
        pdf = self.run_and_plot("chr1,chr2")
        # The overview, the map, the interference page drawn from the report's
        # fitted nu, and two pages of 25 and 7 cells.
        self.assertEqual(pdf.count(b"/Type /Page\n") + pdf.count(b"/Type /Page "), 5)

    def test_plots_a_chromosome_without_cells(self):
        # chr3 is not in the example: its files have no SNP rows at all.
        self.run_and_plot("chr1,chr3")

    def test_refuses_a_barcode_list_of_other_cells(self):
        with tempfile.TemporaryDirectory() as tmp:
            other = os.path.join(tmp, "other.tsv")
            with open(other, "w") as f:
                f.write("AAAA-1\n")
            r = subprocess.run([sys.executable, os.path.join(TOOLS, "hapsweep_plot.py"), os.path.join(tmp, "x-"),
                                other], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
            self.assertTrue(r.stderr.startswith("hapsweep-plot: "), r.stderr)


@unittest.skipUnless(os.access(REPORT, os.X_OK), f"no hapsweep-report at {REPORT}")
class ReadmeTest(unittest.TestCase):
    def test_readme_shows_the_reports_own_help(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            block = re.search(r"<!-- report-help:begin -->\n```\n(.*?)```\n<!-- report-help:end -->", f.read(), re.S)
        self.assertIsNotNone(block)
        shown = subprocess.run([REPORT, "-h"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(block.group(1), shown)


if __name__ == "__main__":
    unittest.main()
