#!/usr/bin/env python3
"""Snakemake's --cluster command for SLURM: submit.py [sbatch options] JOBSCRIPT

Submits the job script with sbatch --parsable and prints the job id. The job
is named after its rule and wildcards (hapsweep-lane-S, hapsweep-phase-D),
SLURM's own output goes to logs/slurm/<jobid>.out, and the job writes its
exit status to logs/slurm/<jobid>.exit, so status.py can tell success from
failure when neither sacct nor squeue knows the job any more. Beside them,
logs/slurm/<jobid>.json names the rule's log files, where status.py copies
the reason of a failure (time limit, out of memory, cancelled).
"""

import json
import os
import re
import shlex
import subprocess
import sys

SLURM_LOGS = os.path.join("logs", "slurm")


def job_properties(jobscript):
    """The job's properties from the '# properties = {...}' line Snakemake writes."""
    with open(jobscript) as f:
        for line in f:
            if line.startswith("# properties = "):
                return json.loads(line[len("# properties = "):])
    return {}


def job_name(props):
    """hapsweep-<rule>-<wildcard values>: fits every rule, with or without wildcards."""
    rule = props.get("rule") or f"group-{props.get('groupid', 'job')}"
    words = ["hapsweep", rule] + [str(v) for v in (props.get("wildcards") or {}).values()]
    return re.sub(r"[^A-Za-z0-9._+-]", "_", "-".join(words))[:200]


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    options, jobscript = argv[1:-1], os.path.abspath(argv[-1])
    props = job_properties(jobscript)
    os.makedirs(SLURM_LOGS, exist_ok=True)
    exit_file = os.path.join(SLURM_LOGS, "$SLURM_JOB_ID.exit")
    wrap = f"sh {shlex.quote(jobscript)}; status=$?; echo $status > {exit_file}; exit $status"
    command = ["sbatch", "--parsable", f"--job-name={job_name(props)}",
               f"--output={os.path.join(SLURM_LOGS, '%j.out')}", *options, f"--wrap={wrap}"]
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"submit.py: sbatch failed with exit status {done.returncode}: {shlex.join(command)}")
    jobid = done.stdout.strip().split(";")[0]
    with open(os.path.join(SLURM_LOGS, f"{jobid}.json"), "w") as f:
        json.dump({"name": job_name(props), "rule": props.get("rule"), "log": props.get("log", [])}, f)
    print(done.stdout.strip())


if __name__ == "__main__":
    main(sys.argv)
