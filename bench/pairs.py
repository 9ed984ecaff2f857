#!/usr/bin/python3
"""hapsweep against samtools view -c in alternating pairs, thread by thread.

On the datasets of bench/run.py (one per --seeds value, made once with
tools/simulate.py and reused), for each SNP set (dense, sparse) and each
thread count T of --threads, runs --pairs times in turn
    hapsweep --threads T   and   samtools view -c -@ T   (the decoding floor)
and prints per line the median wall time of each, the median of the
pair-by-pair ratios (the figure quoted: a pair shares the machine's speed of
the moment), and the median CPU time (user + system) of each. Then:
  - the CPU that --threads 1 adds to --threads 0, for hapsweep and for
    samtools (what handing the decompression to a worker costs);
  - hapsweep's median wall time at the largest thread count against the one
    before it;
  - memory per count entry: the peak resident set of --minDP 0 runs (every
    cell with a read at a SNP gets an entry) against the entries they write;
  - with --million: the peak with a list of 1,000,000 barcodes of which the
    dataset's own cells alone have reads, against the list of those cells
    (and, with --reference-build, the same two runs of that build in turn;
    --million-only measures only these);
  - with --reference-build: whether every output file of each configuration
    is byte-identical to that build's.
Needs /usr/bin/time (Debian package `time`), samtools, bgzip, tabix,
bcftools and python3-numpy (for the simulator).
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the datasets and their layout)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(run.REPO, "build"), help="directory with hapsweep")
    p.add_argument("--data", default="/tmp/hapsweep-bench", help="where datasets and outputs go")
    p.add_argument("--seeds", default="7,11", help="one dataset per simulator seed, comma-separated")
    p.add_argument("--threads", default="0,1,2,4,8", help="thread counts, comma-separated")
    p.add_argument("--pairs", type=int, default=7, help="alternating pairs per line")
    p.add_argument("--target", type=float, default=1.2, help="largest median pair ratio that meets the target")
    p.add_argument("--million", action="store_true", help="also measure a list of 1,000,000 barcodes")
    p.add_argument("--million-only", action="store_true", help="measure only the lists of --million")
    p.add_argument("--reference-build", help="directory with another build of hapsweep whose outputs must be the same")
    return p.parse_args(argv)


def measured(cmd):
    """Runs cmd with its output thrown away; gives (wall s, cpu s, peak RSS KB).

    CPU and peak memory come from /usr/bin/time: a child of this script
    would report in its own peak the memory of the script it was forked from.
    """
    report = os.path.join(tempfile.gettempdir(), f"hapsweep-pairs-{os.getpid()}.time")
    start = time.monotonic()
    res = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%U %S %M"] + cmd,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if res.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{res.stderr.decode(errors='replace')}")
    with open(report) as f:
        user, system, peak = f.read().split()[-3:]
    return wall, float(user) + float(system), int(peak)


def hapsweep_cmd(exe, d, vcf, threads, prefix, extra=(), barcodes=None):
    return [exe, "--threads", str(threads), "--chrom", run.CONTIG, "--maxTotalDP", "200", *extra,
            os.path.join(d, "dense.bam"), os.path.join(d, vcf), barcodes or os.path.join(d, "dense.barcodes.tsv"),
            prefix]


def entries_written(prefix):
    with open(prefix + run.CONTIG + "_vi.mtx") as f:
        f.readline()
        return int(f.readline().split()[2])


def same_outputs(a, b):
    for suffix in run.SUFFIXES:
        with open(a + run.CONTIG + suffix, "rb") as fa, open(b + run.CONTIG + suffix, "rb") as fb:
            if fa.read() != fb.read():
                return False
    return True


def million_list(d, path):
    """The dataset's cells among 999,000 other barcodes, in a fixed shuffled order."""
    with open(os.path.join(d, "dense.barcodes.tsv")) as f:
        real = [line.strip() for line in f if line.strip()]
    rng = random.Random(5)
    taken = set(real)
    fake = []
    while len(fake) < 1_000_000 - len(real):
        b = "".join(rng.choice("ACGT") for _ in range(16)) + "-1"
        if b not in taken:
            taken.add(b)
            fake.append(b)
    every = fake + real
    rng.shuffle(every)
    with open(path, "w") as f:
        f.write("\n".join(every) + "\n")


def million_peaks(exe, d, big, out, name):
    """(wall s, cpu s, peak KB) of the run with the dataset's own cells and of the one with the million list."""
    own = measured(hapsweep_cmd(exe, d, "dense.vcf.gz", 0, os.path.join(out, f"own_{name}_")))
    many = measured(hapsweep_cmd(exe, d, "dense.vcf.gz", 0, os.path.join(out, f"million_{name}_"), barcodes=big))
    return own, many


def main(argv=None):
    a = parse_args(argv)
    a.million = a.million or a.million_only
    exe = os.path.join(a.build, "hapsweep")
    threads = [int(t) for t in a.threads.split(",")]
    out = os.path.join(a.data, "out-pairs")
    os.makedirs(out, exist_ok=True)
    lines, checks = [], []
    print(f"machine: {run.machine()}; {a.pairs} alternating pairs per line; figures are medians")
    print()
    if not a.million_only:
        print("| data | SNPs | threads | samtools wall s | hapsweep wall s | median pair ratio | samtools cpu s | hapsweep cpu s |")
        print("|---|---|---:|---:|---:|---:|---:|---:|")
    for seed in a.seeds.split(","):
        d = run.make_dataset(run.parse_args(["--data", a.data, "--seed", seed]))
        bam = os.path.join(d, "dense.bam")
        hs_wall = {}
        for density in () if a.million_only else ("dense", "sparse"):
            cpu = {}
            for t in threads:
                prefix = os.path.join(out, f"s{seed}_{density}_t{t}_")
                pairs = []
                for _ in range(a.pairs):
                    h = measured(hapsweep_cmd(exe, d, f"{density}.vcf.gz", t, prefix))
                    s = measured(["samtools", "view", "-c", "-@", str(t), bam])
                    pairs.append((h, s))
                ratio = statistics.median(h[0] / s[0] for h, s in pairs)
                med = [statistics.median(x[i] for x in row) for row in zip(*pairs) for i in (0, 1)]
                h_wall, h_cpu, s_wall, s_cpu = med
                cpu[t] = (h_cpu, s_cpu)
                hs_wall[(density, t)] = h_wall
                print(f"| seed {seed} | {density} | {t} | {s_wall:.3f} | {h_wall:.3f} | {ratio:.3f}x | {s_cpu:.3f} | {h_cpu:.3f} |",
                      flush=True)
                checks.append((f"seed {seed} {density} threads {t}: hapsweep / samtools view -c = {ratio:.3f} "
                               f"(target <= {a.target})", ratio <= a.target))
                if a.reference_build:
                    ref = os.path.join(out, f"s{seed}_{density}_t{t}_reference_")
                    measured(hapsweep_cmd(os.path.join(a.reference_build, "hapsweep"), d, f"{density}.vcf.gz", 0, ref))
                    checks.append((f"seed {seed} {density} threads {t}: outputs byte-identical to {a.reference_build}",
                                   same_outputs(prefix, ref)))
            if 0 in cpu and 1 in cpu:
                lines.append(f"seed {seed} {density}: CPU added by --threads 1 over 0: hapsweep "
                             f"{cpu[1][0] - cpu[0][0]:+.3f} s, samtools {cpu[1][1] - cpu[0][1]:+.3f} s")
            if len(threads) > 1:
                hi, lo = threads[-1], threads[-2]
                r = hs_wall[(density, hi)] / hs_wall[(density, lo)]
                checks.append((f"seed {seed} {density}: hapsweep wall at {hi} threads / at {lo} = {r:.3f} "
                               "(target <= 1)", r <= 1.0))
        for t in () if a.million_only else (0, 4):
            prefix = os.path.join(out, f"s{seed}_mindp0_t{t}_")
            runs = [measured(hapsweep_cmd(exe, d, "dense.vcf.gz", t, prefix, ("--minDP", "0"))) for _ in range(3)]
            peak = max(r[2] for r in runs) * 1024
            n = entries_written(prefix)
            per = peak / n
            lines.append(f"seed {seed} --minDP 0 --threads {t}: peak {peak / 2**20:.1f} MiB for {n} entries")
            checks.append((f"seed {seed} --minDP 0 --threads {t}: {per:.1f} bytes per count entry (target <= 24)",
                           per <= 24))
        if a.million:
            big = os.path.join(a.data, f"million-s{seed}.tsv")
            if not os.path.exists(big):
                million_list(d, big)
            builds = [("this build", exe)]
            if a.reference_build:
                builds.append(("reference build", os.path.join(a.reference_build, "hapsweep")))
            peaks = {name: [] for name, _ in builds}
            for _ in range(3):  # the builds in turn
                for k, (name, path) in enumerate(builds):
                    peaks[name].append(million_peaks(path, d, big, out, f"b{k}"))
            for name, _ in builds:
                own = max(p[0][2] for p in peaks[name])
                many = max(p[1][2] for p in peaks[name])
                walls = [statistics.median(p[i][0] for p in peaks[name]) for i in (0, 1)]
                lines.append(f"seed {seed} barcode lists, {name}: peak {own / 1024:.1f} MiB with the 1,000 cells, "
                             f"{many / 1024:.1f} MiB with 1,000,000 barcodes ({many / own:.2f}x); "
                             f"median wall {walls[0]:.2f} s and {walls[1]:.2f} s")
                if name == "this build":
                    checks.append((f"seed {seed}: peak with 1,000,000 listed / with the 1,000 = {many / own:.2f} "
                                   "(target <= 1.5)", many / own <= 1.5))
            if a.reference_build:
                checks.append((f"seed {seed} barcode lists: outputs byte-identical to {a.reference_build}",
                               same_outputs(os.path.join(out, "million_b0_"), os.path.join(out, "million_b1_"))
                               and same_outputs(os.path.join(out, "own_b0_"), os.path.join(out, "own_b1_"))))
    print()
    for line in lines:
        print(line)
    for text, ok in checks:
        print(f"{'met   ' if ok else 'MISSED'}  {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
