#!/usr/bin/python3
"""The own BAM reader against samtools and a plain libdeflate inflate + walk.

On the dataset of bench/run.py (made once with tools/simulate.py and reused)
runs, for each SNP set (dense, sparse) and each thread count N of
--threads, --pairs alternating rounds of
    hapsweep --threads N       (the build in --build)
    samtools view -c -@ N      (htslib decoding every record)
    inflate_walk FILE N        (bench/inflate_walk.c: every block inflated with
                                libdeflate and its CRC32 checked, every record
                                walked in place; nothing else)
and prints per line the median wall and CPU time (user + system) of each and
the median of the round-by-round ratios (a round shares the machine's speed
of the moment). Then, on the genome of bench/genome.py (21 chromosomes),
--genome-pairs rounds of hapsweep --threads 8 over every chromosome against
samtools view -c -@ 8 and inflate_walk 8; the peak memory per count entry of
--minDP 0 runs at --threads 0 and 4; the machine's load average before and
after; and, with --reference-build, whether every output file is
byte-identical to that build's.
Needs /usr/bin/time, samtools, bgzip, tabix, bcftools, cc and libdeflate-dev.
"""

import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import genome  # noqa: E402
import pairs  # noqa: E402
import run  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(run.REPO, "build-release"), help="directory with hapsweep")
    p.add_argument("--data", default="/tmp/hapsweep-bench", help="where datasets and outputs go")
    p.add_argument("--genome-data", default="/tmp/hapsweep-bench-genome", help="where bench/genome.py keeps its genome")
    p.add_argument("--threads", default="0,1,2,4,8", help="thread counts, comma-separated")
    p.add_argument("--pairs", type=int, default=7, help="alternating rounds per line")
    p.add_argument("--genome-pairs", type=int, default=5, help="alternating rounds of the whole genome (0: skip it)")
    p.add_argument("--reference-build", help="directory with another build of hapsweep whose outputs must be the same")
    p.add_argument("--memory-only", action="store_true", help="measure only the memory per count entry")
    return p.parse_args(argv)


def build_inflate_walk(data):
    exe = os.path.join(data, "inflate_walk")
    src = os.path.join(run.REPO, "bench", "inflate_walk.c")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.run(["cc", "-O2", "-o", exe, src, "-ldeflate", "-lpthread"], check=True)
    return exe


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def rounds(commands, count):
    """count rounds of the commands in turn; per command the list of (wall, cpu, peak)."""
    got = [[] for _ in commands]
    for _ in range(count):
        for i, cmd in enumerate(commands):
            got[i].append(pairs.measured(cmd))
    return got


def line(label, got, names):
    wall = [statistics.median(r[0] for r in g) for g in got]
    cpu = [statistics.median(r[1] for r in g) for g in got]
    ratio = lambda i, k: statistics.median(a[k] / b[k] for a, b in zip(got[0], got[i]))  # noqa: E731
    cells = [f"{w:.3f} / {c:.3f}" for w, c in zip(wall, cpu)]
    print(f"| {label} | " + " | ".join(cells) + f" | {ratio(1, 0):.2f} / {ratio(1, 1):.2f} | "
          f"{ratio(2, 0):.2f} / {ratio(2, 1):.2f} |", flush=True)
    return {"wall": ratio(1, 0), "cpu": ratio(1, 1), "walk_wall": ratio(2, 0), "walk_cpu": ratio(2, 1)}


def main(argv=None):
    a = parse_args(argv)
    exe = os.path.join(a.build, "hapsweep")
    walker = build_inflate_walk(a.data)
    threads = [int(t) for t in a.threads.split(",")]
    d = run.make_dataset(run.parse_args(["--data", a.data]))
    bam = os.path.join(d, "dense.bam")
    out = os.path.join(a.data, "out-own")
    os.makedirs(out, exist_ok=True)
    print(f"machine: {run.machine()}; load average before: {load()}; {a.pairs} alternating rounds per line")
    print()
    print("| data, threads | hapsweep wall / cpu s | samtools view -c wall / cpu s | inflate_walk wall / cpu s "
          "| hapsweep / samtools, wall / cpu | hapsweep / inflate_walk, wall / cpu |")
    print("|---|---:|---:|---:|---:|---:|")
    ratios, checks = {}, []
    for density in () if a.memory_only else ("dense", "sparse"):
        for t in threads:
            prefix = os.path.join(out, f"{density}_t{t}_")
            got = rounds([pairs.hapsweep_cmd(exe, d, f"{density}.vcf.gz", t, prefix),
                          ["samtools", "view", "-c", "-@", str(t), bam], [walker, bam, str(t)]], a.pairs)
            ratios[(density, t)] = line(f"{density}, {t}", got, None)
            if a.reference_build:
                ref = os.path.join(out, f"{density}_t{t}_reference_")
                pairs.measured(pairs.hapsweep_cmd(os.path.join(a.reference_build, "hapsweep"), d, f"{density}.vcf.gz",
                                                  t, ref))
                checks.append((f"{density} threads {t}: outputs byte-identical to {a.reference_build}",
                               pairs.same_outputs(prefix, ref)))
    if a.genome_pairs > 0 and not a.memory_only:
        g = os.path.join(genome.make_genome(genome.parse_args(["--data", a.genome_data])), "g")
        every = ",".join(genome.CHROMS)
        cmd = [exe, "--threads", "8", "--maxTotalDP", "200", "--chrom", every, g + ".bam", g + ".vcf.gz",
               g + ".barcodes.tsv", os.path.join(out, "genome_")]
        got = rounds([cmd, ["samtools", "view", "-c", "-@", "8", g + ".bam"], [walker, g + ".bam", "8"]],
                     a.genome_pairs)
        ratios["genome"] = line("genome (21 chromosomes), 8", got, None)
    print()
    for t in (0, 4):
        builds = [("this build", exe)]
        if a.reference_build:
            builds.append(("reference build", os.path.join(a.reference_build, "hapsweep")))
        per = {}
        for name, program in builds:
            prefix = os.path.join(out, f"mindp0_t{t}_{name[0]}_")
            peak = max(pairs.measured(pairs.hapsweep_cmd(program, d, "dense.vcf.gz", t, prefix, ("--minDP", "0")))[2]
                       for _ in range(3)) * 1024
            n = pairs.entries_written(prefix)
            per[name] = peak / n
            print(f"--minDP 0 --threads {t}, {name}: peak {peak / 2**20:.1f} MiB for {n} entries, "
                  f"{peak / n:.1f} bytes per entry")
        if a.reference_build:
            checks.append((f"--minDP 0 --threads {t}: {per['this build']:.1f} bytes per count entry "
                           f"(target <= the reference build's {per['reference build']:.1f})",
                           per["this build"] <= per["reference build"]))
    print(f"load average after: {load()}")
    targets = [("dense", 0, "cpu", 1.0), ("dense", 2, "wall", 0.6), ("dense", 4, "wall", 0.5), ("dense", 8, "wall", 0.5),
               ("sparse", 0, "cpu", 0.9), ("sparse", 4, "wall", 0.5), ("sparse", 8, "wall", 0.5)]
    for density, t, kind, limit in targets:
        if (density, t) in ratios:
            r = ratios[(density, t)][kind]
            checks.append((f"{density} threads {t}: hapsweep / samtools, {kind} = {r:.2f} (target <= {limit})", r <= limit))
    for key, r in ratios.items():
        if key == "genome":
            checks.append((f"genome threads 8: hapsweep / samtools, wall = {r['wall']:.2f} (target <= 0.35)",
                           r["wall"] <= 0.35))
        elif key[1] > 0:
            checks.append((f"{key[0]} threads {key[1]}: hapsweep / inflate_walk, wall = {r['walk_wall']:.2f} "
                           "(target <= 1.3)", r["walk_wall"] <= 1.3))
    for text, ok in checks:
        print(f"{'met   ' if ok else 'MISSED'}  {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
