#!/usr/bin/env bash
# The Slurm job array on a real one-node cluster that this test starts itself: a munge daemon with a
# key of its own, slurmctld and slurmd on a slurm.conf for this host, ports that are free and
# folders in a temporary folder of its own, so that it meets nothing of another test or of a
# cluster the machine may belong to. It submits an array of calculations through
# tools/slurm/submit.sh, each task in a work folder on the node's "local disk" (a scratch folder),
# and checks that every result is byte-identical to the same request run directly, that the
# failing one is named with its exit code, that the one that outlasts --timeout is stopped with 10
# and named "timed out", that a "%" in the output folder's name is kept in Slurm's task output,
# and that the scratch folder is left empty.
# Then it cancels an array midway, with scancel, while two tasks run and two wait for their turn:
# the tasks that ended before are ok with their results, the running ones are stopped and still
# leave their rows, those that never ran have none, and no process of theirs is left.
# What submit.sh refuses without a cluster is tested by python/tests/test_run_many.py.
# Every daemon it started is ended by its process id. Where Slurm cannot start here (not root, a
# package missing, a daemon that does not come up) it says why and exits with 77, which ctest
# reports as skipped.
#
#   bash tools/slurm/slurm_cluster_test.sh PROGRAM REQUEST_BUILDER
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=$1 builder=$2
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "the daemons of a test cluster must run as root, and this is user $(id -un)"
for command in munged slurmctld slurmd sbatch sinfo; do
  command -v "$command" >/dev/null || skip "no $command: install the packages munge and slurm-wlm (tools/setup.sh does)"
done

root=$(mktemp -d /tmp/ppb-slurm-test.XXXXXX) || fail "no temporary folder"
chmod 755 "$root"
pids=()
stop_daemons() {
  local pid waited i
  # Jobs that did not end in time are cancelled first, while the controller still runs, so that
  # no task outlives its cluster: every job of this private cluster is the test's.
  local jobs
  jobs=$(squeue -h -o %A 2>/dev/null)
  if [ -n "$jobs" ]; then
    scancel $jobs
    within 30 no_jobs
  fi
  # In the reverse order of their start: slurmd, slurmctld, munged.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for ((waited = 0; waited < 100; waited++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$root"
}
trap stop_daemons EXIT
# Starts a daemon in the foreground of a background job, so that its process id is known.
start() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
}
# Waits up to $1 seconds for the command that follows to succeed.
within() {
  local seconds=$1 tries
  shift
  for ((tries = 0; tries < seconds * 5; tries++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
no_jobs() { [ -z "$(squeue -h -o %A 2>/dev/null)" ]; }
# The last lines of the daemons' output, for a cluster that did not come up.
daemon_logs() {
  local log
  for log in "$root"/log/*; do
    echo "--- $log"
    tail -n 15 "$log"
  done
}

mkdir -p "$root/munge" "$root/state" "$root/spool" "$root/log" "$root/scratch"
chmod 700 "$root/munge"
head -c 1024 /dev/urandom >"$root/munge/munge.key"
chmod 600 "$root/munge/munge.key"
socket=$root/munge/munge.socket
start "$root/log/munged" munged --foreground --force --key-file="$root/munge/munge.key" --socket="$socket" \
  --pid-file="$root/munge/munged.pid" --seed-file="$root/munge/munged.seed" --log-file="$root/log/munged.file"
within 20 test -S "$socket" || { daemon_logs; skip "munged did not come up"; }

# Two ports that nothing listens on: a port that the kernel hands out for binding is free.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
ports=$("$python" -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))') || skip "no Python to find two free ports"
read -r controller_port node_port <<<"$ports"
host=$(hostname -s)
export SLURM_CONF=$root/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=ppbtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$root/state
SlurmdSpoolDir=$root/spool
SlurmctldPidFile=$root/slurmctld.pid
SlurmdPidFile=$root/slurmd.pid
SlurmctldLogFile=$root/log/slurmctld.file
SlurmdLogFile=$root/log/slurmd.file
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
start "$root/log/slurmctld" slurmctld -D -f "$SLURM_CONF"
start "$root/log/slurmd" slurmd -D -f "$SLURM_CONF"
node_idle() { [ "$(sinfo -h -n "$host" -o %T 2>/dev/null)" = idle ]; }
within 60 node_idle || { daemon_logs; skip "the one-node cluster did not come up (node $host not idle within 60 s)"; }
echo "cluster up: node $host, controller port $controller_port, node port $node_port"

# The calculations: both spot-dose names, a beam dose, the Bragg peaks and the air scattering, a
# request that does not parse, and a spot dose that waits for a reader of its spot-dose file that
# never comes, until its time limit stops it. Each of the first five runs directly first, on one
# thread as the tasks do, so that spot-dose files compare byte by byte.
requests=$root/requests
mkdir -p "$requests" "$root/direct"
"$builder" dose "$requests/spot.req" --voxel 4 --single-spot --level 0 >/dev/null &&
  "$builder" bragg "$requests/bragg.req" --voxel 4 >/dev/null &&
  "$builder" air "$requests/air.req" >/dev/null || fail "the request builder did not write the requests"
echo "not a request" >"$requests/garbage.req"
cat >"$requests/list" <<'EOF'
ProtonPencilBeamAlgorithmAsSpotDose spot.req
ProtonPencilBeamAlignedAlgorithmAsSpotDose spot.req
ProtonPencilBeamAlgorithmAsBeamDose spot.req
BraggPeakPositionForEnergyAlgorithm bragg.req
AirScatteringAlgorithm air.req
ProtonPencilBeamAlgorithmAsSpotDose garbage.req
ProtonPencilBeamAlgorithmAsSpotDose spot.req
EOF
# The tasks' program: the program itself, but for task 7 (whose work folder the scratch folder
# names), which finds a named pipe in the place of its spot-dose file.
cat >"$root/program" <<EOF
#!/bin/sh
case "\${2##*/}" in ppb-run-7.*) mkfifo "\$2/\$4.bin" ;; esac
exec "$program" "\$@"
EOF
chmod +x "$root/program"
number=0
while read -r algorithm request; do
  number=$((number + 1))
  [ "$number" -le 5 ] || continue
  mkdir -p "$root/direct/$number"
  cp "$requests/$request" "$root/direct/$number/request.pb"
  OMP_NUM_THREADS=1 "$program" "$algorithm" "$root/direct/$number" request.pb result.pb >/dev/null 2>&1 ||
    fail "$algorithm $request run directly ended with $?"
done <"$requests/list"

# A "%" in the output folder's name, which Slurm must not read as a pattern.
out=$root/out%a%%
start_time=$(date +%s)
PPB_SCRATCH=$root/scratch timeout 300 bash "$here/submit.sh" --wait --timeout 8 --program "$root/program" \
  "$requests/list" "$out" --time=10
code=$?
echo "the array ended after $(($(date +%s) - start_time)) s, submit.sh exit code $code"
[ "$code" -ne 124 ] || fail "the array did not end within 300 s"
[ "$code" -eq 1 ] || fail "submit.sh ended with $code; 1 expected for the request that does not parse"

expected_rows=$'1\t0\tyes\tyes\tok\n2\t0\tyes\tyes\tok\n3\t0\tyes\t-\tok\n4\t0\tyes\t-\tok\n5\t0\tyes\t-\tok\n6\t4\tno\tno\tfailed\n7\t10\tno\tno\ttimed out'
rows=$(awk -F '\t' 'NR > 1 { print $1 "\t" $4 "\t" $6 "\t" $7 "\t" $8 }' "$out/summary.tsv")
[ "$rows" = "$expected_rows" ] || fail "the table holds"$'\n'"$rows"$'\n'"where it should hold"$'\n'"$expected_rows"
for ((number = 1; number <= 5; number++)); do
  for name in result.pb result.pb.bin; do
    [ -e "$root/direct/$number/$name" ] || continue
    cmp "$root/direct/$number/$name" "$out/runs/$number/$name" ||
      fail "task $number's $name differs from the same request run directly"
  done
done
grep -q "not a ProtonPencilBeamDoseRequest" "$out/runs/6/output.log" ||
  fail "the failing task's output does not say why it failed"
for ((number = 1; number <= 7; number++)); do
  [ -f "$out/slurm/task-$number.out" ] || fail "no Slurm output of task $number in $out/slurm: $(ls "$out/slurm")"
done
[ -z "$(ls -A "$root/scratch")" ] || fail "the tasks left their work folders in the scratch folder: $(ls "$root/scratch")"
echo "every task's result is byte-identical to its request run directly"

# --- scancel midway. Tasks 1 and 2 end with 0 after half a second; tasks 3 and 4 start when they
# have ended (two at a time). Task 3 writes a large result once task 4 runs and ends with 0, and
# the whole array is cancelled at that moment, while task 3's result is being moved, task 4 still
# runs (it ends with 10 on SIGTERM, as the program) and tasks 5 and 6 are pending.
marks=$root/marks
mkdir -p "$marks"
cat >"$root/sleeper" <<EOF
#!/bin/sh
n=\${2##*/ppb-run-}
n=\${n%%.*}
trap 'exit 10' TERM
echo \$\$ >"$marks/\$n.start"
case \$n in
  1 | 2) sleep 0.5 ;;
  3)
    i=0
    while [ ! -s "$marks/4.start" ] && [ \$i -lt 600 ]; do sleep 0.1; i=\$((i + 1)); done
    head -c 64M /dev/zero >"\$2/\$4"
    trap '' TERM
    echo 0 >"$marks/3.end"
    exit 0 ;;
  *) while :; do sleep 0.05; done ;;
esac
echo result >"\$2/\$4"
exit 0
EOF
chmod +x "$root/sleeper"
: >"$requests/empty.req"
for ((number = 1; number <= 6; number++)); do
  echo "AirScatteringAlgorithm empty.req"
done >"$requests/sleepers"
out=$root/cancelled
PPB_SCRATCH=$root/scratch timeout 300 bash "$here/submit.sh" --wait --at-once 2 --program "$root/sleeper" \
  "$requests/sleepers" "$out" >"$root/cancelled.txt" 2>&1 &
submitter=$!
midway() { [ -s "$marks/3.end" ]; }
within 120 midway || { cat "$root/cancelled.txt"; daemon_logs; fail "task 3 did not end within 120 s"; }
scancel "$(cat "$out/slurm/job")"
start_time=$(date +%s)
wait "$submitter"
code=$?
cat "$root/cancelled.txt"
echo "the cancelled array ended $(($(date +%s) - start_time)) s after scancel, submit.sh exit code $code"
[ "$code" -eq 1 ] || fail "submit.sh ended with $code after the cancel; 1 expected"
expected_rows=$'1\t0\tyes\t-\tok\n2\t0\tyes\t-\tok\n3\t0\tyes\t-\tok\n4\t10\tno\t-\tstopped\n5\t-\t-\t-\tno row\n6\t-\t-\t-\tno row'
rows=$(awk -F '\t' 'NR > 1 { print $1 "\t" $4 "\t" $6 "\t" $7 "\t" $8 }' "$out/summary.tsv")
[ "$rows" = "$expected_rows" ] || fail "the cancelled array's table holds"$'\n'"$rows"$'\n'"where it should hold"$'\n'"$expected_rows"
# Each row against the disk: results of the ok ones, none of the stopped ones, no folder for those
# that never ran; and no program left.
for number in 1 2; do
  [ "$(cat "$out/runs/$number/result.pb")" = result ] || fail "task $number is ok without its result in OUT"
done
[ "$(wc -c <"$out/runs/3/result.pb")" -eq $((64 << 20)) ] || fail "task 3's result is not whole in OUT"
[ ! -e "$out/runs/4/result.pb" ] && [ -f "$out/runs/4/row" ] || fail "the stopped task 4 left $(ls "$out/runs/4")"
! kill -0 "$(cat "$marks/4.start")" 2>/dev/null || fail "the program of task 4 outlived the cancel"
[ ! -e "$out/runs/5" ] && [ ! -e "$out/runs/6" ] && [ ! -e "$marks/5.start" ] ||
  fail "a task that was cancelled before it ran left a trace"
[ -z "$(ls -A "$root/scratch")" ] || fail "the cancelled tasks left their work folders in the scratch folder: $(ls "$root/scratch")"
echo "the cancelled array's rows match what its tasks left"
