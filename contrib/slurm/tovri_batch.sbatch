#!/bin/bash
# Binarizes one shard of a collection per task of a Slurm job array. Copy it,
# set the array size and resources for your site, and submit it from the
# folder that holds the manifest:
#
#   tovri_batch --list-inputs scans/ > manifest.txt      # freeze the inputs once
#   sbatch --array=0-63 tovri_batch.sbatch [tovri_batch options...]
#
# Each task takes the inputs whose place in the manifest is its index modulo
# the number of tasks (--shard auto), so the union of the tasks is the whole
# collection, each page once. Every task appends to its own JSON-lines log.
#
# Paths, from the environment (sbatch passes it on), relative to the
# submission folder unless absolute:
#   MANIFEST     the list of inputs                         (manifest.txt)
#   ROOT         the folder the outputs' names are relative to  (.)
#   OUT          the output folder                          (out)
#   LOG_DIR      where shard-<task>.jsonl goes              (logs)
#   TOVRI_BATCH  the tool                                   (tovri_batch from PATH)
#   SHARDS       for an array 0-(N-1), set to N to run a task again alone:
#                SHARDS=64 sbatch --array=5 redoes shard 5 of 64, where the
#                array's own variables would make a lone task shard 0 of 1,
#                the whole collection; unset, they give the shard
#
# Exit status, as Slurm records it: 0 every page done or already there;
# 1 some page is bad (a rerun cannot help); 75 only resource failures
# (memory, disk, I/O: worth a requeue); 2 usage; 128+n stopped by signal n
# (143 for the SIGTERM of scancel or of the time limit).
#
# A rerun of the same array with the same command resumes: finished pages are
# skipped (--skip-existing) and the temporaries of dead runs on this host are
# removed. With `#SBATCH --requeue` a task may be requeued by hand
# (scontrol requeue JOBID_TASK) or, where the site sets RequeueExit=75 in
# slurm.conf, by Slurm itself after a resource failure.
#
#SBATCH --job-name=tovri_batch
#SBATCH --array=0-15
#SBATCH --cpus-per-task=4
#SBATCH --mem=4G
#SBATCH --time=12:00:00
#SBATCH --output=tovri_batch-%A_%a.out
#SBATCH --requeue
# SIGTERM two minutes before the time limit, to the tool itself (B: the batch
# shell, which the tool replaces below): it starts no new page, finishes or
# abandons the pages in flight, writes its log and exits 143, well before
# Slurm's SIGKILL.
#SBATCH --signal=B:TERM@120

set -eu
cd "${SLURM_SUBMIT_DIR:-.}"
manifest="${MANIFEST:-manifest.txt}"
root="${ROOT:-.}"
out="${OUT:-out}"
log_dir="${LOG_DIR:-logs}"
tool="${TOVRI_BATCH:-tovri_batch}"
task="${SLURM_ARRAY_TASK_ID:?not a task of a job array: submit with sbatch --array}"

if ! command -v "$tool" >/dev/null; then
  echo "tovri_batch.sbatch: cannot find the tool \"$tool\" (set TOVRI_BATCH)" >&2
  exit 2
fi
if [ -n "${SHARDS:-}" ]; then
  shard="$task/$SHARDS"
else
  shard=auto
fi
mkdir -p "$log_dir"
# exec: the tool's exit status is the task's, and signals reach it directly.
exec "$tool" --shard "$shard" --skip-existing --jobs "${SLURM_CPUS_PER_TASK:-1}" \
  --log "$log_dir/shard-$task.jsonl" --files-from "$manifest" --input-root "$root" \
  "$@" "$out"
