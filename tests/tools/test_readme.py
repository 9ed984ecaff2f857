"""The README shows the program's own help text, and its R and Python snippets
run as written on a real run's files and give the crossovers the run called."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("HAPSWEEP_BINARY") or os.path.join(ROOT, "build", "hapsweep")
EXAMPLES = os.path.join(ROOT, "examples")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))

from hapsweep_outputs import called_crossovers, read_barcodes, read_segments  # noqa: E402


def readme():
    with open(os.path.join(ROOT, "README.md")) as f:
        return f.read()


def snippets(language):
    return re.findall(rf"^```{language}\n(.*?)^```\n", readme(), re.S | re.M)


@unittest.skipUnless(os.access(BINARY, os.X_OK), f"no hapsweep program at {BINARY}")
class ReadmeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The snippets' own names: out/sample1_chr1_* and barcodes.tsv, with a
        # comment line and a repeat in the list.
        cls.tmp = tempfile.mkdtemp(prefix="hapsweep-readme-")
        os.makedirs(os.path.join(cls.tmp, "out"))
        with open(os.path.join(EXAMPLES, "example.barcodes.tsv")) as f:
            cells = f.read().split()
        with open(os.path.join(cls.tmp, "barcodes.tsv"), "w") as f:
            f.write("# cells\n" + "\n".join(cells[:5] + cells[:1] + cells[5:]) + "\n")
        os.symlink(os.path.join(ROOT, "tools"), os.path.join(cls.tmp, "tools"))
        subprocess.run([BINARY, "--chrom", "chr1", "--minDP", "0", "--cmPmb", "600",
                        os.path.join(EXAMPLES, "example.bam"), os.path.join(EXAMPLES, "example.vcf.gz"),
                        "barcodes.tsv", "out/sample1_"], cwd=cls.tmp, check=True, stdout=subprocess.DEVNULL)
        barcodes = read_barcodes(os.path.join(cls.tmp, "barcodes.tsv"))
        segments = read_segments(os.path.join(cls.tmp, "out", "sample1_chr1_viSegInfo.txt"))
        cls.crossovers = sorted((barcodes[cell], end, start) for cell, segs in segments.items()
                                for end, start in called_crossovers(segs))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_help_block_is_the_programs_help(self):
        block = re.search(r"<!-- help:begin -->\n```\n(.*?)```\n<!-- help:end -->", readme(), re.S)
        self.assertIsNotNone(block)
        shown = subprocess.run([BINARY, "-h"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(block.group(1), shown)

    def test_python_snippets_give_the_called_crossovers(self):
        code = snippets("python")
        self.assertEqual(len(code), 2)
        script = os.path.join(self.tmp, "snippets.py")
        with open(script, "w") as f:
            f.write("\n".join(code) + "\nassert total.shape == (len(snps), len(cells))\n"
                    "crossovers.to_csv('py_crossovers.tsv', sep='\\t', index=False)\n")
        subprocess.run(["/usr/bin/python3", script], cwd=self.tmp, check=True)
        self.assertGreater(len(self.crossovers), 10)
        self.assertEqual(self.table("py_crossovers.tsv"), self.crossovers)

    @unittest.skipUnless(shutil.which("Rscript"), "no Rscript (scripts/install-deps.sh r installs R)")
    def test_r_snippets_give_the_called_crossovers(self):
        code = snippets("r")
        self.assertEqual(len(code), 2)
        script = os.path.join(self.tmp, "snippets.R")
        with open(script, "w") as f:
            f.write("\n".join(code) + "\nstopifnot(all(dim(total) == c(nrow(snps), length(cells))))\n"
                    "write.table(crossovers, 'r_crossovers.tsv', sep = '\\t', quote = FALSE, row.names = FALSE)\n")
        subprocess.run(["Rscript", script], cwd=self.tmp, check=True, capture_output=True)
        self.assertEqual(self.table("r_crossovers.tsv"), self.crossovers)

    def table(self, name):
        with open(os.path.join(self.tmp, name)) as f:
            header = f.readline().split()
            self.assertEqual(header, ["barcode", "after", "before"])
            return sorted((b, int(a), int(c)) for b, a, c in (line.split("\t") for line in f))


if __name__ == "__main__":
    unittest.main()
