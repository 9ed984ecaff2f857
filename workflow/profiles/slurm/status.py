#!/usr/bin/env python3
"""Snakemake's --cluster-status command for SLURM: status.py JOBID

Prints running, success or failed. The state comes from sacct, else from
squeue, else from the exit status the job wrote (logs/slurm/<id>.exit, see
submit.py), else from the reason SLURM wrote into the job's output
(logs/slurm/<id>.out). A job none of them knows is running for a grace
period (HAPSWEEP_SLURM_GRACE seconds, default 120: accounting may lag), then
failed. Each failure's reason goes, once, into the rule's log files and into
logs/slurm/status.log.
"""

import json
import os
import re
import subprocess
import sys
import time

SLURM_LOGS = os.path.join("logs", "slurm")
GRACE = float(os.environ.get("HAPSWEEP_SLURM_GRACE", "120"))
RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "REQUEUED", "REQUEUE_FED", "REQUEUE_HOLD",
           "RESIZING", "SUSPENDED", "SIGNALING", "STAGE_OUT", "STOPPED", "RESV_DEL_HOLD"}
REASONS = {"TIMEOUT": "time limit", "OUT_OF_MEMORY": "out of memory", "CANCELLED": "cancelled",
           "FAILED": "non-zero exit status", "NODE_FAIL": "node failure", "PREEMPTED": "preempted",
           "BOOT_FAIL": "boot failure", "DEADLINE": "deadline"}
# What slurmstepd writes into the job's output when it ends the job.
LOG_REASONS = [(re.compile(r"\*\*\* JOB \d+ ON \S+ CANCELLED AT \S+ DUE TO TIME LIMIT"), "time limit", "TIMEOUT"),
               (re.compile(r"oom[-_ ]kill|out[-_ ]of[-_ ]memory", re.I), "out of memory", "OUT_OF_MEMORY"),
               (re.compile(r"\*\*\* JOB \d+ ON \S+ CANCELLED AT \S+ DUE TO PREEMPTION"), "preempted", "PREEMPTED"),
               (re.compile(r"\*\*\* JOB \d+ ON \S+ CANCELLED AT"), "cancelled", "CANCELLED")]


def output_lines(command):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return []
    return [line for line in done.stdout.splitlines() if line.strip()] if done.returncode == 0 else []


def slurm_state(jobid, name):
    """The job's state by sacct, else by squeue; "" when neither knows it.
    The accounting may hold older jobs of the same id (ids start again when
    slurmctld starts on a new state folder): the job of this name submitted
    last is the one."""
    rows = [line.split("|") for line in output_lines(["sacct", "-j", jobid, "-X", "-n", "-P", "-o", "JobName,State"])]
    rows = [row for row in rows if len(row) == 2]
    ours = [row for row in rows if row[0] == name] or rows
    if ours:
        return ours[-1][1].split()[0] if ours[-1][1].split() else ""
    queued = output_lines(["squeue", "-h", "-j", jobid, "-o", "%T"])
    return queued[0].split()[0] if queued else ""


def slurm_file(jobid, ending):
    return os.path.join(SLURM_LOGS, f"{jobid}{ending}")


def reason_in_output(jobid):
    """(reason, state, line) from what SLURM wrote into the job's output, or None."""
    try:
        with open(slurm_file(jobid, ".out"), errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for pattern, reason, state in LOG_REASONS:
        for line in lines:
            if pattern.search(line):
                return reason, state, line.strip()
    return None


def written_exit_status(jobid):
    try:
        with open(slurm_file(jobid, ".exit")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def unknown_for(jobid):
    """Seconds since this job was first found unknown (0 the first time)."""
    marker = slurm_file(jobid, ".unknown")
    if not os.path.exists(marker):
        os.makedirs(SLURM_LOGS, exist_ok=True)
        with open(marker, "w") as f:
            f.write(f"{time.time()}\n")
        return 0.0
    with open(marker) as f:
        return time.time() - float(f.read().strip() or 0)


def job_record(jobid):
    """What submit.py wrote about the job: its name and its rule's logs."""
    try:
        with open(slurm_file(jobid, ".json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def report_failure(jobid, message):
    """Appends the reason to the rule's log files and to status.log, once."""
    reported = slurm_file(jobid, ".reported")
    if os.path.exists(reported):
        return
    job = job_record(jobid)
    line = f"hapsweep workflow: SLURM job {jobid} ({job.get('name', 'unknown job')}) {message}\n"
    for path in list(job.get("log") or []) + [os.path.join(SLURM_LOGS, "status.log")]:
        try:
            os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
            with open(path, "a") as f:
                f.write(line)
        except OSError as e:
            sys.stderr.write(f"status.py: cannot write to {path}: {e}\n")
    with open(reported, "w") as f:
        f.write(line)


def status(jobid):
    state = slurm_state(jobid, job_record(jobid).get("name")).rstrip("+")
    output = f"; SLURM's output: {slurm_file(jobid, '.out')}"
    if state in RUNNING:
        return "running"
    if state == "COMPLETED":
        return "success"
    in_output = reason_in_output(jobid)
    if state:
        detail = f": {in_output[2]}" if in_output else ""
        report_failure(jobid, f"ended {state}: {REASONS.get(state, 'failed')}{detail}{output}")
        return "failed"
    # Neither sacct nor squeue knows the job: no accounting, and it has left
    # squeue (MinJobAge), or it is not known yet.
    exit_status = written_exit_status(jobid)
    if exit_status == 0:
        return "success"
    if in_output:  # the job's shell may outlive a step that SLURM ended, and write its status
        exited = f" (exit status {exit_status})" if exit_status is not None else ""
        report_failure(jobid, f"ended {in_output[1]}: {in_output[0]}: {in_output[2]}{exited}{output}")
        return "failed"
    if exit_status is not None:
        report_failure(jobid, f"ended with exit status {exit_status}{output}")
        return "failed"
    waited = unknown_for(jobid)
    if waited < GRACE:
        return "running"
    report_failure(jobid, f"is known neither to sacct nor to squeue after {waited:.0f} s "
                          f"(HAPSWEEP_SLURM_GRACE={GRACE:g}), and wrote no exit status: taken as failed "
                          f"(accounting off and the job gone from squeue after MinJobAge, or never started){output}")
    return "failed"


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(status(sys.argv[1].split(";")[0]))
