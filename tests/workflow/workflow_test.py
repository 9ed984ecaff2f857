"""Runs workflow/Snakefile on a tiny generated dataset of two samples and checks
its outputs, reruns, chromosome lists (and their cache), donors of two lanes,
cluster profile and error messages.

Usage: workflow_test.py <path-to-hapsweep-binary>   (see run_workflow_test.sh)
"""

import csv
import filecmp
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SNAKEFILE = os.path.join(REPO, "workflow", "Snakefile")
PROFILE = os.path.join(REPO, "workflow", "profiles", "slurm")
SUFFIXES = ["snpAnnot.txt", "totalCount.mtx", "altCount.mtx", "vi.mtx", "viSegInfo.txt"]
# What the report adds per sample S, as S_<name>; a donor D gets the tables
# as donors/D/D_<name>.
REPORT_TABLES = ["report_crossovers.tsv", "report_cells.tsv", "report_cell_chroms.tsv", "report_map.tsv",
                 "report_summary.txt", "report_sites.tsv", "report_lengths.tsv", "report_hotspots.tsv",
                 "report_interference.tsv", "report_coc.tsv", "report_finemap.tsv"]
REPORT_FILES = REPORT_TABLES + ["report.pdf", "report_overview.png"]
OPTIONS = "--chrName chr --minMAPQ 30 --cmPmb 50"

passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok    {name}")
    else:
        failed += 1
        print(f"FAIL  {name}" + (f"\n      {detail}" if detail else ""))


def run(cmd, cwd=None, env=None, timeout=120):
    """Runs `cmd` in a session of its own; on timeout ends that session's processes."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        out += f"\n[timed out after {timeout} s]"
    return subprocess.CompletedProcess(cmd, proc.returncode, out)


# ---- dataset ----------------------------------------------------------------
# Five listed cells. CELL4 has no reads. Every SNP has 3 reads from each of
# CELL0..3 (total depth 12), carrying the allele of the cell's haplotype there
# (R = REF, A = ALT). At one chr1 SNP CELL0 also has two MAPQ 25 reads with
# the ALT allele: --minMAPQ 30 drops them, the tool's default keeps them.
# chr3 is in both headers but has no SNPs.
CONTIGS = {"chr1": 3000, "chr2": 3000, "chr3": 1000, "chrX": 3000}
# The default chromosome list: the BAM's contigs that hold records of the VCF.
DEFAULT_CHROMS = ["chr1", "chr2", "chrX"]
SNPS = {"chr1": list(range(200, 2401, 200)), "chr2": list(range(200, 2801, 400)),
        "chrX": list(range(400, 2801, 400))}
HAPLOTYPES = {  # per cell, per SNP
    "chr1": ["RRRRRRRRRRRR", "AAAAAAAAAAAA", "RRRRRRAAAAAA", "AAAARRRRAAAA"],
    "chr2": ["RRRRRRR", "AAAAAAA", "RRRRRRR", "AAAAAAA"],
    "chrX": ["RRRRRRR", "AAAARRR", "AAAAAAA", "RRRRRRR"],
}
BARCODES = [f"CELL{i}-1" for i in range(5)]
# chrom: snp_rows, count_entries, cells_with_calls, crossovers
EXPECTED_SUMMARY = {"chr1": (12, 48, 4, 3), "chr2": (7, 28, 4, 0), "chrX": (7, 28, 4, 1)}


def make_dataset(d):
    rng = random.Random(5)
    ref = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in CONTIGS.items()}
    alt = {(c, p): {"A": "G", "C": "T", "G": "A", "T": "C"}[ref[c][p - 1]] for c in SNPS for p in SNPS[c]}
    reads = []
    for c in SNPS:
        for k, p in enumerate(SNPS[c]):
            for cell, haps in enumerate(HAPLOTYPES[c]):
                allele = alt[c, p] if haps[k] == "A" else ref[c][p - 1]
                for start in (p - 20, p - 25, p - 30):
                    reads.append((c, start, 60, allele, p, cell))
            if c == "chr1" and k == 2:
                reads += [(c, p - 22, 25, alt[c, p], p, 0), (c, p - 27, 25, alt[c, p], p, 0)]
    order = list(CONTIGS)
    reads.sort(key=lambda r: (order.index(r[0]), r[1]))
    with open(os.path.join(d, "reads.sam"), "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n")
        for c, n in CONTIGS.items():
            f.write(f"@SQ\tSN:{c}\tLN:{n}\n")
        for i, (c, start, mapq, allele, p, cell) in enumerate(reads):
            seq = list(ref[c][start - 1:start + 49])
            seq[p - start] = allele
            f.write(f"r{i}\t0\t{c}\t{start}\t{mapq}\t50M\t*\t0\t0\t{''.join(seq)}\t{'I' * 50}\tCB:Z:{BARCODES[cell]}\n")
    with open(os.path.join(d, "snps.vcf"), "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c, n in CONTIGS.items():
            f.write(f"##contig=<ID={c},length={n}>\n")
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for c in SNPS:
            for p in SNPS[c]:
                f.write(f"{c}\t{p}\t.\t{ref[c][p - 1]}\t{alt[c, p]}\t.\tPASS\t.\n")
    for name in ("a", "b"):
        with open(os.path.join(d, f"barcodes_{name}.txt"), "w") as f:
            f.write("".join(b + "\n" for b in BARCODES))
    # Sample a: BAM + .bai, bgzipped VCF + .tbi. Sample b: BAM + .csi, BCF + .csi.
    steps = [
        ["samtools", "view", "-b", "-o", "a.bam", "reads.sam"],
        ["samtools", "index", "a.bam"],
        ["cp", "a.bam", "b.bam"],
        ["samtools", "index", "-c", "b.bam"],
        ["bgzip", "-f", "snps.vcf"],
        ["tabix", "-p", "vcf", "snps.vcf.gz"],
        ["bcftools", "view", "-Ob", "-o", "snps.bcf", "snps.vcf.gz"],
        ["bcftools", "index", "snps.bcf"],
    ]
    for step in steps:
        r = run(step, cwd=d)
        if r.returncode != 0:
            sys.exit(f"making the dataset failed: {' '.join(step)}\n{r.stdout}")
    return {
        "a": {"bam": f"{d}/a.bam", "vcf": f"{d}/snps.vcf.gz", "barcodes": f"{d}/barcodes_a.txt"},
        "b": {"bam": f"{d}/b.bam", "vcf": f"{d}/snps.bcf", "barcodes": f"{d}/barcodes_b.txt"},
    }


def write_run_dir(path, samples, config):
    os.makedirs(path)
    with open(os.path.join(path, "samples.tsv"), "w") as f:
        f.write("sample\tbam\tvcf\tbarcodes\n")
        for name, s in samples.items():
            f.write(f"{name}\t{s['bam']}\t{s['vcf']}\t{s['barcodes']}\n")
    with open(os.path.join(path, "config.yaml"), "w") as f:
        for key, value in config.items():
            f.write(f"{key}: {value!r}\n" if isinstance(value, str) else f"{key}: {value}\n")
    return path


def snakemake(run_dir, *args, env=None):
    return run(["snakemake", "-s", SNAKEFILE, "-d", run_dir, "--configfile",
                os.path.join(run_dir, "config.yaml"), *args], env=env)


def planned_jobs(output):
    """(rule, sample or donor, chrom) of every job a dry run lists."""
    jobs = set()
    for m in re.finditer(r"^(?:local)?rule (\w+):\n((?:    .*\n)*)", output, re.M):
        w = re.search(r"^    wildcards: (?:sample|donor)=([^,\s]+)(?:, chrom=(\S+))?", m.group(2), re.M)
        jobs.add((m.group(1), w.group(1) if w else None, w.group(2) if w else None))
    return jobs


def chromosome_jobs(output):
    return {(s, c) for rule, s, c in planned_jobs(output) if rule == "chromosome"}


def table(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def compare_with_plain(name, results, plain, sample, chroms):
    """Every workflow output of `sample` equals the plain run's file."""
    bad = [f"{sample}_{c}_{sfx}" for c in chroms for sfx in SUFFIXES
           if not filecmp.cmp(f"{results}/{sample}/{sample}_{c}_{sfx}", f"{plain}/{sample}/{sample}_{c}_{sfx}",
                              shallow=False)]
    check(name, not bad, f"differ: {bad[:5]}")


def full_run(t):
    """The whole workflow on two cores against the plain runs."""
    r = snakemake(t.run1, "--cores", "2")
    check("workflow run succeeds", r.returncode == 0, r.stdout[-3000:])
    for name in t.samples:
        want = {f"{name}_{c}_{sfx}" for c in DEFAULT_CHROMS for sfx in SUFFIXES} | {f"{name}_summary.tsv"}
        want |= {f"{name}_{f}" for f in REPORT_FILES} | {f"{name}_run.json"}
        have = set(os.listdir(f"{t.run1}/results/{name}"))
        check(f"sample {name}: results/ holds the five files per chromosome, the summary and the report",
              have == want, f"extra {sorted(have - want)[:5]}, missing {sorted(want - have)[:5]}")
        compare_with_plain(f"sample {name}: every file equals the plain run's", f"{t.run1}/results", t.plain,
                           name, DEFAULT_CHROMS)
        log = open(f"{t.run1}/logs/{name}/lane.log").read()
        check(f"sample {name}: one log for its lane job: hapsweep over all chromosomes, then the report",
              '@["chr1", "chr2", "chrX"]' in log and "hapsweep-report: 3 chromosomes" in log, log[-1000:])
        with open(f"{t.run1}/results/{name}/{name}_summary.tsv") as f:
            lines = [line.rstrip("\n").split("\t") for line in f]
        want_rows = [["chrom", "snp_rows", "count_entries", "cells_with_calls", "crossovers"]] + [
            [c, *map(str, EXPECTED_SUMMARY[c])] for c in DEFAULT_CHROMS]
        check(f"sample {name}: summary table", lines == want_rows,
              f"got {[l for l in lines if l[0] in ('chrom', *EXPECTED_SUMMARY)]}")
        donor = f"{t.run1}/donors/{name}/{name}_"
        check(f"sample {name}, its own donor: the donor's report, its barcodes suffixed with the lane",
              all(os.path.exists(donor + f) for f in REPORT_TABLES)
              and [r["barcode"] for r in table(donor + "report_cells.tsv")] == [f"{b}-{name}" for b in BARCODES])
    study = table(f"{t.run1}/study.tsv")
    crossovers = {(r["donor"], r["lane"], r["chrom"]): int(r["crossovers"]) for r in study}
    check("study.tsv: per donor and lane and per donor, each chromosome and all",
          len(study) == 2 * 2 * 4 and crossovers[("a", "a", "chr1")] == 3 and crossovers[("b", "all", "all")] == 4
          and {r["cells"] for r in study} == {"4"}, f"{study[:3]}")


def reruns(t):
    """Nothing to do after a clean run; a changed input reruns its sample only."""
    r = snakemake(t.run1, "-n")
    check("rerun after a clean run has nothing to do",
          r.returncode == 0 and "Nothing to be done" in r.stdout and not planned_jobs(r.stdout), r.stdout[-2000:])
    # Snakemake compares checksums of small inputs, so the content must change.
    barcodes = t.samples["b"]["barcodes"]
    with open(barcodes) as f:
        original = f.read()
    with open(barcodes, "a") as f:
        f.write("CELL9-1\n")
    r = snakemake(t.run1, "-n")
    with open(barcodes, "w") as f:
        f.write(original)
    jobs = planned_jobs(r.stdout)
    check("a changed barcode list of sample b reruns exactly b's jobs and the study table",
          jobs == {("lane", "b", None), ("donor_report", "b", None), ("study_table", None, None), ("all", None, None)},
          r.stdout[-2000:])
    r = snakemake(t.run1, "-n", "--config", "options=--chrName chr --minMAPQ 31 --cmPmb 50")
    check("changed options rerun every sample's jobs",
          {s for rule, s, _ in planned_jobs(r.stdout) if rule == "lane"} == {"a", "b"}, r.stdout[-2000:])


def chromosome_lists(t):
    """With scatter: true, one job per sample and chromosome shows each list."""
    cases = [
        ("default list: the BAM's contigs with records in the VCF", ["options=--minMAPQ 30"], DEFAULT_CHROMS),
        ("contigs of the VCF (a) and the BCF (b) header", ["chromosomes=vcf"], list(CONTIGS)),
        ("a list given in the config", ["chromosomes=chr2,chrX"], ["chr2", "chrX"]),
    ]
    for name, config, chroms in cases:
        r = snakemake(t.run1, "-n", "--forceall", "--config", "scatter=true", *config)
        want = {(s, c) for s in t.samples for c in chroms}
        check(f"chromosomes: {name}", r.returncode == 0 and chromosome_jobs(r.stdout) == want,
              f"got {sorted(chromosome_jobs(r.stdout))[:6]}\n{r.stdout[-1500:]}")


def default_lists(t):
    """The default list on the bundled example, and a sample whose headers share no contig."""
    example = os.path.join(REPO, "examples", "example")
    samples = {"ex": {"bam": example + ".bam", "vcf": example + ".vcf.gz", "barcodes": example + ".barcodes.tsv"}}
    run4 = write_run_dir(os.path.join(t.tmp, "run4"), samples, t.config)
    r = snakemake(run4, "-n", "--config", "scatter=true")
    check("default list on the bundled example: its two chromosomes only",
          r.returncode == 0 and chromosome_jobs(r.stdout) == {("ex", "chr1"), ("ex", "chr2")}, r.stdout[-1500:])

    with open(f"{t.data}/plain.sam", "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:1\tLN:3000\n@SQ\tSN:2\tLN:3000\n")
    for step in (["samtools", "view", "-b", "-o", "plain.bam", "plain.sam"], ["samtools", "index", "plain.bam"]):
        run(step, cwd=t.data)
    plain = dict(t.samples, b=dict(t.samples["b"], bam=f"{t.data}/plain.bam"))
    run5 = write_run_dir(os.path.join(t.tmp, "run5"), plain, t.config)
    r = snakemake(run5, "-n")
    check("a sample whose headers share no contig stops the dry run, naming both lists",
          r.returncode != 0 and "WorkflowError" in r.stdout and "sample 'b': no contig is in both" in r.stdout
          and "plain.bam' (1, 2)" in r.stdout and "records of the VCF" in r.stdout
          and "snps.bcf' (chr1, chr2, chrX)" in r.stdout and "rule lane:" not in r.stdout, r.stdout[-1500:])


def header_cache(t):
    """Headers are read once: a BAM changed in place behind the cache's back
    (same size, same mtime) is not read again."""
    check("the contig lists are cached in the run directory", os.path.exists(f"{t.run1}/.hapsweep/contigs.json"))
    bam = f"{t.data}/cached.bam"
    shutil.copy(t.samples["a"]["bam"], bam)
    shutil.copy(t.samples["a"]["bam"] + ".bai", bam + ".bai")
    run6 = write_run_dir(os.path.join(t.tmp, "run6"), dict(t.samples, a=dict(t.samples["a"], bam=bam)), t.config)
    first = snakemake(run6, "-n")
    st = os.stat(bam)
    with open(bam, "r+b") as f:
        f.write(b"\0" * st.st_size)  # no header any more
    os.utime(bam, ns=(st.st_atime_ns, st.st_mtime_ns))
    again = snakemake(run6, "-n")
    check("a second dry run takes the contigs from the cache, not from the header",
          first.returncode == 0 and again.returncode == 0
          and {s for rule, s, _ in planned_jobs(again.stdout) if rule == "lane"} == {"a", "b"}, again.stdout[-1500:])


def two_lanes(t):
    """Donor d of two lanes, marked unphased: phased once from both lanes'
    cells, each lane's crossover run on the donor's oriented VCF, one report
    of the donor's cells with their barcodes suffixed by lane."""
    phase = os.path.join(os.path.dirname(t.config["hapsweep"]), "hapsweep-phase")
    lanes = {"l1": ["CELL0-1", "CELL2-1"], "l2": ["CELL1-1", "CELL3-1"]}
    for lane, cells in lanes.items():
        with open(f"{t.data}/{lane}.txt", "w") as f:
            f.write("".join(c + "\n" for c in cells))
    run_dir = os.path.join(t.tmp, "donor")
    write_run_dir(run_dir, {}, dict(t.config, options=OPTIONS + " --minTotalDP 2", phase_options="--minCells 3",
                                    hapsweep_phase=phase))
    with open(f"{run_dir}/samples.tsv", "w") as f:
        f.write("sample\tdonor\tunphased\tbam\tvcf\tbarcodes\n")
        for lane in lanes:
            f.write(f"{lane}\td\tyes\t{t.samples['b']['bam']}\t{t.samples['b']['vcf']}\t{t.data}/{lane}.txt\n")
    dry = snakemake(run_dir, "-n")
    check("two lanes of an unphased donor: two first runs, one phase job, two lanes, one donor report",
          planned_jobs(dry.stdout) == {("first_run", "l1", None), ("first_run", "l2", None), ("phase", "d", None),
                                       ("lane", "l1", None), ("lane", "l2", None), ("donor_report", "d", None),
                                       ("study_table", None, None), ("all", None, None)}, dry.stdout[-2000:])
    r = snakemake(run_dir, "--cores", "2")
    check("the donor's run succeeds", r.returncode == 0, r.stdout[-3000:])
    if r.returncode != 0:
        return
    cells = table(f"{run_dir}/donors/d/d_report_cells.tsv")
    check("the donor's report holds both lanes' cells, barcodes suffixed with the lane",
          [c["barcode"] for c in cells] == [f"{b}-{lane}" for lane, bs in lanes.items() for b in bs], f"{cells}")
    study = {(r["lane"], r["chrom"]): r for r in table(f"{run_dir}/study.tsv")}
    check("study.tsv: the donor's crossovers are its lanes' together",
          int(study[("all", "all")]["crossovers"]) == sum(int(study[(lane, "all")]["crossovers"]) for lane in lanes)
          and study[("all", "all")]["cells"] == "4", f"{study}")
    check("the donor is phased once; its first runs, temporary, are gone",
          os.path.exists(f"{run_dir}/donors/d/d.oriented.vcf.gz") and not os.path.exists(f"{run_dir}/results/l1/unphased"))


def slurm_profile(t):
    """The SLURM profile given by a relative path, with a stand-in sbatch that
    runs the job here, and sacct and squeue that know no job (as when
    accounting is off and the job has left the queue): the exit status the
    job wrote tells success."""
    fake = os.path.join(t.tmp, "fakebin")
    os.makedirs(fake)
    with open(os.path.join(fake, "sbatch"), "w") as f:
        f.write('#!/bin/sh\necho "$@" >> "$FAKE_SLURM/submissions"\n'
                'id=$(( $(wc -l < "$FAKE_SLURM/submissions") + 1000 ))\n'
                'for word; do case "$word" in --wrap=*) wrap=${word#--wrap=} ;; esac; done\n'
                '( SLURM_JOB_ID=$id sh -c "$wrap" > "logs/slurm/$id.out" 2>&1 ) &\n'
                'echo "$id"\n')
    for tool in ("sacct", "squeue"):
        with open(os.path.join(fake, tool), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
    for tool in ("sbatch", "sacct", "squeue"):
        os.chmod(os.path.join(fake, tool), 0o755)
    # CI=true makes Snakemake poll job states every second instead of every ten.
    env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"], FAKE_SLURM=fake, CI="true")
    run2 = write_run_dir(os.path.join(t.tmp, "run2"), t.samples, dict(t.config, chromosomes="chr1,chrX", report=False))
    r = run(["snakemake", "-s", os.path.relpath(SNAKEFILE, REPO), "-d", run2, "--configfile", f"{run2}/config.yaml",
             "--profile", os.path.relpath(PROFILE, REPO), "--latency-wait", "5"], cwd=REPO, env=env)
    check("profile run through sbatch succeeds", r.returncode == 0, r.stdout[-3000:])
    for name in t.samples:
        compare_with_plain(f"profile run, sample {name}: files equal the plain run's", f"{run2}/results",
                           t.plain, name, ["chr1", "chrX"])
    with open(os.path.join(fake, "submissions")) as f:
        subs = f.read().splitlines()
    check("profile submits one sbatch job per sample, named for it, with threads, memory and time",
          len(subs) == 2 and all("--cpus-per-task=4 --mem=4000 --time=60" in s for s in subs)
          and {re.search(r"--job-name=(\S+)", s).group(1) for s in subs} == {"hapsweep-lane-a", "hapsweep-lane-b"},
          "\n".join(subs))


def study_table(t):
    """study.tsv from hand-made report tables: a cell without reads on chr2,
    a cell with two flags, a crossover that fails its filters, a map bin
    without cells."""
    prefix = os.path.join(t.tmp, "hand_")
    tables = {
        "report_cells.tsv": "barcode\tcell\tflag\nA-l1\t1\tok\nB-l1\t2\tlow_coverage;doublet\n",
        "report_cell_chroms.tsv": "barcode\tcell\tchrom\tsnps\nA-l1\t1\tchr1\t5\nA-l1\t1\tchr2\t3\n"
                                  "B-l1\t2\tchr1\t2\nB-l1\t2\tchr2\t0\n",
        "report_crossovers.tsv": "cell\tchrom\tfilter\n1\tchr1\tPASS\n2\tchr1\tlow_posterior\n1\tchr2\tPASS\n",
        "report_map.tsv": "chrom\tcM\nchr1\t25\nchr1\tNA\nchr2\t50\n",
    }
    for name, text in tables.items():
        with open(prefix + name, "w") as f:
            f.write(text)
    out = os.path.join(t.tmp, "study_hand.tsv")
    r = run(["/usr/bin/python3", os.path.join(REPO, "workflow", "scripts", "study_table.py"), out, f"d\tl1\t{prefix}"])
    want = ("donor\tlane\tchrom\tcells\tcells_ok\tcells_flagged\tflags\tcrossovers\tcrossovers_pass\tcM\n"
            "d\tl1\tchr1\t2\t1\t1\tdoublet:1,low_coverage:1\t2\t1\t25\n"
            "d\tl1\tchr2\t1\t1\t0\t\t1\t1\t50\n"
            "d\tl1\tall\t2\t1\t1\tdoublet:1,low_coverage:1\t3\t2\t75\n")
    got = open(out).read() if os.path.exists(out) else r.stdout
    check("study_table.py: cells with reads, flags, crossovers and cM per chromosome and all", got == want, got)


def status_reasons(t):
    """status.py when neither sacct nor squeue knows the job: the verdict from
    the exit status the job wrote and SLURM's lines in its output; the
    reason copied once into the rule's log."""
    where = os.path.join(t.tmp, "status")
    os.makedirs(f"{where}/logs/slurm")
    env = dict(os.environ, PATH=os.path.join(t.tmp, "fakebin") + os.pathsep + os.environ["PATH"])
    cases = [  # SLURM's output, the exit status written, the verdict, what the rule's log gains
        ("slurmstepd: error: *** JOB 1 ON n1 CANCELLED AT 2026-12-20T10:00:00 DUE TO TIME LIMIT ***", None,
         "failed", "ended TIMEOUT: time limit: slurmstepd: error: *** JOB 1 ON n1 CANCELLED AT"),
        ("slurmstepd: error: Detected 1 oom-kill event(s) in StepId=2.batch", "137", "failed",
         "ended OUT_OF_MEMORY: out of memory: slurmstepd: error: Detected 1 oom-kill event(s) in StepId=2.batch "
         "(exit status 137)"),
        ("slurmstepd: error: *** JOB 3 ON n1 CANCELLED AT 2026-12-20T10:00:00 ***", None, "failed",
         "ended CANCELLED: cancelled"),
        ("Finished job 0.", "1", "failed", "ended with exit status 1"),
        ("Finished job 0.", "0", "success", None),
    ]
    status = os.path.join(REPO, "workflow", "profiles", "slurm", "status.py")
    for jobid, (out, exit_status, verdict, reason) in enumerate(cases, 1):
        log = f"logs/job{jobid}.log"
        with open(f"{where}/logs/slurm/{jobid}.out", "w") as f:
            f.write(out + "\n")
        if exit_status is not None:
            with open(f"{where}/logs/slurm/{jobid}.exit", "w") as f:
                f.write(exit_status + "\n")
        with open(f"{where}/logs/slurm/{jobid}.json", "w") as f:
            f.write(f'{{"name": "hapsweep-lane-s{jobid}", "rule": "lane", "log": ["{log}"]}}')
        answers = [run([status, str(jobid)], cwd=where, env=env).stdout.strip() for _ in range(2)]
        text = open(f"{where}/{log}").read() if os.path.exists(f"{where}/{log}") else ""
        want = f"hapsweep workflow: SLURM job {jobid} (hapsweep-lane-s{jobid}) {reason}" if reason else None
        check(f"status.py, {out[:40]!r} and exit status {exit_status}: {verdict}, once in the rule's log",
              answers == [verdict, verdict] and (text.count("\n") == 1 and text.startswith(want) if want else not text),
              f"{answers} {text!r}")
    # sacct holding an older job of the same id, from before slurmctld started anew.
    fake = os.path.join(t.tmp, "fakesacct")
    os.makedirs(fake)
    with open(os.path.join(fake, "sacct"), "w") as f:
        f.write("#!/bin/sh\necho 'hapsweep-lane-old|FAILED'\necho 'hapsweep-lane-s1|RUNNING'\n")
    os.chmod(os.path.join(fake, "sacct"), 0o755)
    env_old = dict(env, PATH=fake + os.pathsep + env["PATH"])
    os.remove(f"{where}/logs/slurm/1.reported")
    answer = run([status, "1"], cwd=where, env=env_old).stdout.strip()
    check("status.py: of two jobs sacct knows by one id, the one submitted under this job's name", answer == "running",
          answer)


def lint(t):
    """snakemake --lint finds nothing but what workflow/README.md explains."""
    r = snakemake(t.run1, "--lint", "--config", "scatter=true")
    findings = set(re.findall(r"^    \* (.+?):?$", r.stdout, re.M))
    check("snakemake --lint: only the conda/container finding the README explains",
          findings == {"Specify a conda environment or container for each rule."}, r.stdout[-2500:])


def missing_input(t):
    """A missing BAM index fails with Snakemake's message before any job starts."""
    shutil.copy(t.samples["b"]["bam"], f"{t.data}/no_index.bam")
    broken = dict(t.samples, b=dict(t.samples["b"], bam=f"{t.data}/no_index.bam"))
    run3 = write_run_dir(os.path.join(t.tmp, "run3"), broken, t.config)
    for mode in (["-n"], ["--cores", "2"]):
        r = snakemake(run3, *mode)
        check(f"missing BAM index ({' '.join(mode)}): Snakemake's missing-input error, no job run",
              r.returncode != 0 and "MissingInputException" in r.stdout and "no_index.bam.bai" in r.stdout
              and not os.path.exists(f"{run3}/results") and not os.path.exists(f"{run3}/logs"),
              r.stdout[-1500:])


def config_mistakes(t):
    """Configuration mistakes stop the run with a message naming them."""
    bad_sheets = {
        "no_barcodes.tsv": "sample\tbam\tvcf\na\tx.bam\tx.vcf.gz\n",
        "twice.tsv": "sample\tbam\tvcf\tbarcodes\na\tx.bam\tx.vcf.gz\tb.txt\na\ty.bam\ty.vcf.gz\tb.txt\n",
        "gone_vcf.tsv": "sample\tbam\tvcf\tbarcodes\na\tx.bam\tgone.vcf.gz\tb.txt\n",
        "donor_vcfs.tsv": "sample\tdonor\tbam\tvcf\tbarcodes\na\tx\tx.bam\tx.vcf.gz\tb.txt\n"
                          "b\tx\ty.bam\ty.vcf.gz\tb.txt\n",
    }
    for file, text in bad_sheets.items():
        with open(os.path.join(t.run1, file), "w") as f:
            f.write(text)
    cases = [
        (["options=--minDP 2 --chrom chr1"], "sets --chrom itself"),
        (["options=-t 8"], "sets --threads from the rule's threads"),
        (["threads=8"], "config key 'threads' is unknown"),
        (["resources={lane: {mem_mb: lots}}"], "config key 'resources.lane.mem_mb': 'lots' is not of type 'integer'"),
        (["samples=no_barcodes.tsv"], "lacks column(s) barcodes"),
        (["samples=twice.tsv"], "sample 'a' appears twice"),
        (["samples=donor_vcfs.tsv"], "donor 'x': samples 'a' and 'b' have different VCFs"),
        (["samples=missing.tsv"], "sample sheet 'missing.tsv' not found"),
        (["chromosomes=vcf", "samples=gone_vcf.tsv"], "VCF 'gone.vcf.gz' not found"),
    ]
    for config, message in cases:
        r = snakemake(t.run1, "-n", "--config", *config)
        check(f"config {config}: refused with '{message}'",
              r.returncode != 0 and message in r.stdout and "WorkflowError" in r.stdout, r.stdout[-1500:])
    # Last, as a forced run would start over if it were not stopped.
    r = snakemake(t.run1, "--cores", "1", "--forceall", "--config", "hapsweep=/nonexistent/hapsweep")
    check("an unknown hapsweep program is reported before any job starts",
          r.returncode != 0 and "program '/nonexistent/hapsweep' not found" in r.stdout
          and "rule lane:" not in r.stdout, r.stdout[-1500:])


def unphased_sample(t):
    """A sample marked unphased runs the recipe: its crossover files equal the
    recipe run by hand (hapsweep with every read counted, hapsweep-phase,
    hapsweep on the oriented VCF)."""
    hapsweep = t.config["hapsweep"]
    phase = os.path.join(os.path.dirname(hapsweep), "hapsweep-phase")
    if not os.access(phase, os.X_OK):
        check("unphased sample: hapsweep-phase is built beside hapsweep", False, phase)
        return
    chroms = ["chr1", "chr2", "chrX"]
    s = t.samples["a"]
    run_dir = write_run_dir(os.path.join(t.tmp, "unphased"), {"a": s},
                            dict(t.config, chromosomes=chroms, hapsweep_phase=phase, phase_options="--minCells 3"))
    with open(os.path.join(run_dir, "samples.tsv"), "w") as f:
        f.write(f"sample\tbam\tvcf\tbarcodes\tunphased\na\t{s['bam']}\t{s['vcf']}\t{s['barcodes']}\tyes\n")
    r = snakemake(run_dir, "--cores", "2")
    check("unphased sample: the workflow runs the recipe", r.returncode == 0, r.stdout[-3000:])
    hand = os.path.join(t.tmp, "unphased_by_hand")
    os.makedirs(hand)
    every_read = ["--minDP", "0", "--maxDP", "1000000", "--minTotalDP", "1", "--maxTotalDP", "100000000"]
    steps = [
        [hapsweep, "--threads", "1", "--chrom", ",".join(chroms), *OPTIONS.split(), *every_read, s["bam"], s["vcf"],
         s["barcodes"], f"{hand}/first_"],
        [phase, "--chrom", ",".join(chroms), "--cmPmb", "50", "--minCells", "3", "--oriented", f"{hand}/o.vcf.gz",
         f"{hand}/first_", s["barcodes"], s["vcf"], f"{hand}/p.vcf.gz"],
        [hapsweep, "--threads", "1", "--chrom", ",".join(chroms), *OPTIONS.split(), s["bam"], f"{hand}/o.vcf.gz",
         s["barcodes"], f"{hand}/a_"],
    ]
    for step in steps:
        done = run(step)
        if done.returncode != 0:
            check("unphased sample: the recipe runs by hand", False, done.stdout[-2000:])
            return
    results = f"{run_dir}/results/a"
    bad = [f"a_{c}_{sfx}" for c in chroms for sfx in SUFFIXES
           if not filecmp.cmp(f"{results}/a_{c}_{sfx}", f"{hand}/a_{c}_{sfx}", shallow=False)]
    check("unphased sample: its crossover files equal the recipe run by hand", not bad, f"differ: {bad[:5]}")
    fmt = "%CHROM %POS %REF %ALT [%GT %PS]\n"
    same = all(run(["bcftools", "query", "-f", fmt, f"{run_dir}/donors/a/a.{kind}.vcf.gz"]).stdout ==
               run(["bcftools", "query", "-f", fmt, f"{hand}/{letter}.vcf.gz"]).stdout
               for kind, letter in (("phased", "p"), ("oriented", "o")))
    phased = run(["bcftools", "query", "-f", "[%GT]\n", f"{run_dir}/donors/a/a.phased.vcf.gz"]).stdout.split()
    check("unphased sample: the phased and oriented VCFs equal those by hand, every SNP phased",
          same and len(phased) == 26 and all("|" in g for g in phased), f"{phased}")
    check("unphased sample: the phase tables and the summary are written",
          all(os.path.exists(f"{run_dir}/{name}") for name in
              ("donors/a/a_phase_blocks.tsv", "donors/a/a_phase_summary.txt", "results/a/a_summary.tsv")))


# status_reasons uses the stand-in sacct and squeue of slurm_profile.
SECTIONS = [full_run, reruns, chromosome_lists, default_lists, header_cache, two_lanes, study_table, slurm_profile,
            status_reasons, lint, missing_input, config_mistakes, unphased_sample]


def main(binary):
    binary = os.path.abspath(binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"not an executable hapsweep binary: {binary}")
    missing = [t for t in ("snakemake", "samtools", "bgzip", "tabix", "bcftools") if shutil.which(t) is None]
    if missing:
        sys.exit(f"missing tools: {' '.join(missing)} (scripts/install-deps.sh core workflow installs them)")
    started = time.time()
    t = types.SimpleNamespace(tmp=tempfile.mkdtemp(prefix="hapsweep-wf-"))
    try:
        t.data = os.path.join(t.tmp, "data")
        os.makedirs(t.data)
        t.samples = make_dataset(t.data)
        # One plain run over all chromosomes per sample, same prefix scheme.
        t.plain = os.path.join(t.tmp, "plain")
        for name, s in t.samples.items():
            os.makedirs(f"{t.plain}/{name}")
            r = run([binary, *OPTIONS.split(), s["bam"], s["vcf"], s["barcodes"], f"{t.plain}/{name}/{name}_"])
            if r.returncode != 0:
                sys.exit(f"plain hapsweep run failed:\n{r.stdout}")
        t.config = {"samples": "samples.tsv", "hapsweep": binary, "options": OPTIONS}
        t.run1 = write_run_dir(os.path.join(t.tmp, "run1"), t.samples, t.config)
        for section in SECTIONS:
            try:
                section(t)
            except Exception as e:  # a crash fails its section, the others still run
                check(f"{section.__name__} ran to its end", False, f"{type(e).__name__}: {e}")
    finally:
        shutil.rmtree(t.tmp, ignore_errors=True)
    print(f"{passed} passed, {failed} failed ({time.time() - started:.0f} s)")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
