"""The tools read a barcode list as hapsweep does: the same cells in the same columns.

Needs the built program (HAPSWEEP_BINARY, else build/hapsweep); skipped without it.
"""

import gzip
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))

from hapsweep_outputs import read_barcodes, read_matrix  # noqa: E402

BINARY = os.environ.get("HAPSWEEP_BINARY") or os.path.join(ROOT, "build", "hapsweep")


def run_cells(barcode_file, prefix):
    """Per barcode, the total reads hapsweep counted for its column on chr2; and the column count."""
    subprocess.run([BINARY, "--chrom", "chr2", "--minDP", "0", os.path.join(EXAMPLES, "example.bam"),
                    os.path.join(EXAMPLES, "example.vcf.gz"), barcode_file, prefix],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, ncol, entries = read_matrix(prefix + "chr2_totalCount.mtx")
    cells = read_barcodes(barcode_file)
    reads = {bc: 0 for bc in cells}
    for _, col, value in entries:
        reads[cells[col - 1]] += value
    return ncol, reads


@unittest.skipUnless(os.access(BINARY, os.X_OK), f"no hapsweep program at {BINARY}")
class BarcodeListTest(unittest.TestCase):
    def test_comments_repeats_crlf_gzip_and_the_empty_line_give_the_programs_columns(self):
        with open(os.path.join(EXAMPLES, "example.barcodes.tsv")) as f:
            example = f.read().split()
        # Reversed order, a comment, repeats, a barcode no read carries and,
        # after the first empty line, barcodes that must not be read.
        lines = (["# cells of the example, last first"] + example[:-11:-1] + [example[-1], "#" + example[0]]
                 + example[-11::-1] + [example[3], "NOREADS-1", ""] + example[:2] + ["AFTER-1"])
        with tempfile.TemporaryDirectory() as tmp:
            ref_cols, ref_reads = run_cells(os.path.join(EXAMPLES, "example.barcodes.tsv"), tmp + "/ref-")
            self.assertEqual(ref_cols, 32)
            variants = {"lf.txt": "\n".join(lines) + "\n", "crlf.txt": "\r\n".join(lines) + "\r\n"}
            for name, text in variants.items():
                with open(os.path.join(tmp, name), "w", newline="") as f:
                    f.write(text)
            with gzip.open(os.path.join(tmp, "crlf.txt.gz"), "wt", newline="") as f:
                f.write(variants["crlf.txt"])
            for name in ["lf.txt", "crlf.txt", "crlf.txt.gz"]:
                with self.subTest(list=name):
                    path = os.path.join(tmp, name)
                    cells = read_barcodes(path)
                    self.assertEqual(cells, example[::-1] + ["NOREADS-1"])
                    ncol, reads = run_cells(path, os.path.join(tmp, name + "-"))
                    self.assertEqual(ncol, len(cells))
                    self.assertEqual(reads, dict(ref_reads, **{"NOREADS-1": 0}))


if __name__ == "__main__":
    unittest.main()
