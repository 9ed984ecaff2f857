#!/usr/bin/python3
"""Dry runs of the workflow on a generated study sheet: 1,000 samples, 25
donors of 40 lanes each, every donor unphased (the most jobs), three
chromosomes. Each lane has its own BAM path and each donor its own VCF path
(symbolic links to one small BAM and VCF), so the first dry run reads 1,000
BAM headers and 25 VCF indexes; the second finds them all in the cache.

Usage: bench/workflow_dryrun.py [--samples N] [--donors D]
Prints, for the run that fills the cache and the one that reads it, the
seconds and the jobs planned, and exits 1 when a dry run takes more than
15 s or plans more than 3 jobs per lane.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "workflow"))
import workflow_test  # noqa: E402  its small dataset

LIMIT_SECONDS = 15


def sheet(path, data, samples, donors):
    lanes = samples // donors
    with open(path, "w") as f:
        f.write("sample\tdonor\tunphased\tbam\tvcf\tbarcodes\n")
        for d in range(donors):
            vcf = f"{data}/donor{d}.vcf.gz"
            for ending in ("", ".tbi"):
                os.symlink(f"{data}/snps.vcf.gz{ending}", vcf + ending)
            for lane in range(lanes):
                bam = f"{data}/d{d}_l{lane}.bam"
                for ending in ("", ".bai"):
                    os.symlink(f"{data}/a.bam{ending}", bam + ending)
                f.write(f"d{d}_l{lane}\tdonor{d}\tyes\t{bam}\t{vcf}\t{data}/barcodes_a.txt\n")


def dry_run(run_dir):
    started = time.time()
    done = subprocess.run(["snakemake", "-s", os.path.join(REPO, "workflow", "Snakefile"), "-d", run_dir,
                           "--configfile", f"{run_dir}/config.yaml", "-n", "--quiet", "rules"],
                          capture_output=True, text=True)
    seconds = time.time() - started
    if done.returncode != 0:
        sys.exit(f"dry run failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    total = re.search(r"^total\s+(\d+)", done.stdout, re.M)
    return seconds, int(total.group(1)) if total else -1, done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--donors", type=int, default=25)
    a = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="hapsweep-dryrun-")
    try:
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        workflow_test.make_dataset(data)
        run_dir = os.path.join(tmp, "run")
        os.makedirs(run_dir)
        sheet(f"{run_dir}/samples.tsv", data, a.samples, a.donors)
        with open(f"{run_dir}/config.yaml", "w") as f:
            f.write("samples: samples.tsv\nhapsweep: hapsweep\noptions: '--chrName chr'\n")
        ok = True
        for name in ("headers read, cache filled", "cache read"):
            seconds, jobs, out = dry_run(run_dir)
            print(f"{a.samples} samples, {a.donors} donors, {name}: {seconds:.1f} s, {jobs} jobs")
            ok &= seconds <= LIMIT_SECONDS and 0 < jobs <= 3 * a.samples
        print(out[out.find("Job stats"):].split("\n\n")[0])
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
