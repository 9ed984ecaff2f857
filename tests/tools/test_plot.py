"""hapsweep-plot on a small hand-made run (run_fixture.py): the pages and the
HTML report it writes, the run manifest, and a table of damaged inputs, each
one line and status 1 with the older outputs left as they were. The HTML page
is opened in headless Chromium when it is installed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PLOT = os.path.join(ROOT, "tools", "hapsweep_plot.py")
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)

import run_fixture  # noqa: E402

CHROMIUM = shutil.which("chromium")


def plot(*args):
    return subprocess.run(["/usr/bin/python3", PLOT, *args], capture_output=True, text=True)


def pdf_pages(path):
    with open(path, "rb") as f:
        pdf = f.read()
    return len(re.findall(rb"/Type\s*/Page[^s]", pdf))


def leftovers(folder):
    return [n for n in os.listdir(folder) if ".part" in n]


def edit(path, old, new, count=-1):
    with open(path) as f:
        text = f.read()
    assert old in text, (path, old)
    with open(path, "w") as f:
        f.write(text.replace(old, new, count))


def mount_tmpfs(folder, kb):
    if os.geteuid() != 0 or not shutil.which("mount"):
        return False
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={kb}k", "tmpfs", folder], capture_output=True)
    return r.returncode == 0


class PlotTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="hapsweep-plot.")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_pages_html_and_an_older_report(self):
        prefix, barcodes = run_fixture.make_run(self.tmp)
        page = os.path.join(self.tmp, "report.html")
        r = plot(prefix, barcodes, "--html", page)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        # Overview, one map page, the interference page, one page of cells.
        self.assertEqual(pdf_pages(prefix + "report.pdf"), 4)
        with open(prefix + "report_overview.png", "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with open(page) as f:
            html = f.read()
        self.assertNotRegex(html, r"(src|href)=\"https?:")
        for shown in ("AAGT-1", "Cell browser", "Hotspots", "1150000", "Interference", "cM_low"):
            self.assertIn(shown, html)
        self.assertEqual(leftovers(self.tmp), [])
        # A report without the interval, hotspot and interference tables (an
        # older one) draws the rest: no interference page.
        older = os.path.join(self.tmp, "older")
        os.mkdir(older)
        prefix, barcodes = run_fixture.make_run(older, genetics=False)
        r = plot(prefix, barcodes)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(pdf_pages(prefix + "report.pdf"), 3)

    def test_the_run_manifest_gives_the_barcode_list_and_checks_one_given(self):
        prefix, barcodes = run_fixture.make_run(self.tmp, manifest=True)
        r = plot(prefix)
        self.assertEqual(r.returncode, 0, r.stderr)
        other = os.path.join(self.tmp, "other.tsv")
        with open(other, "w") as f:
            f.write("".join(b + "\n" for b in run_fixture.BARCODES[:3]))
        r = plot(prefix, other)
        self.assertEqual((r.returncode, r.stderr.count("\n")), (1, 1), r.stderr)
        self.assertIn("lists 3 cells, but the run of", r.stderr)
        # The same cells in another order, in a list of another name.
        with open(other, "w") as f:
            f.write("".join(b + "\n" for b in reversed(run_fixture.BARCODES)))
        r = plot(prefix, other)
        self.assertEqual(r.returncode, 1)
        self.assertIn("is not the barcode list of the run", r.stderr)
        # A run on hapsweep-phase's oriented VCF: its states are haplotypes.
        import gzip
        import json
        vcf = os.path.join(self.tmp, "oriented.vcf.gz")
        with gzip.open(vcf, "wt") as f:
            f.write("##fileformat=VCFv4.2\n##hapsweep-phaseOriented=REF is the allele of haplotype 1\n#CHROM\n")
        with open(prefix + "run.json") as f:
            run = json.load(f)
        run["inputs"]["vcf"]["path"] = vcf
        with open(prefix + "run.json", "w") as f:
            json.dump(run, f)
        page = os.path.join(self.tmp, "r.html")
        r = plot(prefix, "--html", page)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(page) as f:
            self.assertIn("haplotype 1", f.read())
        # A chromosome the report covers but the run did not finish; damaged manifests.
        run_fixture.write_manifest(prefix, barcodes, finished=("chrA",))
        for text, expected in [(None, "the run did not finish chrB"), ("{", "run.json: not JSON"),
                               ('{"format": "other"}', "not a hapsweep run manifest"),
                               ('{"format": "hapsweep-run 1", "chromosomes": [{"name": 1}]}', "is not a list of"),
                               ('{"format": "hapsweep-run 1", "chromosomes": [], "inputs": 3}', "no inputs.barcodes")]:
            if text is not None:
                with open(prefix + "run.json", "w") as f:
                    f.write(text)
            r = plot(prefix)
            self.assertEqual((r.returncode, r.stderr.count("\n")), (1, 1), r.stderr)
            self.assertIn(expected, r.stderr)

    def test_damaged_inputs_end_in_one_line_and_leave_the_older_outputs(self):
        R, S = "report_", "_viSegInfo.txt"
        cases = [  # (what, file under the prefix, old text, new text, expected in the message)
            ("unknown chromosome", R + "crossovers.tsv", "\tchrA\t400000", "\tchrZ\t400000", "'chrZ' is not one of"),
            ("unknown chromosome in the map", R + "map.tsv", "chrB\t1\t", "chrQ\t1\t", "'chrQ' is not one of"),
            ("NA position", R + "map.tsv", "chrA\t1\t", "chrA\tNA\t", "bin_start is 'NA'"),
            ("inf in the map", R + "map.tsv", "\t37.5\t37.5\t", "\t37.5\tinf\t", "cM_per_Mb is 'inf'"),
            ("nan count", R + "cells.tsv", "\t15\t10\t", "\t15\tnan\t", "snps is 'nan'"),
            ("truncated table", R + "crossovers.tsv", "", -3, "cut short"),
            ("short line", R + "cell_chroms.tsv", "\thaploid\n", "\n", "fields, the header has"),
            ("missing column", R + "map.tsv", "cM_per_Mb", "cM_per_Mbx", "no column 'cM_per_Mb'"),
            ("interval backwards", R + "crossovers.tsv", "\t99000\t", "\t990000\t", "ci_low 990000 lies after"),
            ("cell out of range", R + "crossovers.tsv", "AAAG-1\t2\t", "AAAG-1\t9\t", "cell 9"),
            ("hotspot elsewhere", R + "hotspots.tsv", "chrA", "chrX", "'chrX' is not one of"),
            ("inf in the curve", R + "coc.tsv", "\t0.05\n", "\tinf\n", "model_coc is 'inf'"),
            ("fine-scale rate backwards", R + "finemap.tsv", "\t50001\t100000\t", "\t150001\t100000\t",
             "start 150001 lies after end 100000"),
            ("a cell-chromosome lost", R + "cell_chroms.tsv", "AACT-1\t3\tchrA", "AACT-1\t3\tchrB", "expected 4 cells"),
            ("a damaged segment", "chrA" + S, "ithSperm0", "ithSperm9", "not a segment line"),
            ("no chromosome at all", R + "cell_chroms.tsv", None, "", "covers no chromosome"),
            ("no cell listed", "barcodes.tsv", None, "", "lists no cell"),
            ("an empty run", R + "cells.tsv", "\t15\t10\t", "\t0\t0\t", "no cell has reads at a SNP"),
            ("report of other cells", "barcodes.tsv", "AAAC-1", "AAAX-1", "are not the 4 cells"),
            ("segments missing", "chrB" + S, None, None, "chrB_viSegInfo.txt: missing"),
            ("no report", R + "cells.tsv", None, None, "run hapsweep-report"),
        ]
        for what, name, old, new, expected in cases:
            with self.subTest(what):
                folder = tempfile.mkdtemp(dir=self.tmp)
                prefix, barcodes = run_fixture.make_run(folder)
                path = barcodes if name == "barcodes.tsv" else prefix + name
                olds = {prefix + "report.pdf": b"old pdf", prefix + "report_overview.png": b"old png"}
                for out, data in olds.items():
                    with open(out, "wb") as f:
                        f.write(data)
                if isinstance(new, int):
                    os.truncate(path, os.path.getsize(path) + new)
                elif old is not None:
                    edit(path, old, new)
                elif new is None:
                    os.remove(path)
                else:
                    with open(path) as f:
                        header = f.readline() if name != "barcodes.tsv" else ""
                    with open(path, "w") as f:
                        f.write(header)
                r = plot(prefix, barcodes, "--html", os.path.join(folder, "r.html"))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("hapsweep-plot: "), r.stderr)
                self.assertIn(expected, r.stderr)
                for out, data in olds.items():
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), data)
                self.assertEqual(leftovers(folder), [])
                self.assertFalse(os.path.exists(os.path.join(folder, "r.html")))

    def test_a_full_disk_leaves_no_part_file(self):
        disk = os.path.join(self.tmp, "disk")
        os.mkdir(disk)
        if not mount_tmpfs(disk, 96):
            self.skipTest("cannot mount a small tmpfs here (needs root)")
        self.addCleanup(subprocess.run, ["umount", disk])
        prefix, barcodes = run_fixture.make_run(disk)
        r = plot(prefix, barcodes)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, r"^hapsweep-plot: cannot write .*report[^ ]*: No space left on device\n$")
        self.assertEqual(leftovers(disk), [])
        self.assertFalse(os.path.exists(prefix + "report.pdf") or os.path.exists(prefix + "report_overview.png"))

    def test_a_folder_at_one_target_replaces_no_output(self):
        prefix, barcodes = run_fixture.make_run(self.tmp)
        os.mkdir(os.path.join(self.tmp, "page.html"))
        r = plot(prefix, barcodes, "--html", os.path.join(self.tmp, "page.html"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^hapsweep-plot: cannot write .*page.html: Is a directory\n$")
        self.assertFalse(os.path.exists(prefix + "report.pdf") or os.path.exists(prefix + "report_overview.png"))
        self.assertEqual(leftovers(self.tmp), [])

    def test_outputs_never_write_through_a_symlink(self):
        prefix, barcodes = run_fixture.make_run(self.tmp)
        outside = os.path.join(self.tmp, "outside.txt")
        with open(outside, "w") as f:
            f.write("keep")
        # At the output itself and at the names earlier versions used for
        # their temporaries.
        for name in ("report.pdf", "report.pdf.part.pdf", "report_overview.png.part.png"):
            os.symlink(outside, prefix + name)
        r = plot(prefix, barcodes)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(outside) as f:
            self.assertEqual(f.read(), "keep")
        self.assertFalse(os.path.islink(prefix + "report.pdf"))
        self.assertGreater(pdf_pages(prefix + "report.pdf"), 1)


@unittest.skipUnless(CHROMIUM, "chromium is not installed (apt-get install chromium): the page is not opened")
class HtmlInBrowserTest(unittest.TestCase):
    def chromium(self, page, *args):
        profile = tempfile.mkdtemp(prefix="chromium-profile.")
        self.addCleanup(shutil.rmtree, profile, True)
        sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
        return subprocess.run([CHROMIUM, "--headless", *sandbox, "--disable-gpu", "--disable-background-networking",
                               "--disable-component-update", "--disable-sync", "--no-first-run",
                               f"--user-data-dir={profile}", "--virtual-time-budget=3000", "--enable-logging=stderr",
                               "--v=0", "--window-size=1200,1400", *args, "file://" + page],
                              capture_output=True, text=True, timeout=120)

    def test_page_renders_its_cell_browser_without_console_errors(self):
        tmp = tempfile.mkdtemp(prefix="hapsweep-html.")
        self.addCleanup(shutil.rmtree, tmp, True)
        prefix, barcodes = run_fixture.make_run(tmp)
        page = os.path.join(tmp, "report.html")
        r = plot(prefix, barcodes, "--html", page)
        self.assertEqual(r.returncode, 0, r.stderr)
        dom = self.chromium(page, "--dump-dom")
        self.assertEqual(dom.returncode, 0, dom.stderr)
        self.assertEqual([line for line in dom.stderr.splitlines() if ":CONSOLE" in line], [])
        # The script filled the cell picker and drew the first cell's tracks.
        self.assertEqual(dom.stdout.count("<option"), len(run_fixture.BARCODES))
        svg = re.search(r"<svg id=\"cell-svg\".*?</svg>", dom.stdout, re.S)
        self.assertIsNotNone(svg)
        self.assertGreater(svg.group(0).count("<rect"), 4)
        shot = os.path.join(tmp, "shot.png")
        r = self.chromium(page, f"--screenshot={shot}")
        self.assertEqual(r.returncode, 0, r.stderr)
        import matplotlib.image
        pixels = matplotlib.image.imread(shot)[..., :3]
        self.assertGreater((pixels.min(axis=2) < 0.9).mean(), 0.02, "the screenshot is nearly blank")


if __name__ == "__main__":
    unittest.main()
