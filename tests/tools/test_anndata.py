"""hapsweep-anndata on the example's run, read back with anndata; and an install
into a temporary prefix, whose programs run from there.

Needs the built program (HAPSWEEP_BINARY, else build/hapsweep); skipped without it.
"""

import os
import re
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
        for suffix in ["_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx", "_viSegInfo.txt"]:
            shutil.copy(f"{self.prefix}chr2{suffix}", f"{prefix}chr2{suffix}")
        with open(f"{prefix}chr2_vi.mtx") as f:
            lines = f.read().split("\n")
        lines[1] = " " * len(lines[1])
        with open(f"{prefix}chr2_vi.mtx", "w") as f:
            f.write("\n".join(lines))
        out = os.path.join(self.tmp, "cut.h5ad")
        r = self.export(EXPORT, prefix, BARCODES, out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cut-chr2_vi.mtx: the size line is blank: the run that wrote it did not finish", r.stderr)
        self.assertFalse(os.path.exists(out) or os.path.exists(out + ".part"))

    def test_an_install_runs_from_its_prefix(self):
        build = os.path.dirname(os.path.abspath(BINARY))
        if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
            self.skipTest(f"{build} is no CMake build folder")
        prefix = os.path.join(self.tmp, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        for page in ["hapsweep.1", "hapsweep-report.1", "hapsweep-phase.1", "hapsweep-anndata.1", "hapsweep-plot.1"]:
            self.assertTrue(os.path.isfile(os.path.join(prefix, "share", "man", "man1", page)), page)
        version = subprocess.run([os.path.join(prefix, "bin", "hapsweep"), "--version"], capture_output=True,
                                 text=True, check=True)
        self.assertRegex(version.stdout, r"^hapsweep \d+\.\d+\.\d+ \(htslib [^ ]+\)\n$")
        for program in ["hapsweep-anndata", "hapsweep-plot"]:
            version = subprocess.run([os.path.join(prefix, "bin", program), "--version"], capture_output=True,
                                     text=True)
            self.assertRegex(version.stdout, rf"^{program} \d+\.\d+\.\d+\n$")
        out = os.path.join(self.tmp, "installed.h5ad")
        r = self.export(os.path.join(prefix, "bin", "hapsweep-anndata"), self.prefix, BARCODES, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_object(out)


if __name__ == "__main__":
    unittest.main()


HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_fixture  # noqa: E402


def edit(path, old, new):
    with open(path) as f:
        text = f.read()
    assert old in text, (path, old)
    with open(path, "w") as f:
        f.write(text.replace(old, new, 1))


class AnnDataChecksTest(unittest.TestCase):
    """On the hand-made run of run_fixture.py: the report's columns, the run
    manifest, and a table of damaged sets, each one line and status 1."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="hapsweep-anndata-checks.")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def export(self, *args):
        return subprocess.run(["/usr/bin/python3", EXPORT, *args], capture_output=True, text=True)

    def test_obs_and_var_carry_the_reports_columns_and_nothing_warns(self):
        import anndata
        prefix, barcodes = run_fixture.make_run(self.tmp)
        run_fixture.write_sites(prefix, chroms=("chrA",))
        out = os.path.join(self.tmp, "run.h5ad")
        r = self.export(prefix, barcodes, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, f"hapsweep-anndata: 4 cells x 10 SNPs of 2 chromosomes in {out}\n")
        adata = anndata.read_h5ad(out)
        self.assertEqual(list(adata.obs_names), run_fixture.BARCODES)
        self.assertEqual(list(adata.obs["flag"]), ["ok", "ok", "ok", "doublet"])
        self.assertEqual(list(adata.obs["snps"]), [10] * 4)
        self.assertTrue(adata.obs["discordance"].isna().tolist() == [False, False, True, False])
        # chrB is not in this report_sites.tsv: its rows get NA.
        self.assertEqual(adata.var["cells"].tolist()[:6], [4] * 6)
        self.assertTrue(adata.var["cells"].iloc[6:].isna().all())
        self.assertEqual(adata.var["flag"].iloc[0], "monomorphic")
        self.assertEqual(adata.obsm["chrom_call"]["chrB"].tolist(), ["haploid", "nullisomic", "disomic", "haploid"])
        self.assertEqual(adata.layers["state"][0].toarray().tolist()[0], [1, 2, 2, 2, 2, 2, 1, 1, 1, 1])
        self.assertEqual(adata.layers["alt"][0].toarray().tolist()[0][:3], [0, 2, 1])

    def test_the_manifest_gives_the_list_and_the_chromosomes(self):
        import anndata
        prefix, barcodes = run_fixture.make_run(self.tmp, manifest=True)
        run_fixture.write_manifest(prefix, barcodes, finished=("chrA",), failure="hapsweep: out of memory")
        out = os.path.join(self.tmp, "run.h5ad")
        r = self.export(prefix, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.splitlines()[0], f"hapsweep-anndata: warning: {prefix}run.json says the run "
                         "failed (hapsweep: out of memory); only the chromosomes it finished are read: chrA")
        self.assertEqual(anndata.read_h5ad(out).uns["hapsweep"]["chromosomes"].tolist(), ["chrA"])

    def test_damaged_sets_end_in_one_line_and_write_nothing(self):
        T, A, V = "chrA_totalCount.mtx", "chrA_altCount.mtx", "chrA_vi.mtx"
        cases = [  # (what, [(file, old, new)], expected in the message); new None removes, an int cuts
            ("a file of the set missing", [("chrA_viSegInfo.txt", None, None)],
             "chrA_viSegInfo.txt: missing, while other files of chrA are there: the chromosome's set is incomplete"),
            ("a folder in the set", [("chrA_vi.mtx", None, None), ("chrA_vi.mtx", "mkdir", None)],
             "chrA_vi.mtx: not a regular file, while other files of chrA are there"),
            ("duplicated entry", [(T, "\n1 2 2\n", "\n1 1 2\n"), (A, "\n1 2 0\n", "\n1 1 0\n")],
             "entry (1, 1) given twice: entries go row by row"),
            ("entries out of order", [(T, "\n1 1 1\n1 2 2\n", "\n1 2 2\n1 1 1\n"),
                                      (A, "\n1 1 0\n1 2 0\n", "\n1 2 0\n1 1 0\n")],
             "entry (1, 1) out of order"),
            ("negative count", [(T, "\n1 1 1\n", "\n1 1 -1\n")], "not a \"row column value\" entry"),
            ("state 0", [(V, "\n1 1 1\n", "\n1 1 0\n")], "a decoded state other than 1 or 2"),
            ("state 3", [(V, "\n1 1 1\n", "\n1 1 3\n")], "a decoded state other than 1 or 2"),
            ("ALT above total", [(A, "\n2 1 2\n", "\n2 1 3\n")], "ALT count 3 above the total 2"),
            ("ALT off its total entry", [(A, "\n2 1 2\n", "\n2 2 2\n")], "does not match the total count matrix's"),
            ("files of two chromosomes swapped", [("swap", V, "chrB_vi.mtx")], "expected 6 SNP rows"),
            ("state moved off its count entry", [(V, "\n6 1 2\n", "\n5 1 2\n")],
             "cell 1: decoded states do not match the count matrices' entries"),
            ("a state entry of another cell", [(V, "\n6 1 2\n", "\n6 2 2\n")], "cell 1 has 5 decoded entries but 6"),
            ("segments off the decoded states", [("chrA_viSegInfo.txt", "ithSperm0 400000", "ithSperm0 400001")],
             "cell 1: segments do not match the decoded states"),
            ("positions unsorted", [("chrA_snpAnnot.txt", "\n400000\t", "\n50000\t")], "positions go backwards"),
            ("position 0", [("chrA_snpAnnot.txt", "\n100000\t", "\n0\t")], "not a \"POS REF ALT\" line"),
            ("count of 2^31", [(T, "\n1 1 1\n", "\n1 1 2147483648\n")],
             ":3: the value 2147483648 is beyond any count hapsweep writes"),
            ("blank size line", [(T, "6 4 24\n", "      \n")], "the size line is blank"),
            ("truncated matrix", [("chrB_totalCount.mtx", None, -2)], "cut short"),
            ("segments short of the entries", [("chrA_viSegInfo.txt", " 5 2\n", " 4 2\n")], "cover 5 SNPs"),
            ("entry outside the shape", [(T, "\n1 1 1\n", "\n7 1 1\n")], "outside the size line's shape"),
            ("entries fewer than the size line", [(T, "6 4 24", "6 4 23")], "the file holds 24"),
            ("report of other cells", [("report_cells.tsv", "AAAC-1", "AAAX-1")], "its cells are not the run's"),
            ("report sites of another run", [("report_sites.tsv", "\t400000\t", "\t400001\t")],
             "are not the run's 6 SNP rows"),
            ("NA count in the report", [("report_cells.tsv", "\t15\t10\t", "\t15\tNA\t")], "snps is 'NA'"),
        ]
        for what, edits, expected in cases:
            with self.subTest(what):
                folder = tempfile.mkdtemp(dir=self.tmp)
                prefix, barcodes = run_fixture.make_run(folder)
                run_fixture.write_sites(prefix)
                for name, old, new in edits:
                    if name == "swap":
                        os.replace(prefix + old, prefix + "x")
                        os.replace(prefix + new, prefix + old)
                        os.replace(prefix + "x", prefix + new)
                    elif isinstance(new, int):
                        os.truncate(prefix + name, os.path.getsize(prefix + name) + new)
                    elif old is None:
                        os.remove(prefix + name)
                    elif old == "mkdir":
                        os.mkdir(prefix + name)
                    else:
                        edit(prefix + name, old, new)
                out = os.path.join(folder, "out.h5ad")
                r = self.export(prefix, barcodes, out)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("hapsweep-anndata: "), r.stderr)
                self.assertIn(expected, r.stderr)
                self.assertEqual([n for n in os.listdir(folder) if n.endswith((".h5ad", ".part"))], [])

    def test_a_set_that_hapsweep_is_writing_is_refused(self):
        import fcntl
        prefix, barcodes = run_fixture.make_run(self.tmp)
        with open(prefix + "chrB_snpAnnot.txt") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = self.export(prefix, barcodes, os.path.join(self.tmp, "out.h5ad"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"hapsweep-anndata: {prefix}chrB_snpAnnot.txt: a hapsweep run is writing this "
                                   "chromosome's files now; wait until it has ended\n")

    def test_manifest_mismatches(self):
        prefix, barcodes = run_fixture.make_run(self.tmp, manifest=True)
        out = os.path.join(self.tmp, "out.h5ad")
        short = os.path.join(self.tmp, "short.tsv")
        with open(short, "w") as f:
            f.write("AAAC-1\n")
        os.remove(prefix + "chrB_vi.mtx")
        for args, expected in [((prefix, short, out), "short.tsv lists 1 cells, but the run of"),
                               ((prefix, out), "chrB_vi.mtx: missing")]:
            with self.subTest(expected):
                r = self.export(*args)
                self.assertEqual((r.returncode, r.stderr.count("\n")), (1, 1), r.stderr)
                self.assertIn(expected, r.stderr)

    def test_a_full_disk_or_a_symlink_at_the_target(self):
        prefix, barcodes = run_fixture.make_run(self.tmp)
        outside = os.path.join(self.tmp, "outside.txt")
        with open(outside, "w") as f:
            f.write("keep")
        out = os.path.join(self.tmp, "out.h5ad")
        for name in (out, out + ".part"):
            os.symlink(outside, name)
        r = self.export(prefix, barcodes, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(outside) as f:
            self.assertEqual(f.read(), "keep")
        self.assertFalse(os.path.islink(out))
        disk = os.path.join(self.tmp, "disk")
        os.mkdir(disk)
        mounted = os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk],
                                                       capture_output=True).returncode == 0
        if not mounted:
            self.skipTest("cannot mount a small tmpfs here (needs root)")
        self.addCleanup(subprocess.run, ["umount", disk])
        r = self.export(prefix, barcodes, os.path.join(disk, "out.h5ad"))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, f"hapsweep-anndata: cannot write {disk}/out.h5ad: No space left on device\n")
        self.assertEqual(os.listdir(disk), [])

    def test_usage_errors_and_version(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            version = re.search(r"project\(hapsweep VERSION (\S+)", f.read()).group(1)
        for program in (EXPORT, os.path.join(ROOT, "tools", "hapsweep_plot.py")):
            name = "hapsweep-anndata" if program == EXPORT else "hapsweep-plot"
            r = subprocess.run(["/usr/bin/python3", program, "--version"], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stdout), (0, f"{name} {version}\n"))
            for args in ([], ["--bogus", "x", "y"], ["a", "b", "c", "d"]):
                r = subprocess.run(["/usr/bin/python3", program, *args], capture_output=True, text=True)
                self.assertEqual(r.returncode, 1, (name, args))
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertTrue(r.stderr.startswith(f"{name}: "), r.stderr)
