"""evaluate.py and plot_calls.py on a small hand-made run with known metrics."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True          # keep the tree free of caches
sys.path.insert(0, os.path.join(ROOT, "tools"))

import evaluate  # noqa: E402
from hapsweep_outputs import FormatError, Truth  # noqa: E402

BANNER = "%%MatrixMarket matrix coordinate integer general\n"

# Chromosome c1, 1000 bp, SNP rows 1..6 at 100, 200, ..., 600; c2 has no SNP.
#   A: haplotype 1 up to 349, 2 from 350        decoded 1 1 1 2 2 at rows 1-5
#   B: 2, then 1 on 701-750, then 2             decoded 2 1 2 at rows 2, 4, 6
#   C: 1 up to 149, 2 on 150-549, 1 from 550    decoded 1 1 2 1 at rows 1, 2, 3, 6
#   D: 1 up to 499, 2 from 500                  no decoded SNP
TRUTH = [
    ("A-1", "c1", 1, 349, 1), ("A-1", "c1", 350, 1000, 2),
    ("B-1", "c1", 1, 700, 2), ("B-1", "c1", 701, 750, 1), ("B-1", "c1", 751, 1000, 2),
    ("C-1", "c1", 1, 149, 1), ("C-1", "c1", 150, 549, 2), ("C-1", "c1", 550, 1000, 1),
    ("D-1", "c1", 1, 499, 1), ("D-1", "c1", 500, 1000, 2),
] + [(bc, "c2", 1, 500, 1) for bc in ["A-1", "B-1", "C-1", "D-1"]]

# As the program writes them: per cell from the last node back to the first.
VI = [(5, 1, 2), (4, 1, 2), (3, 1, 1), (2, 1, 1), (1, 1, 1),
      (6, 2, 2), (4, 2, 1), (2, 2, 2),
      (6, 3, 1), (3, 3, 2), (2, 3, 1), (1, 3, 1)]
SEGMENTS = ["ithSperm0 400 500 9.5 2 2", "ithSperm0 100 300 12.25 3 1",
            "ithSperm1 600 600 2.0 1 2", "ithSperm1 400 400 1.5 1 1", "ithSperm1 200 200 2.0 1 2",
            "ithSperm2 600 600 3.0 1 1", "ithSperm2 300 300 1.0 1 2", "ithSperm2 100 200 5.0 2 1"]


def matrix_text(rows, cols, entries):
    size = f"{rows} {cols} {len(entries)}".ljust(50)
    return BANNER + size + "\n" + "".join(f"{r} {c} {v}\n" for r, c, v in entries)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class EvaluateTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        d = self.tmp.name
        self.prefix = os.path.join(d, "run-")
        self.barcodes = os.path.join(d, "barcodes.tsv")
        self.truth = os.path.join(d, "truth.tsv")
        write(self.barcodes, "A-1\nB-1\nC-1\nD-1\n")
        cells = {"A-1": 0, "B-1": 1, "C-1": 2, "D-1": 3}
        write(self.truth, "cell\tbarcode\tchrom\tstart\tend\thaplotype\tsnps\tcrossover\n" + "".join(
            f"{cells[bc]}\t{bc}\t{c}\t{s}\t{e}\t{h}\t0\t{s if s > 1 else '.'}\n" for bc, c, s, e, h in TRUTH))
        write(self.prefix + "c1_snpAnnot.txt", "POS\tREF\tALT\n" + "".join(f"{p}\tA\tC\n" for p in range(100, 601, 100)))
        write(self.prefix + "c1_vi.mtx", matrix_text(6, 4, VI))
        write(self.prefix + "c1_viSegInfo.txt", "".join(s + "\n" for s in SEGMENTS))
        write(self.prefix + "c2_snpAnnot.txt", "POS\tREF\tALT\n")
        write(self.prefix + "c2_vi.mtx", matrix_text(0, 4, []))
        write(self.prefix + "c2_viSegInfo.txt", "")

    def tearDown(self):
        self.tmp.cleanup()

    def run_eval(self, tolerance):
        return evaluate.evaluate(self.prefix, ["c1", "c2"], ["A-1", "B-1", "C-1", "D-1"],
                                 Truth(self.truth), tolerance)

    def test_states_and_counts(self):
        c1 = self.run_eval(0)["chromosomes"]["c1"]
        self.assertEqual((c1["cells"], c1["cells_with_calls"], c1["decoded_snps"], c1["correct_snps"]),
                         (4, 3, 12, 10))
        self.assertAlmostEqual(c1["state_accuracy"], 10 / 12)
        # B's double crossover lies after its last SNP and D has no SNP.
        self.assertEqual((c1["called_crossovers"], c1["true_crossovers"], c1["observable"]), (5, 6, 3))

    def test_crossover_matching_by_tolerance(self):
        # tolerance: matched, matched observable, median midpoint offset
        cases = [(0, 2, 2, 50.0),      # A inside (300,400); C's 550 inside (300,600)
                 (60, 3, 3, 99.5),     # C's 150 is 50.5 bp before (200,300)
                 (200, 4, 3, 100.0)]   # B's (400,600) takes 701 (100.5 bp), not 751
        for tolerance, matched, matched_obs, offset in cases:
            with self.subTest(tolerance=tolerance):
                c1 = self.run_eval(tolerance)["chromosomes"]["c1"]
                self.assertEqual((c1["matched"], c1["matched_observable"]), (matched, matched_obs))
                self.assertAlmostEqual(c1["precision"], matched / 5)
                self.assertAlmostEqual(c1["recall"], matched / 6)
                self.assertAlmostEqual(c1["recall_observable"], matched_obs / 3)
                self.assertAlmostEqual(c1["offset_median_bp"], offset)

    def test_empty_chromosome_and_totals(self):
        result = self.run_eval(60)
        c2 = result["chromosomes"]["c2"]
        self.assertEqual((c2["cells_with_calls"], c2["decoded_snps"], c2["called_crossovers"]), (0, 0, 0))
        self.assertIsNone(c2["state_accuracy"])
        self.assertIsNone(c2["precision"])
        total = result["total"]
        self.assertEqual((total["cells"], total["decoded_snps"], total["matched"], total["true_crossovers"]),
                         (8, 12, 3, 6))
        self.assertAlmostEqual(total["recall"], 0.5)

    def test_command_line_json_and_text(self):
        base = [sys.executable, os.path.join(ROOT, "tools", "evaluate.py"), self.prefix,
                "--barcodes", self.barcodes, "--truth", self.truth, "--tolerance", "60"]
        out = subprocess.run(base + ["--json"], check=True, capture_output=True, text=True).stdout
        result = json.loads(out)
        self.assertEqual(list(result["chromosomes"]), ["c1", "c2"])   # order of the truth table
        self.assertAlmostEqual(result["chromosomes"]["c1"]["precision"], 0.6)
        text = subprocess.run(base + ["--chrom", "c1"], check=True, capture_output=True, text=True).stdout
        self.assertRegex(text, r"c1\s+3\s+12\s+0\.8333\s+5\s+6\s+3\s+3\s+0\.600\s+0\.500\s+1\.000\s+100")

    def test_unfinished_matrix_is_refused(self):
        write(self.prefix + "c1_vi.mtx", BANNER + " " * 50 + "\n1 1 1\n")
        with self.assertRaisesRegex(FormatError, "size line"):
            self.run_eval(0)
        proc = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "evaluate.py"), self.prefix,
                               "--barcodes", self.barcodes, "--truth", self.truth],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("size line", proc.stderr)

    def test_plot_writes_a_png(self):
        out = os.path.join(self.tmp.name, "calls.png")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "plot_calls.py"), self.prefix,
                        "--barcodes", self.barcodes, "--truth", self.truth, "-o", out], check=True)
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_plot_labels_rows_by_barcode_and_draws_every_cell(self):
        import plot_calls
        from hapsweep_outputs import read_barcodes
        fig, ax = plot_calls.plt.subplots()
        barcodes = read_barcodes(self.barcodes)
        plot_calls.draw_panel(ax, self.prefix, "c1", barcodes, range(4), Truth(self.truth))
        self.assertEqual([t.get_text() for t in ax.get_yticklabels()], ["A-1", "B-1", "C-1", "D-1"])
        plot_calls.plt.close(fig)

        script = os.path.join(ROOT, "tools", "plot_calls.py")
        out = os.path.join(self.tmp.name, "paged.png")
        proc = subprocess.run([sys.executable, script, self.prefix, "--barcodes", self.barcodes, "--truth",
                               self.truth, "--per-page", "3", "-o", out], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        pages = [os.path.join(self.tmp.name, f"paged-{k}.png") for k in (1, 2)]
        self.assertEqual(proc.stderr, f"plot_calls: 4 cells on 2 pages: {pages[0]} to {pages[1]}\n")
        self.assertTrue(all(os.path.exists(p) for p in pages) and not os.path.exists(out))

        proc = subprocess.run([sys.executable, script, self.prefix, "--barcodes", self.barcodes, "--chrom", "c1",
                               "--max-cells", "2", "-o", out], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "plot_calls: left out 2 of 4 cells (--max-cells 2)\n")


if __name__ == "__main__":
    unittest.main()
