"""hapsweep-anndata on the example's run, read back with anndata; and an install
into a temporary prefix, whose programs run from there.

Needs the built program (HAPSWEEP_BINARY, else build/hapsweep); skipped without it.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))

from hapsweep_outputs import read_barcodes, read_matrix, read_snp_positions  # noqa: E402

BINARY = os.environ.get("HAPSWEEP_BINARY") or os.path.join(ROOT, "build", "hapsweep")
EXPORT = os.path.join(ROOT, "tools", "hapsweep_anndata.py")
BARCODES = os.path.join(EXAMPLES, "example.barcodes.tsv")
CHROMS = ["chr1", "chr2"]


def run_example(prefix):
    subprocess.run([BINARY, "--chrom", ",".join(CHROMS), "--minDP", "0", "--cmPmb", "600",
                    os.path.join(EXAMPLES, "example.bam"), os.path.join(EXAMPLES, "example.vcf.gz"), BARCODES,
                    prefix], check=True, stdout=subprocess.DEVNULL)


@unittest.skipUnless(os.access(BINARY, os.X_OK), f"no hapsweep program at {BINARY}")
class AnnDataTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="hapsweep-anndata-")
        cls.prefix = os.path.join(cls.tmp, "ex-")
        run_example(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def export(self, program, *args):
        return subprocess.run([program, *args], capture_output=True, text=True)

    def check_object(self, path):
        import anndata
        adata = anndata.read_h5ad(path)
        barcodes = read_barcodes(BARCODES)
        positions = {c: read_snp_positions(f"{self.prefix}{c}_snpAnnot.txt") for c in CHROMS}
        self.assertEqual(adata.shape, (32, sum(len(p) for p in positions.values())))
        self.assertEqual(list(adata.obs_names), barcodes)
        self.assertEqual(list(adata.var["chrom"]), [c for c in CHROMS for _ in positions[c]])
        self.assertEqual(list(adata.var["pos"]), positions["chr1"] + positions["chr2"])
        with open(f"{self.prefix}chr2_snpAnnot.txt") as f:
            first = f.read().splitlines()[1].split("\t")
        chr2 = len(positions["chr1"])
        self.assertEqual([adata.var["ref"].iloc[chr2], adata.var["alt"].iloc[chr2]], first[1:])
        # Every entry of the three matrices, at its cell and SNP; nothing else.
        for layer, name in [(None, "totalCount"), ("alt", "altCount"), ("state", "vi")]:
            matrix = (adata.X if layer is None else adata.layers[layer]).tocsr()
            want = {}
            for chrom, offset in [("chr1", 0), ("chr2", chr2)]:
                _, _, entries = read_matrix(f"{self.prefix}{chrom}_{name}.mtx")
                want.update({(col - 1, offset + row - 1): value for row, col, value in entries})
            coo = matrix.tocoo()
            got = {(int(r), int(c)): int(v) for r, c, v in zip(coo.row, coo.col, coo.data)}
            self.assertEqual(got, want, name)
        self.assertEqual(set(adata.layers["state"].data.tolist()), {1, 2})
        self.assertTrue(str(adata.X.dtype).startswith("int"))

    def test_object_holds_every_matrix_entry_with_its_cell_and_snp(self):
        out = os.path.join(self.tmp, "ex.h5ad")
        r = self.export(EXPORT, self.prefix, BARCODES, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_object(out)
        # --chrom picks chromosomes; the same object for the two named.
        r = self.export(EXPORT, self.prefix, BARCODES, out, "--chrom", "chr1,chr2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_object(out)

    def test_an_unfinished_chromosome_stops_the_export_and_writes_nothing(self):
        prefix = os.path.join(self.tmp, "cut-")
        for suffix in ["_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx"]:
            shutil.copy(f"{self.prefix}chr2{suffix}", f"{prefix}chr2{suffix}")
        with open(f"{prefix}chr2_vi.mtx") as f:
            lines = f.read().split("\n")
        lines[1] = " " * len(lines[1])
        with open(f"{prefix}chr2_vi.mtx", "w") as f:
            f.write("\n".join(lines))
        out = os.path.join(self.tmp, "cut.h5ad")
        r = self.export(EXPORT, prefix, BARCODES, out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cut-chr2_vi.mtx: no size line: the run did not finish this chromosome", r.stderr)
        self.assertFalse(os.path.exists(out) or os.path.exists(out + ".part"))

    def test_an_install_runs_from_its_prefix(self):
        build = os.path.dirname(os.path.abspath(BINARY))
        if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
            self.skipTest(f"{build} is no CMake build folder")
        prefix = os.path.join(self.tmp, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        for page in ["hapsweep.1", "hapsweep-anndata.1"]:
            self.assertTrue(os.path.isfile(os.path.join(prefix, "share", "man", "man1", page)), page)
        version = subprocess.run([os.path.join(prefix, "bin", "hapsweep"), "--version"], capture_output=True,
                                 text=True, check=True)
        self.assertRegex(version.stdout, r"^hapsweep \d+\.\d+\.\d+ \(htslib [^ ]+\)\n$")
        out = os.path.join(self.tmp, "installed.h5ad")
        r = self.export(os.path.join(prefix, "bin", "hapsweep-anndata"), self.prefix, BARCODES, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_object(out)


if __name__ == "__main__":
    unittest.main()
