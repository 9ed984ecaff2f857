#!/bin/sh
# End-to-end test of workflow/Snakefile against one plain hapsweep run.
# Usage: tests/workflow/run_workflow_test.sh <path-to-hapsweep-binary>
# Needs snakemake, samtools and bcftools (scripts/install-deps.sh core workflow).
set -e
[ $# -eq 1 ] || { echo "usage: $0 <path-to-hapsweep-binary>" >&2; exit 2; }
# Debian's python3, the one snakemake runs on.
exec /usr/bin/python3 "$(dirname "$0")/workflow_test.py" "$1"
