#!/usr/bin/env bash
# Runs a campaign as a Slurm job array of 4 on a one-node cluster started
# here from Debian's packages, merges the shards in a job that waits for the
# array, and checks that every life of the plan ran exactly once.
#   slurm_job_array.sh BOARDCAMPAIGN CAMPAIGN SCRATCH
set -euo pipefail
boardcampaign=$1
campaign=$2
scratch=$3
tasks=4

for tool in slurmctld slurmd sbatch squeue sinfo munged; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/ensure-deps.sh installs it)"; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "FAIL: the one-node cluster runs its daemons as root"
  exit 1
fi

rm -rf "$scratch"
mkdir -p "$scratch"
chmod 755 "$scratch"
pids=()
cleanup() {
  # By the process ids they wrote, never by name: other clusters may run here.
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# munge: our own daemon on our own socket, with the key the package made.
key=/etc/munge/munge.key
if [ ! -f "$key" ]; then
  mungekey -c -k "$key"
  chown munge:munge "$key"
  chmod 0400 "$key"
fi
mkdir -p "$scratch/munge"
chown munge:munge "$scratch/munge"
socket="$scratch/munge/munge.socket"
setpriv --reuid=munge --regid=munge --init-groups /usr/sbin/munged -F --socket="$socket" --key-file="$key" \
  --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/munge/munged.log" --seed-file="$scratch/munge/munged.seed" &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { echo "FAIL: munged did not start"; cat "$scratch/munge/munged.log" || true; exit 1; }

# Ports from the process id, so that two runs on one machine do not meet.
port=$((20000 + ($$ % 2000) * 2))
host=$(hostname -s)
export SLURM_CONF="$scratch/slurm.conf"
cat >"$SLURM_CONF" <<CONF
ClusterName=campaign
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
SlurmctldPort=$port
SlurmdPort=$((port + 1))
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
NodeName=$host CPUs=$(nproc) State=UNKNOWN
PartitionName=all Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
mkdir -p "$scratch/state" "$scratch/spool"
slurmctld -D -f "$SLURM_CONF" &
pids+=($!)
slurmd -D -f "$SLURM_CONF" &
pids+=($!)
for _ in $(seq 100); do
  sinfo -h -o %t 2>/dev/null | grep -q idle && break
  sleep 0.2
done
sinfo -h -o %t 2>/dev/null | grep -q idle || { echo "FAIL: the node never came up"; tail -n 20 "$scratch"/slurm*.log; exit 1; }

# The array: each task runs the shard Slurm gives it (no --shard on the command line).
array=$(sbatch --parsable --array=0-$((tasks - 1)) --output="$scratch/task-%a.log" \
  --wrap "$boardcampaign run $campaign --output $scratch/shard-\$SLURM_ARRAY_TASK_ID.jsonl")
# The merge, once every task of the array has ended well.
merge=$(sbatch --parsable --dependency=afterok:"$array" --output="$scratch/merge.log" \
  --wrap "$boardcampaign merge $scratch/shard-*.jsonl --output $scratch/merged.jsonl; echo \$? >$scratch/merge.status")
echo "job array $array, merge job $merge"
for _ in $(seq 600); do
  [ -z "$(squeue -h -j "$array,$merge" 2>/dev/null)" ] && break
  sleep 0.2
done
[ -z "$(squeue -h -j "$array,$merge" 2>/dev/null)" ] || { echo "FAIL: the jobs did not end within 120 s"; squeue; exit 1; }

cat "$scratch/merge.log"
[ -f "$scratch/merge.status" ] || { echo "FAIL: the merge job did not run"; cat "$scratch"/task-*.log; exit 1; }
[ "$(cat "$scratch/merge.status")" = 0 ] || { echo "FAIL: the merge failed or a life failed"; exit 1; }
for i in $(seq 0 $((tasks - 1))); do
  head -n1 "$scratch/shard-$i.jsonl" | grep -q "\"shard\":$i,\"shards\":$tasks" ||
    { echo "FAIL: task $i did not run shard $i of $tasks"; head -n1 "$scratch/shard-$i.jsonl"; exit 1; }
done
planned=$("$boardcampaign" list "$campaign" | wc -l)
merged=$(grep -c '"type":"life"' "$scratch/merged.jsonl")
ran=$(cat "$scratch"/shard-*.jsonl | grep -c '"type":"life"')
echo "planned $planned lives; the shards ran $ran; merged $merged"
[ "$planned" -eq "$merged" ] && [ "$planned" -eq "$ran" ] || { echo "FAIL: lives lost or doubled"; exit 1; }
echo "PASS"
