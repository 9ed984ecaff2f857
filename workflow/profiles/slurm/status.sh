#!/bin/sh
# Snakemake --cluster-status for SLURM: prints running, success or failed for
# the job id that sbatch --parsable gave ("id" or "id;cluster").
id=${1%%;*}
state=$(sacct -j "$id" -X -n -o State 2>/dev/null | awk 'NF { print $1; exit }')
[ -n "$state" ] || state=$(squeue -h -j "$id" -o %T 2>/dev/null | awk 'NF { print $1; exit }')
case "$state" in
  COMPLETED) echo success ;;
  "" | PENDING | CONFIGURING | RUNNING | COMPLETING | REQUEUED | REQUEUE_* | RESIZING | \
  SUSPENDED | SIGNALING | STAGE_OUT | STOPPED) echo running ;;
  *) echo failed ;;
esac
