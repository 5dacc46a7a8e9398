#!/usr/bin/env bash
# Runs calculation N of an output folder that ppb_prepare (calculations.sh) laid out, as the calling
# service does: in a work folder of its own, with OMP_NUM_THREADS set, the request copied in as
# request.pb and the result written as result.pb (and result.pb.bin). Leaves the results, the run's
# output (standard output and error: the log of the console handler) and a summary row in
# OUT/runs/N. The local runner and every task of the Slurm job array run a calculation through
# this script alone.
#
#   bash run_one.sh [--scratch DIR] OUT N
#
# --scratch DIR: the work folder lies in DIR (a node's local disk) and the results are copied to
# OUT/runs/N when the run has ended, then removed from DIR; without it the work folder is
# OUT/runs/N itself. Results that cannot be copied stay whole in DIR, and the row says where.
# A stop signal (SIGTERM, SIGINT, SIGHUP) is passed on to the program as SIGTERM; so is the time
# limit of OUT/settings. The program gets PPB_KILL_AFTER seconds after it to end by itself, then
# SIGKILL.
#
# Exit code: 0 once the row is written where the caller reads it (whatever the run's own exit
# code), 2 when the results or the row could not be put there.
set -uo pipefail
unset CDPATH
source "$(dirname -- "${BASH_SOURCE[0]}")/calculations.sh"

# The program ends at the latest 2.5 s after a stop signal (its grace); the rest is the margin of
# a busy machine.
PPB_KILL_AFTER=5

# A stop is only noted here; it is passed on where this script waits for the program, so that
# the row that says so is still written.
stopped=
trap 'stopped=1' TERM INT HUP

scratch=
if [ "${1:-}" = --scratch ] && [ $# -ge 2 ]; then
  scratch=$2
  shift 2
fi
if [ $# -ne 2 ] || [[ ! $2 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash run_one.sh [--scratch DIR] OUT N" >&2
  exit 2
fi
out=$1 number=$2
timeout=
source "$out/settings" || exit 2
line=$(awk -F '\t' -v n="$number" '$1 == n { print; found = 1; exit } END { exit !found }' <"$out/calculations.tsv") || {
  echo "$out/calculations.tsv has no calculation $number" >&2
  exit 2
}
# The names as the table shows them, and as they are.
IFS=$'\t' read -r _ algorithm_shown request_shown <<<"$line"
printf -v algorithm '%b' "$algorithm_shown"
printf -v request '%b' "$request_shown"
folder=$out/runs/$number
work=$folder
if [ -n "$scratch" ]; then
  work=$(mktemp -d -- "$scratch/ppb-run-$number.XXXXXX") || exit 2
fi
log=$work/output.log

# Only a regular file is copied: cp would wait for ever on a named pipe. Anything else is left
# for the program, which finds no request.pb and exits with its code for a request it cannot
# open (8); the log says why.
if [ -f "$request" ]; then
  cp -- "$request" "$work/request.pb" 2>"$log"
elif [ -e "$request" ]; then
  echo "the request $request_shown is not a regular file: not copied" >"$log"
else
  echo "the request $request_shown does not exist" >"$log"
fi

# run_program: runs the program and waits for it, passing a stop or the time limit on to it as
# SIGTERM and following that with SIGKILL after PPB_KILL_AFTER seconds. Sets code, passed (a stop
# was passed on) and timed_out.
# bash's wait loses a child's exit code when a trapped signal comes as the child ends, so the
# program runs in the foreground of a keeper that only writes its exit code down (the keeper takes
# no stop signal: a trap it defers while the program runs; its own words, such as "Killed", go
# to the run's log), and this script follows the keeper.
run_program() {
  local pid_file=$work/.run_one.pid exit_file=$work/.run_one.exit keeper pid= now limit_at= kill_at=
  (
    trap : TERM HUP USR1
    OMP_NUM_THREADS=$threads sh -c 'echo $$ >"$0" && exec "$@"' "$pid_file" \
      "$program" "$algorithm" "$work" request.pb result.pb >>"$log" 2>&1
    echo $? >"$exit_file"
  ) 2>>"$log" &
  keeper=$!
  [ -z "$timeout" ] || limit_at=$((${EPOCHREALTIME//[!0-9]/} + timeout * 1000000))
  passed= timed_out=
  while kill -0 "$keeper" 2>/dev/null; do
    now=${EPOCHREALTIME//[!0-9]/}
    [ -n "$pid" ] || [ ! -s "$pid_file" ] || read -r pid <"$pid_file"
    [ -z "$limit_at" ] || [ "$now" -lt "$limit_at" ] || { timed_out=1; limit_at=; }
    if { [ -n "$stopped" ] || [ -n "$timed_out" ]; } && [ -z "$passed" ] && [ -n "$pid" ]; then
      passed=1
      kill -TERM "$pid" 2>/dev/null
      kill_at=$((now + PPB_KILL_AFTER * 1000000))
    fi
    if [ -n "$kill_at" ] && [ "$now" -ge "$kill_at" ]; then
      kill -KILL "$pid" 2>/dev/null
      kill_at=
    fi
    ppb_tick
  done
  wait "$keeper"
  code=$?
  # Without its exit code the keeper was killed (SIGKILL to every process of the run).
  [ ! -s "$exit_file" ] || read -r code <"$exit_file"
  rm -f -- "$pid_file" "$exit_file"
}

# Times in microseconds, without starting a process.
start=${EPOCHREALTIME//[!0-9]/}
passed= timed_out=
if [ -n "$stopped" ]; then
  # Stopped before the program started: the calculation did not run.
  code=-
else
  run_program
fi
end=${EPOCHREALTIME//[!0-9]/}
rm -f -- "$work/request.pb"

# Everything the run left (its results, its output, a crash report) goes where the caller reads it:
# copied whole first, and only then removed from the work folder. A copy that fails (a full or
# failing file system) takes back what it had copied and leaves the work folder as it was.
moved=1
if [ "$work" != "$folder" ]; then
  copied=() failure=
  for entry in "$work"/* "$work"/.[!.]* "$work"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    target=$folder/${entry##*/}
    if [ -e "$target" ] || [ -L "$target" ]; then
      failure="$target is in the way"
      break
    fi
    copied+=("$target")
    # -R copies a named pipe or a device as one, without reading it.
    failure=$(cp -R -- "$entry" "$target" 2>&1) && failure= || { failure=${failure:-cp failed}; break; }
  done
  if [ -z "$failure" ]; then
    rm -rf -- "$work"
  else
    moved=
    rm -rf -- "${copied[@]}"
    ppb_escape failure "$failure"
    ppb_escape work_shown "$work"
    echo "the results could not be copied to OUT/runs/$number ($failure); they stay in $work_shown" |
      tee -a "$log" >&2
  fi
fi

# Judged where the results are: a 0 is trusted only with its result files.
place=$folder
[ -n "$moved" ] || place=$work
result=no bin=-
[ -f "$place/result.pb" ] && result=yes
if ppb_writes_spot_dose_file "$algorithm"; then
  bin=no
  [ -f "$place/result.pb.bin" ] && bin=yes
fi
seconds=$(awk -v us="$((end - start))" 'BEGIN { printf "%.2f", us / 1e6 }')
if [ -z "$moved" ]; then
  status="not moved, results in $work_shown"
elif [ "$code" = - ]; then
  status="not run" result=- bin=- seconds=-
elif [ "$code" -eq 0 ] && [ "$result" = no ]; then
  status="no result"
elif [ "$code" -eq 0 ] && [ "$bin" = no ]; then
  status="no spot-dose file"
elif [ "$code" -eq 0 ]; then
  status=ok
elif [ -n "$timed_out" ]; then
  status="timed out"
elif [ "$code" -eq 10 ]; then
  status=stopped
elif [ "$code" -gt 128 ]; then
  # A stop signal that ended the program before it took it over (while it was still being
  # loaded), or the SIGKILL that follows a stop, is a stop; any other signal (a fault) is not.
  case $((code - 128)) in
    1 | 2 | 3 | 10 | 15) status=stopped ;;
    *) if [ -n "$passed" ]; then status=stopped; else status="killed by signal $((code - 128))"; fi ;;
  esac
else
  status=failed
fi
row=$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s' "$number" "$algorithm_shown" "$request_shown" "$code" "$seconds" \
  "$result" "$bin" "$status")
if printf '%s\n' "$row" >"$folder/row.part" 2>/dev/null && mv -- "$folder/row.part" "$folder/row"; then
  [ -n "$moved" ] || exit 2
  exit 0
fi
rm -f -- "$folder/row.part"
# Not even the row reaches OUT: it stays with the results.
[ -n "$moved" ] || printf '%s\n' "$row" >"$work/row"
ppb_escape folder "$folder"
echo "the row of calculation $number could not be written to $folder: $row" >&2
exit 2
