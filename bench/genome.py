#!/usr/bin/python3
"""Whole-genome runs: chromosomes on workers against the single-stream build.

Makes (once, then reuses) a simulated genome with tools/simulate.py: 21
chromosomes (chr1 to chr19, chrX, chrY; 7.0 Mb falling by 0.2 Mb to 3.4 Mb,
then 5 Mb and 2 Mb: 105.8 Mb), --cells cells, --depth aggregate depth, a SNP
every 150 bp on average. Builds (once) a Release build of --base-commit,
the single-stream program before chromosome workers, from `git archive`
in a folder under --data.

Then runs, each --repeats times, interleaved, under /usr/bin/time -v, over
all 21 chromosomes:
  - samtools view -c -@ 8 on the BAM;
  - the base build and this build at --threads 8 and --threads 2, and at
    --threads 2 pinned to two processors (taskset -c 0,1: a 2-core machine);
  - this build at --threads 1, 4 and 14 (with 2 and 8: the scaling curve);
  - base and this build on chr1 alone at --threads 0 and 4, three times
    a round (the single-chromosome path must not get slower);
once more this build at 2, 8 and 14 threads sampling the process's thread
count, and prints a table (median wall, largest peak RSS), the ratios, the
targets, and whether every run's standard output and files are the same
bytes as the base build's.
"""

import argparse
import datetime
import hashlib
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import timed  # noqa: E402  (wall time and peak memory under /usr/bin/time)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUFFIXES = ["_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx", "_viSegInfo.txt"]
NAMES = [str(i) for i in range(1, 20)] + ["X", "Y"]
LENGTHS_MB = [7.0 - 0.2 * i for i in range(19)] + [5.0, 2.0]
CHROMS = ["chr" + n for n in NAMES]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(REPO, "build-release"), help="Release build with hapsweep")
    p.add_argument("--base-commit", default="df2c6df",
                   help="commit of the single-stream build to compare with (default: the one before workers)")
    p.add_argument("--data", default="/tmp/hapsweep-bench-genome", help="where the genome, builds and outputs go")
    p.add_argument("--cells", type=int, default=1000)
    p.add_argument("--depth", type=float, default=20.0, help="aggregate read depth over all cells")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--jobs", type=int, default=3, help="build jobs for the base build")
    return p.parse_args(argv)


def make_genome(a):
    d = os.path.join(a.data, f"genome21-{a.cells}c-{a.depth:g}x-s{a.seed}")
    if not os.path.exists(os.path.join(d, "complete")):
        chroms = ",".join(f"chr{n}:{int(round(mb * 1e6))}" for n, mb in zip(NAMES, LENGTHS_MB))
        print("simulating the genome (about 2 minutes) ...", file=sys.stderr, flush=True)
        subprocess.run(["/usr/bin/python3", os.path.join(REPO, "tools", "simulate.py"), "--out-dir", d,
                        "--prefix", "g", "--quiet", "--threads", "3", "--seed", str(a.seed), "--cells", str(a.cells),
                        "--chroms", chroms, "--snp-spacing", "150", "--coverage", repr(a.depth / a.cells)],
                       check=True)
        open(os.path.join(d, "complete"), "w").close()
    return d


def build_base(a):
    src = os.path.join(a.data, f"base-{a.base_commit}-src")
    build = os.path.join(a.data, f"base-{a.base_commit}-build")
    program = os.path.join(build, "hapsweep")
    if not os.path.exists(program):
        print(f"building {a.base_commit} (Release) ...", file=sys.stderr, flush=True)
        os.makedirs(src, exist_ok=True)
        subprocess.run(f"git -C '{REPO}' archive '{a.base_commit}' | tar -x -C '{src}'", shell=True, check=True)
        subprocess.run(["cmake", "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DHAPSWEEP_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j", str(a.jobs), "--target", "hapsweep"], check=True,
                       stdout=subprocess.DEVNULL)
    return program


def most_threads(cmd):
    """Runs cmd and samples the number of its threads every 10 ms; the largest seen."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    most = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                most = max(most, int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1)))
        except (OSError, AttributeError):
            pass
        time.sleep(0.01)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}")
    return most


def digest(prefix, chroms, stdout_path):
    h = hashlib.sha256(open(stdout_path, "rb").read())
    for c in chroms:
        for s in SUFFIXES:
            h.update(open(prefix + c + s, "rb").read())
    return h.hexdigest()


def main(argv=None):
    a = parse_args(argv)
    genome = make_genome(a)
    base = build_base(a)
    new = os.path.join(a.build, "hapsweep")
    out = os.path.join(a.data, "out")
    os.makedirs(out, exist_ok=True)
    g = os.path.join(genome, "g")
    inputs = [g + ".bam", g + ".vcf.gz", g + ".barcodes.tsv"]
    every = ",".join(CHROMS)

    def run(program, threads, chroms):
        return [program, "--threads", str(threads), "--maxTotalDP", "200", "--chrom", chroms] + inputs

    rows = [("samtools view -c -@ 8", ["samtools", "view", "-c", "-@", "8", g + ".bam"], None)]
    for t in (8, 2):
        rows.append((f"base --threads {t}", run(base, t, every), CHROMS))
        rows.append((f"hapsweep --threads {t}", run(new, t, every), CHROMS))
    # A 2-core machine: both builds on two processors only.
    pin = ["taskset", "-c", "0,1"]
    rows.append(("base --threads 2, 2 CPUs", pin + run(base, 2, every), CHROMS))
    rows.append(("hapsweep --threads 2, 2 CPUs", pin + run(new, 2, every), CHROMS))
    for t in (1, 4, 14):
        rows.append((f"hapsweep --threads {t}", run(new, t, every), CHROMS))
    for t in (0, 4):
        rows.append((f"base chr1 --threads {t}", run(base, t, "chr1"), ["chr1"]))
        rows.append((f"hapsweep chr1 --threads {t}", run(new, t, "chr1"), ["chr1"]))

    walls = {name: [] for name, _, _ in rows}
    peaks = {name: 0 for name, _, _ in rows}
    digests = {}
    for r in range(a.repeats):
        print(f"round {r + 1} of {a.repeats} ...", file=sys.stderr, flush=True)
        for i, (name, cmd, chroms) in enumerate(rows):
            prefix = os.path.join(out, f"row{i}_")
            stdout_path = prefix + "stdout"
            cmd = cmd + [prefix] if chroms else cmd
            # The runs on chr1 alone take a few tenths of a second: three
            # of each per round, so their medians hold up on a busy machine.
            for _ in range(3 if chroms == ["chr1"] else 1):
                wall, rss = timed(cmd, stdout_path)
                walls[name].append(wall)
                peaks[name] = max(peaks[name], rss)
            if chroms and r == 0:
                digests[name] = digest(prefix, chroms, stdout_path)
    threads = {t: most_threads(run(new, t, every) + [os.path.join(out, "threads_")]) for t in (2, 8, 14)}

    med = {name: statistics.median(w) for name, w in walls.items()}
    cpu = open("/proc/cpuinfo").read()
    model = re.search(r"model name\s*:\s*(.*)", cpu)
    print(f"Date: {datetime.date.today()}. Machine: {os.cpu_count()} CPUs, "
          f"{model.group(1) if model else 'unknown'}. {a.repeats} runs of each command, interleaved.\n")
    print("| command | wall s, median | wall s, fastest | peak RSS MB |")
    print("|---|---:|---:|---:|")
    for name, _, _ in rows:
        print(f"| {name} | {med[name]:.2f} | {min(walls[name]):.2f} | {peaks[name] / 1024:.1f} |")
    print("\nScaling, all 21 chromosomes (wall s, median; speed-up against --threads 1):")
    one = med["hapsweep --threads 1"]
    for t in (1, 2, 4, 8, 14):
        name = f"hapsweep --threads {t}"
        print(f"  threads {t:2d}: {med[name]:.2f} s  {one / med[name]:.2f}x")
    print("\nMost threads seen: " + ", ".join(f"--threads {t}: {n}" for t, n in threads.items()))

    def target(label, value, limit):
        print(f"{'met   ' if value <= limit else 'MISSED'}  {label} = {value:.2f} (target <= {limit})")

    print()
    target("all chromosomes, threads 8: hapsweep / base", med["hapsweep --threads 8"] / med["base --threads 8"], 0.35)
    target("all chromosomes, threads 8: hapsweep / samtools view -c -@ 8",
           med["hapsweep --threads 8"] / med["samtools view -c -@ 8"], 0.5)
    target("all chromosomes, threads 2 on 2 CPUs: hapsweep / base",
           med["hapsweep --threads 2, 2 CPUs"] / med["base --threads 2, 2 CPUs"], 0.7)
    print(f"        all chromosomes, threads 2, not pinned: hapsweep / base = "
          f"{med['hapsweep --threads 2'] / med['base --threads 2']:.2f}")
    target("peak memory, threads 8: hapsweep / base", peaks["hapsweep --threads 8"] / peaks["base --threads 8"], 8)
    for t in (0, 4):
        print(f"        chr1 alone, threads {t}: hapsweep / base = "
              f"{med[f'hapsweep chr1 --threads {t}'] / med[f'base chr1 --threads {t}']:.2f}")
    for group in ("base --threads 8", "base chr1 --threads 0"):
        want = [n for n in digests if (n.startswith("hapsweep chr1") if "chr1" in group else
                                       n.startswith("hapsweep --") or n.startswith("base --threads 2"))]
        differ = [n for n in want if digests[n] != digests[group]]
        print(("same    " if not differ else "DIFFER  ") + f"stdout and files as {group}: " +
              (", ".join(want) if not differ else ", ".join(differ)))


if __name__ == "__main__":
    main()
