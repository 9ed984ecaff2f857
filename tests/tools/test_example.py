"""The committed example: it is what its script makes, and hapsweep calls it well.

The pipeline test needs the built program: HAPSWEEP_BINARY names it, else
build/hapsweep under the repository root is used; without either it is
skipped.
"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
sys.dont_write_bytecode = True          # keep the tree free of caches
sys.path.insert(0, os.path.join(ROOT, "tools"))

import evaluate  # noqa: E402
from hapsweep_outputs import Truth, read_barcodes  # noqa: E402

BINARY = os.environ.get("HAPSWEEP_BINARY") or os.path.join(ROOT, "build", "hapsweep")
DEMO_OPTIONS = ["--chrom", "chr1,chr2", "--minDP", "0", "--cmPmb", "600"]


def text_of(path):
    """Decompressed content, so that the check does not depend on the compressor's exact bytes."""
    if path.endswith(".bam"):
        cmd = ["samtools", "view", "--no-PG", "-h", path]
    elif path.endswith(".vcf.gz"):
        cmd = ["bgzip", "-dc", path]
    else:
        with open(path) as f:
            return f.read()
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


class ExampleTest(unittest.TestCase):
    def test_example_is_what_make_example_writes(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["sh", os.path.join(EXAMPLES, "make_example.sh"), tmp], cwd=ROOT, check=True)
            for name in ["example.bam", "example.vcf.gz", "example.barcodes.tsv", "example.truth.tsv"]:
                with self.subTest(name=name):
                    self.assertEqual(text_of(os.path.join(tmp, name)), text_of(os.path.join(EXAMPLES, name)))

    @unittest.skipUnless(os.access(BINARY, os.X_OK), f"no hapsweep program at {BINARY}")
    def test_calls_on_the_example_match_the_truth(self):
        with tempfile.TemporaryDirectory() as tmp:
            prefix = os.path.join(tmp, "example-")
            subprocess.run([BINARY] + DEMO_OPTIONS + [
                os.path.join(EXAMPLES, "example.bam"), os.path.join(EXAMPLES, "example.vcf.gz"),
                os.path.join(EXAMPLES, "example.barcodes.tsv"), prefix],
                check=True, stdout=subprocess.DEVNULL)
            barcodes = read_barcodes(os.path.join(EXAMPLES, "example.barcodes.tsv"))
            result = evaluate.evaluate(prefix, ["chr1", "chr2"], barcodes,
                                       Truth(os.path.join(EXAMPLES, "example.truth.tsv")), 5000)
            self.check_matrices_load_with_scipy(prefix, barcodes)
        total = result["total"]
        self.assertEqual(total["cells_with_calls"], 2 * len(barcodes))
        self.assertGreater(total["decoded_snps"], 15000)
        self.assertGreaterEqual(total["state_accuracy"], 0.995)
        self.assertGreaterEqual(total["precision"], 0.95)
        self.assertGreaterEqual(total["recall_observable"], 0.95)

    def check_matrices_load_with_scipy(self, prefix, barcodes):
        """What a user loads: the shapes the size lines state, one row per annotation line, one
        column per barcode, and the three matrices sharing one non-zero pattern."""
        import scipy.io
        for chrom in ["chr1", "chr2"]:
            with open(prefix + chrom + "_snpAnnot.txt") as f:
                rows = len(f.read().splitlines()) - 1
            loaded = {}
            for name in ["totalCount", "altCount", "vi"]:
                path = f"{prefix}{chrom}_{name}.mtx"
                with open(path) as f:
                    f.readline()
                    stated = tuple(int(x) for x in f.readline().split())
                matrix = scipy.io.mmread(path).tocoo()
                self.assertEqual(matrix.shape, (rows, len(barcodes)), path)
                self.assertEqual(stated, (rows, len(barcodes), matrix.nnz), path)
                loaded[name] = set(zip(matrix.row.tolist(), matrix.col.tolist()))
            # altCount may hold explicit zeros, so compare the stored patterns.
            self.assertEqual(loaded["totalCount"], loaded["vi"])
            self.assertEqual(loaded["altCount"], loaded["vi"])


if __name__ == "__main__":
    unittest.main()
