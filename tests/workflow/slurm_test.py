"""The workflow through its SLURM profile on a one-node SLURM cluster of its
own (munged, slurmctld and slurmd from Debian's packages, with their own
key, socket, configuration, state and spool folders, stopped by their
process ids at the end, also on failure).

Two donors: f1 (one lane, phased) and out (two lanes, unphased). Checks that
the jobs went through SLURM, that the results equal a local run's byte for
byte, that a damaged input fails its donor's jobs with the reason in the
rule's log while f1 finishes, that the run resumes once the input is
repaired, that a job past its time limit is reported as such in its rule's
log, and that the status script gives up on a job id nobody knows after its
grace period.

Usage: slurm_test.py <path-to-hapsweep-binary>
Exits 77 (skipped, with the reason printed) where the daemons cannot start.
"""

import atexit
import filecmp
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workflow_test as wt  # noqa: E402  the dataset and the check helper

REPO = wt.REPO
SKIP = 77
# Debian's slurmctld checks time limits about every 30 s; a job's limit is
# at least one minute, so the time-limit case takes up to 100 s. It runs
# beside the others.
TIME_LIMIT_WAIT = 150


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def free_ports(count):
    socks = [socket.socket() for _ in range(count)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


class Cluster:
    """munged, slurmctld and slurmd in the foreground, children of this process."""

    def __init__(self, root):
        self.root = root
        self.procs = []
        self.conf = os.path.join(root, "slurm.conf")
        self.env = dict(os.environ, SLURM_CONF=self.conf)

    def start(self):
        r = self.root
        for d in ("munge", "state", "spool", "log"):
            os.makedirs(os.path.join(r, d), mode=0o700, exist_ok=True)
        key, sock = f"{r}/munge/munge.key", f"{r}/munge/socket"
        done = subprocess.run(["mungekey", "-c", "-k", key], capture_output=True, text=True)
        if done.returncode != 0:
            skip(f"mungekey cannot make a key: {done.stderr.strip()}")
        self.spawn(["munged", "-F", "-f", f"--socket={sock}", f"--key-file={key}", f"--log-file={r}/log/munged.log",
                    f"--pid-file={r}/munge/munged.pid", f"--seed-file={r}/munge/seed"])
        self.wait_for(lambda: os.path.exists(sock), "munged's socket", f"{r}/log/munged.log")
        host = socket.gethostname()
        # slurmd makes its spool folder (spool/%n) on some systems only.
        os.makedirs(os.path.join(r, "spool", host), mode=0o700, exist_ok=True)
        ctld_port, node_port = free_ports(2)
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName=hapsweeptest
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={node_port}
AuthType=auth/munge
AuthInfo=socket={sock}
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation={r}/state
SlurmdSpoolDir={r}/spool/%n
SlurmctldPidFile={r}/slurmctld.pid
SlurmdPidFile={r}/slurmd.pid
SlurmctldLogFile={r}/log/slurmctld.log
SlurmdLogFile={r}/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
DefMemPerCPU=100
MinJobAge=2
ReturnToService=2
MpiDefault=none
NodeName={host} NodeAddr=127.0.0.1 CPUs=4 RealMemory=4000 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
""")
        self.spawn(["slurmctld", "-D", "-f", self.conf])
        self.spawn(["slurmd", "-D", "-f", self.conf, "-N", host])
        self.wait_for(self.node_idle, "an idle node in sinfo", f"{r}/log/slurmctld.log")

    def spawn(self, command):
        self.procs.append(subprocess.Popen(command, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))

    def node_idle(self):
        done = subprocess.run(["sinfo", "-h", "-o", "%T"], env=self.env, capture_output=True, text=True)
        return done.returncode == 0 and done.stdout.strip() == "idle"

    def wait_for(self, ready, what, log):
        for _ in range(100):
            if ready():
                return
            dead = [p.args[0] for p in self.procs if p.poll() is not None]
            if dead:
                break
            time.sleep(0.1)
        # The log of the daemon that ended, else the one of what was awaited.
        logs = {"munged": "munged.log", "slurmctld": "slurmctld.log", "slurmd": "slurmd.log"}
        log = os.path.join(self.root, "log", logs[dead[0]]) if dead else log
        tail = open(log).read()[-800:] if os.path.exists(log) else "(no log)"
        errors = [line for line in tail.splitlines() if "error" in line.lower()]
        self.stop()
        skip(f"the SLURM daemons did not start ({what} never came; exited: {', '.join(dead) or 'none'}"
             f"{'; first error: ' + errors[0] if errors else ''}); {log}:\n{tail}")

    def stop(self):
        """Ends the daemons by their process ids, the last started first."""
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []

    def log(self):
        with open(os.path.join(self.root, "log", "slurmctld.log")) as f:
            return f.read()


def readme_command(run_dir, env, extra=()):
    """The README's SLURM command, from the source tree, with relative paths."""
    rel = os.path.relpath(run_dir, REPO)
    return wt.run(["snakemake", "-s", "workflow/Snakefile", "-d", rel, "--configfile", f"{rel}/config.yaml",
                   "--profile", "workflow/profiles/slurm", *extra], cwd=REPO, env=env, timeout=300)


def write_run(path, sheet, config):
    os.makedirs(path)
    with open(os.path.join(path, "samples.tsv"), "w") as f:
        f.write("sample\tbam\tvcf\tbarcodes\tdonor\tunphased\n")
        for row in sheet:
            f.write("\t".join(row) + "\n")
    with open(os.path.join(path, "config.yaml"), "w") as f:
        for key, value in config.items():
            f.write(f"{key}: {value}\n")
    return path


def comparable_manifest(path):
    """A run.json less what names the place and the moment of the run: the
    command line, the inputs' absolute paths and times, the thread count."""
    with open(path) as f:
        manifest = json.load(f)
    manifest.pop("command_line", None)
    manifest.get("settings", {}).pop("threads", None)
    for value in manifest.get("inputs", {}).values():
        if isinstance(value, dict):
            value.pop("path", None)
            value.pop("mtime", None)
    return manifest


def same_result(a, b):
    if a.endswith("run.json"):
        return comparable_manifest(a) == comparable_manifest(b)
    return filecmp.cmp(a, b, shallow=False)


def result_files(run_dir):
    files = []
    for top in ("results", "donors"):
        for folder, _, names in os.walk(os.path.join(run_dir, top)):
            files += [os.path.relpath(os.path.join(folder, n), run_dir) for n in names]
    return sorted(files + ["study.tsv"])


def main(binary):
    binary = os.path.abspath(binary)
    if os.geteuid() != 0:
        skip("the SLURM daemons run as root here and this test is not root")
    missing = [t for t in ("munged", "mungekey", "slurmctld", "slurmd", "sbatch", "squeue", "snakemake")
               if shutil.which(t) is None]
    if missing:
        skip(f"missing {' '.join(missing)} (scripts/install-deps.sh workflow installs slurm-wlm and munge)")
    started = time.time()
    tmp = tempfile.mkdtemp(prefix="hapsweep-slurm-")
    cluster = Cluster(os.path.join(tmp, "cluster"))
    atexit.register(cluster.stop)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))  # runs the atexit stop
    try:
        cluster.start()
        run_checks(binary, tmp, cluster)
    finally:
        cluster.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{wt.passed} passed, {wt.failed} failed ({time.time() - started:.0f} s)")
    return 0 if wt.failed == 0 else 1


def run_checks(binary, tmp, cluster):
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    wt.make_dataset(data)
    for name, cells in (("lane1", [0, 2]), ("lane2", [1, 3])):
        with open(f"{data}/{name}.txt", "w") as f:
            f.write("".join(wt.BARCODES[c] + "\n" for c in cells))
    good = f"{data}/c.bam"
    shutil.copy(f"{data}/a.bam", good + ".good")
    shutil.copy(f"{data}/a.bam.bai", good + ".bai")
    with open(good + ".good", "rb") as f:
        whole = f.read()
    with open(good, "wb") as f:
        f.write(whole[:len(whole) // 2])  # out's second lane: a BAM cut short

    env = dict(cluster.env, CI="true")  # Snakemake then polls every second, not every ten
    config = {"samples": "samples.tsv", "hapsweep": binary, "options": repr(wt.OPTIONS + " --minTotalDP 2"),
              "phase_options": "'--minCells 3'", "chromosomes": "[chr1, chr2, chrX]",
              "resources": "{lane: {threads: 2, mem_mb: 400, runtime: 5}, first_run: {threads: 1, mem_mb: 300}, "
                           "phase: {threads: 2, mem_mb: 300}, donor_report: {threads: 1, mem_mb: 300}, "
                           "study_table: {mem_mb: 200}}"}
    sheet = [["f1", f"{data}/a.bam", f"{data}/snps.vcf.gz", f"{data}/barcodes_a.txt", "f1", "no"],
             ["out1", f"{data}/b.bam", f"{data}/snps.bcf", f"{data}/lane1.txt", "out", "yes"],
             ["out2", good, f"{data}/snps.bcf", f"{data}/lane2.txt", "out", "yes"]]

    # A lane that outlives its one-minute limit, beside everything else.
    sleeper = os.path.join(tmp, "sleeper")
    with open(sleeper, "w") as f:
        f.write("#!/bin/sh\nsleep 600\n")
    os.chmod(sleeper, 0o755)
    slow = write_run(os.path.join(tmp, "slow"), sheet[:1],
                     dict(config, hapsweep=sleeper, report="false", resources="{lane: {threads: 1, runtime: 1}}"))
    rel = os.path.relpath(slow, REPO)
    slow_run = subprocess.Popen(["snakemake", "-s", "workflow/Snakefile", "-d", rel, "--configfile",
                                 f"{rel}/config.yaml", "--profile", "workflow/profiles/slurm"], cwd=REPO, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        cluster_runs(tmp, cluster, env, config, sheet, good)
        unknown_job(tmp, env)
        time_limit(slow, slow_run)
    finally:
        if slow_run.poll() is None:
            os.killpg(slow_run.pid, signal.SIGKILL)
            slow_run.wait()


def job_names(run_dir):
    """SLURM job id -> job name, from what submit.py wrote beside each job."""
    names = {}
    for n in os.listdir(f"{run_dir}/logs/slurm"):
        if n.endswith(".json"):
            with open(f"{run_dir}/logs/slurm/{n}") as f:
                names[n[:-5]] = json.load(f)["name"]
    return names


def cluster_runs(tmp, cluster, env, config, sheet, damaged):
    check = wt.check
    run_dir = write_run(os.path.join(tmp, "cluster_run"), sheet, config)
    r = readme_command(run_dir, env)
    check("SLURM run with a damaged BAM in donor out: Snakemake reports the failure", r.returncode != 0,
          r.stdout[-2000:])
    log = open(f"{run_dir}/logs/out2/first_run.log").read() if os.path.exists(f"{run_dir}/logs/out2/first_run.log") else ""
    check("the damaged lane's log has hapsweep's line and SLURM's verdict",
          "c.bam" in log and re.search(r"hapsweep workflow: SLURM job \d+ \(hapsweep-first_run-out2\) ended", log),
          log[-1500:])
    f1 = [f for f in result_files(run_dir) if f.startswith(("results/f1/", "donors/f1/"))]
    check("donor f1 finished all the same (its lane, its report)",
          "results/f1/f1_report_map.tsv" in f1 and "donors/f1/f1_report_map.tsv" in f1
          and not os.path.exists(f"{run_dir}/donors/out/out_report_map.tsv"), f"{f1}")

    first_jobs = job_names(run_dir)
    check("the first run submitted f1's two jobs and out's two first runs",
          sorted(first_jobs.values()) == ["hapsweep-donor_report-f1", "hapsweep-first_run-out1",
                                          "hapsweep-first_run-out2", "hapsweep-lane-f1"], f"{first_jobs}")

    shutil.copy(damaged + ".good", damaged)
    r = readme_command(run_dir, env)
    check("the repaired run resumes and finishes", r.returncode == 0, r.stdout[-3000:])
    resumed = sorted(name for jobid, name in job_names(run_dir).items() if jobid not in first_jobs)
    check("it runs only what was left: out's jobs and the study table",
          resumed == ["hapsweep-donor_report-out", "hapsweep-first_run-out2", "hapsweep-lane-out1",
                      "hapsweep-lane-out2", "hapsweep-phase-out", "hapsweep-study_table"], f"{resumed}")

    ctld = cluster.log()
    submitted = set(re.findall(r"_slurm_rpc_submit_batch_job: JobId=(\d+)", ctld))
    allocated = dict(re.findall(r"Allocate JobId=(\d+) NodeList=\S+ #CPUs=(\d+)", ctld))
    ours = job_names(run_dir)
    check("every job went through slurmctld: 10 submitted and allocated, each with its SLURM output",
          len(ours) == 10 and set(ours) <= submitted & set(allocated)
          and all(os.path.exists(f"{run_dir}/logs/slurm/{j}.out") for j in ours), f"{ours}")
    cpus = {ours[j].split("-")[1]: allocated[j] for j in ours}
    check("threads reach sbatch: 2 CPUs for a lane, 1 for a first run",
          cpus.get("lane") == "2" and cpus.get("first_run") == "1", f"{cpus}")
    local = write_run(os.path.join(tmp, "local_run"), sheet, config)
    r = wt.run(["snakemake", "-s", wt.SNAKEFILE, "-d", local, "--configfile", f"{local}/config.yaml",
                "--cores", "4"], env=env)
    check("the local run succeeds", r.returncode == 0, r.stdout[-2000:])
    files = result_files(local)
    differ = [f for f in files if not os.path.exists(f"{run_dir}/{f}")
              or not same_result(f"{local}/{f}", f"{run_dir}/{f}")]
    check(f"the SLURM run's {len(files)} result files equal the local run's byte for byte (run.json less "
          "its paths, times, thread count and command line)",
          len(files) > 60 and not differ and result_files(run_dir) == files, f"differ: {differ[:8]}")
    check("the intermediates are gone (the first runs are temporary)",
          not os.path.exists(f"{run_dir}/results/out1/unphased"), "")


def unknown_job(tmp, env):
    """A job id nobody knows: running during the grace period, then failed with why."""
    where = os.path.join(tmp, "status")
    os.makedirs(where)
    status = os.path.join(REPO, "workflow", "profiles", "slurm", "status.py")
    quick = dict(env, HAPSWEEP_SLURM_GRACE="1")
    first = wt.run([status, "987654"], cwd=where, env=quick).stdout.strip()
    time.sleep(1.2)
    second = wt.run([status, "987654"], cwd=where, env=quick).stdout.strip()
    log = open(f"{where}/logs/slurm/status.log").read() if os.path.exists(f"{where}/logs/slurm/status.log") else ""
    wt.check("status.py: an id neither sacct nor squeue knows is running, then failed after the grace period",
             first == "running" and second == "failed" and "known neither to sacct nor to squeue" in log,
             f"{first} {second} {log}")


def time_limit(slow, slow_run):
    try:
        out, _ = slow_run.communicate(timeout=TIME_LIMIT_WAIT)
    except subprocess.TimeoutExpired:
        os.killpg(slow_run.pid, signal.SIGKILL)
        out, _ = slow_run.communicate()
    log = open(f"{slow}/logs/f1/lane.log").read() if os.path.exists(f"{slow}/logs/f1/lane.log") else ""
    wt.check("a lane past its time limit fails, its log saying so",
             slow_run.returncode not in (0, None) and "TIMEOUT: time limit" in log and "DUE TO TIME LIMIT" in log,
             f"{log}\n{out[-1500:]}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
