#!/usr/bin/python3
"""Wall time and peak memory of hapsweep against the cost of decoding the BAM.

Makes (once, then reuses) a simulated dataset with tools/simulate.py: one
contig, --cells cells, --depth aggregate read depth, a SNP every 150 bp on
average (the dense set). From it derives
  - the sparse set: the first SNP of every 5 kb bin of the dense set, the
    same BAM;
  - the doubled BAM: every read twice, the copy carrying a barcode that is
    not in the cell list, so the same SNPs give the very same counts from
    twice the reads.

Then runs, each --repeats times, interleaved, under /usr/bin/time -v:
  - samtools view -c -@ T on the BAM: reading and decoding every record,
    the floor of any tool that looks at every read;
  - hapsweep --threads T on the dense set (VCF.gz and BCF) and on the
    sparse set, T in --threads;
  - hapsweep_perquery (one index query per SNP) on the dense set, once, at
    --threads 0; with --perquery-mb on the SNPs of the first megabases only,
    its time then scaled by the SNP count;
  - hapsweep on the doubled BAM with the dense SNPs (peak memory check);
  - hapsweep --minDP 0 on the dense set: every cell with a read at a SNP
    gets a count entry and a chain node (output and decoding bound; no
    target, shown for scale).
and prints a table (median wall time, largest peak resident set), the
ratios, whether each target is met, and whether the outputs agree byte for
byte between thread counts, the two read paths, the doubled BAM, VCF.gz and
BCF, and (with --reference-build) another build of hapsweep.

Needs samtools, bgzip, tabix and bcftools on the PATH and the built
hapsweep and hapsweep_perquery in --build.
"""

import argparse
import datetime
import gzip
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUFFIXES = ["_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx", "_viSegInfo.txt"]
CONTIG = "chr1"
SPARSE_BIN = 5000


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="directory with hapsweep and hapsweep_perquery")
    p.add_argument("--data", default="/tmp/hapsweep-bench", help="where datasets and outputs go")
    p.add_argument("--length-mb", type=float, default=20.0, help="contig length in megabases")
    p.add_argument("--cells", type=int, default=1000)
    p.add_argument("--depth", type=float, default=20.0, help="aggregate read depth over all cells")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--repeats", type=int, default=5, help="runs of each command; the median is shown")
    p.add_argument("--threads", default="0,4", help="thread counts, comma-separated")
    p.add_argument("--perquery-mb", type=float, default=0.0,
                   help="run the per-query path on the SNPs of the first N Mb only (0: all of them)")
    p.add_argument("--skip-perquery", action="store_true")
    p.add_argument("--reference-build", help="directory with another build of hapsweep whose outputs must be the same")
    return p.parse_args(argv)


def sh(cmd, **kw):
    subprocess.run(cmd, shell=True, check=True, **kw)


def make_dataset(a):
    name = f"sim-{a.length_mb:g}mb-{a.cells}c-{a.depth:g}x-s{a.seed}"
    d = os.path.join(a.data, name)
    stamp = os.path.join(d, "complete")
    if not os.path.exists(stamp):
        shutil.rmtree(d, ignore_errors=True)
        length = int(a.length_mb * 1_000_000)
        print(f"simulating {name} ...", file=sys.stderr, flush=True)
        subprocess.run(["/usr/bin/python3", os.path.join(REPO, "tools", "simulate.py"), "--out-dir", d,
                        "--prefix", "dense", "--quiet", "--threads", "4", "--seed", str(a.seed),
                        "--cells", str(a.cells), "--chroms", f"{CONTIG}:{length}", "--snp-spacing", "150",
                        "--coverage", repr(a.depth / a.cells), "--cmPmb", "100"], check=True)
        thin_vcf(os.path.join(d, "dense.vcf.gz"), os.path.join(d, "sparse.vcf.gz"), 0, SPARSE_BIN)
        print("doubling the BAM ...", file=sys.stderr, flush=True)
        bam = os.path.join(d, "dense.bam")
        copy = os.path.join(d, "copy.bam")
        sh(f"samtools view -h --no-PG '{bam}' | sed -e '/^@/!s/\\tCB:Z:/\\tCB:Z:copy-/' "
           f"| samtools view -b --no-PG -@ 4 -o '{copy}' -")
        sh(f"samtools merge -f --no-PG -@ 4 -o '{d}/doubled.bam' '{bam}' '{copy}' && samtools index '{d}/doubled.bam'")
        os.remove(copy)
        open(stamp, "w").close()
    return d


def thin_vcf(src, dst, limit_bp, bin_bp):
    """Copies the header and, of the records, the first of each bin_bp bin
    (bin_bp 0: all) lying below limit_bp (0: no limit)."""
    last_bin = -1
    with gzip.open(src, "rt") as fin, open(dst, "wb") as fout:
        bgz = subprocess.Popen(["bgzip", "-c"], stdin=subprocess.PIPE, stdout=fout)
        for line in fin:
            if not line.startswith("#"):
                pos = int(line.split("\t", 2)[1])
                if limit_bp and pos > limit_bp:
                    break
                if bin_bp:
                    b = pos // bin_bp
                    if b == last_bin:
                        continue
                    last_bin = b
            bgz.stdin.write(line.encode())
        bgz.stdin.close()
        if bgz.wait() != 0:
            sys.exit("bgzip failed")
    sh(f"tabix -f -p vcf '{dst}'")


def count_records(vcf):
    with gzip.open(vcf, "rt") as f:
        return sum(1 for line in f if not line.startswith("#"))


def timed(cmd, stdout_path):
    """Runs cmd under /usr/bin/time -v; gives (wall seconds, peak RSS in KB)."""
    with open(stdout_path, "wb") as out:
        res = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=out, stderr=subprocess.PIPE)
    err = res.stderr.decode(errors="replace")
    if res.returncode != 0:
        sys.exit(f"failed ({res.returncode}): {' '.join(cmd)}\n{err}")
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", err)
    parts = [float(x) for x in m.group(1).split(":")]
    wall = parts[-1] + 60 * parts[-2] + (3600 * parts[-3] if len(parts) > 2 else 0)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    return wall, rss


def digest(prefix):
    h = hashlib.sha256()
    for s in SUFFIXES:
        with open(prefix + CONTIG + s, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} CPUs (nproc {subprocess.run(['nproc'], capture_output=True, text=True).stdout.strip()}), {model}"


def main(argv=None):
    a = parse_args(argv)
    hapsweep = os.path.join(a.build, "hapsweep")
    perquery = os.path.join(a.build, "hapsweep_perquery")
    for exe in (hapsweep, perquery, "/usr/bin/time"):
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe} (the time package provides /usr/bin/time)")
    threads = [int(t) for t in a.threads.split(",")]
    d = make_dataset(a)
    bam, doubled = os.path.join(d, "dense.bam"), os.path.join(d, "doubled.bam")
    barcodes = os.path.join(d, "dense.barcodes.tsv")
    vcfs = {"dense": os.path.join(d, "dense.vcf.gz"), "sparse": os.path.join(d, "sparse.vcf.gz"),
            "dense BCF": os.path.join(d, "dense.bcf")}
    out = os.path.join(a.data, "out")
    os.makedirs(out, exist_ok=True)
    nsnp = {k: count_records(vcfs[k]) for k in ("dense", "sparse")}
    nreads = int(subprocess.run(["samtools", "view", "-c", bam], capture_output=True, text=True, check=True).stdout)

    def hs(exe, t, vcf, prefix, extra=(), which=bam):
        return [exe, "--threads", str(t), "--chrom", CONTIG, "--maxTotalDP", "200", *extra,
                which, vcf, barcodes, os.path.join(out, prefix)]

    # name -> (command, thread count of the samtools run it compares with, or None)
    jobs = {}
    for t in threads:
        jobs[f"samtools view -c -@ {t}"] = (["samtools", "view", "-c", "-@", str(t), bam], None)
    for density in ("dense", "dense BCF", "sparse"):
        for t in threads:
            prefix = f"{density.replace(' ', '_')}_t{t}_"
            jobs[f"hapsweep {density} --threads {t}"] = (hs(hapsweep, t, vcfs[density], prefix), t)
    jobs["hapsweep dense --threads 0, doubled BAM"] = (hs(hapsweep, 0, vcfs["dense"], "doubled_", which=doubled), None)
    for t in threads:
        jobs[f"hapsweep dense --threads {t} --minDP 0"] = (
            hs(hapsweep, t, vcfs["dense"], f"mindp0_t{t}_", ["--minDP", "0"]), t)

    results = {name: [] for name in jobs}
    for rep in range(a.repeats):
        print(f"round {rep + 1} of {a.repeats} ...", file=sys.stderr, flush=True)
        for name, (cmd, _) in jobs.items():
            results[name].append(timed(cmd, os.path.join(out, "stdout.txt")))

    pq = None
    if not a.skip_perquery:
        pq_vcf, pq_snps = vcfs["dense"], nsnp["dense"]
        if a.perquery_mb > 0:
            pq_vcf = os.path.join(d, f"dense-first{a.perquery_mb:g}mb.vcf.gz")
            thin_vcf(vcfs["dense"], pq_vcf, int(a.perquery_mb * 1_000_000), 0)
            pq_snps = count_records(pq_vcf)
        print("per-query path ...", file=sys.stderr, flush=True)
        wall, rss = timed(hs(perquery, 0, pq_vcf, "perquery_"), os.path.join(out, "stdout.txt"))
        pq = (wall * nsnp["dense"] / pq_snps, rss, pq_snps)

    def med(name):
        return statistics.median(w for w, _ in results[name])

    def fastest(name):
        return min(w for w, _ in results[name])

    def peak(name):
        return max(r for _, r in results[name])

    print()
    print(f"date: {datetime.date.today().isoformat()}; machine: {machine()}")
    print(f"data: {CONTIG} {a.length_mb:g} Mb, {a.cells} cells, {a.depth:g}x aggregate depth, "
          f"{nreads} reads; dense {nsnp['dense']} SNPs, sparse {nsnp['sparse']} SNPs; "
          f"{a.repeats} runs of each command, interleaved; peak RSS = the largest of them")
    print()
    print("| command | wall s, median | wall s, fastest | peak RSS MB | median vs samtools, same threads |")
    print("|---|---:|---:|---:|---:|")
    floor = {t: med(f"samtools view -c -@ {t}") for t in threads}
    for name, (_, t) in jobs.items():
        ratio = f"{med(name) / floor[t]:.2f}x" if t is not None else ""
        print(f"| {name} | {med(name):.2f} | {fastest(name):.2f} | {peak(name) / 1024:.1f} | {ratio} |")
    if pq:
        scaled = "" if a.perquery_mb <= 0 else f" (run on {pq[2]} SNPs, time scaled by SNP count)"
        ratio = f"{pq[0] / floor[0]:.2f}x" if 0 in floor else ""
        print(f"| hapsweep_perquery dense --threads 0{scaled} | {pq[0]:.2f} | (one run) | {pq[1] / 1024:.1f} | {ratio} |")
    print()

    checks = []
    for density in ("dense", "sparse"):
        for t in threads:
            r = med(f"hapsweep {density} --threads {t}") / floor[t]
            checks.append((f"{density} SNPs, threads {t}: hapsweep / samtools view -c = {r:.2f} (target <= 1.3)", r <= 1.3))
    if pq and 0 in threads:
        s = pq[0] / med("hapsweep dense --threads 0")
        checks.append((f"dense SNPs: per-query path / forward path = {s:.1f}x (target >= 30)", s >= 30))
    grow = peak("hapsweep dense --threads 0, doubled BAM") / peak("hapsweep dense --threads 0") if 0 in threads else None
    if grow is not None:
        checks.append((f"peak memory, doubled BAM / BAM = {grow:.3f} (target <= 1.10)", grow <= 1.10))

    same = []
    ref = digest(os.path.join(out, f"dense_t{threads[0]}_"))
    same.append(("dense: every thread count", all(digest(os.path.join(out, f"dense_t{t}_")) == ref for t in threads)))
    if pq and a.perquery_mb <= 0:
        same.append(("dense: per-query path", digest(os.path.join(out, "perquery_")) == ref))
    same.append(("dense: doubled BAM", digest(os.path.join(out, "doubled_")) == ref))
    same.append(("dense: BCF", all(digest(os.path.join(out, f"dense_BCF_t{t}_")) == ref for t in threads)))
    sref = digest(os.path.join(out, f"sparse_t{threads[0]}_"))
    same.append(("sparse: every thread count", all(digest(os.path.join(out, f"sparse_t{t}_")) == sref for t in threads)))
    mref = digest(os.path.join(out, f"mindp0_t{threads[0]}_"))
    same.append(("dense --minDP 0: every thread count",
                 all(digest(os.path.join(out, f"mindp0_t{t}_")) == mref for t in threads)))
    if a.reference_build:
        other = os.path.join(a.reference_build, "hapsweep")
        for prefix, vcf, extra in ((f"dense_t{threads[0]}_", vcfs["dense"], ()),
                                   (f"sparse_t{threads[0]}_", vcfs["sparse"], ()),
                                   (f"mindp0_t{threads[0]}_", vcfs["dense"], ("--minDP", "0"))):
            timed(hs(other, 0, vcf, "reference_", extra), os.path.join(out, "stdout.txt"))
            same.append((f"{prefix.rstrip('_')}: {other}",
                         digest(os.path.join(out, "reference_")) == digest(os.path.join(out, prefix))))
    for text, ok in checks:
        print(f"{'met   ' if ok else 'MISSED'}  {text}")
    for text, ok in same:
        print(f"{'same  ' if ok else 'DIFFER'}  outputs byte-identical, {text}")
    return 0 if all(ok for _, ok in same) else 1


if __name__ == "__main__":
    sys.exit(main())
