#!/usr/bin/env bash
# The local runner, on small requests through the real program and on a stand-in program that
# misbehaves on purpose:
# - the program: the results of the names that succeed, the exit codes of a request that does not
#   parse (4) and of one that does not exist (8), a name that matches none (0 without a result),
#   a named pipe as the request (8, not waited on), request paths relative to the list's folder,
#   with blanks, after comments, blank and CRLF lines, with CDPATH set in the environment;
# - the stand-in: OMP_NUM_THREADS of each run, no more runs at once than --jobs, a work folder
#   each, a 0 without the spot-dose file, a run killed by a signal, a task stopped by SIGTERM, a
#   calculation that never ran;
# - stops: SIGTERM to the runner alone and to its whole process group, while the real program
#   waits and a stand-in sleeps: both end with 10 and "stopped", the runs not started are "not
#   run", the table is printed and no process is left; --timeout on the real program (10) and on a
#   stand-in that ignores SIGTERM (SIGKILL), each "timed out", with the line printed as it ends;
# - results that cannot be moved from the scratch folder (a full file system, a folder in the way)
#   stay there whole, and the row says where;
# - hostile names: a list folder and an OUT whose names end in a newline, a tab and an escape
#   character in a failing request's name;
# - lists and command lines it must refuse, having run nothing.
#
#   bash tools/run_many/run_many_test.sh PROGRAM REQUEST_BUILDER
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=$here/run_many.sh
program=$1 builder=$2
scratch=$(mktemp -d) || exit 1
# The stand-in leaves its process id in pids/, so that none outlives the test, whatever failed.
mounted=
cleanup() {
  local file
  for file in "$scratch"/pids/*; do
    [ -f "$file" ] && kill -KILL "$(cat "$file")" 2>/dev/null
  done
  [ -z "$mounted" ] || umount "$mounted"
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# The columns that do not depend on the machine: run, exit, result, result.bin, status.
table_of() {
  awk -F '\t' 'NR > 1 { print $1 " " $4 " " $6 " " $7 " " $8 }' "$1/summary.tsv"
}
expect_table() {
  local out=$1 expected=$2 found
  found=$(table_of "$out")
  [ "$found" = "$expected" ] || fail "$out: the table holds"$'\n'"$found"$'\n'"where it should hold"$'\n'"$expected"
}

# --- The program on small requests.
requests=$scratch/requests
mkdir -p "$requests/with blank"
"$builder" dose "$requests/with blank/spot.req" --voxel 4 --single-spot --level 0 >/dev/null &&
  "$builder" bragg "$requests/bragg.req" --voxel 4 >/dev/null &&
  "$builder" air "$requests/air.req" >/dev/null || { echo "the request builder did not write the requests" >&2; exit 1; }
echo "not a request" >"$requests/garbage.req"
mkfifo "$requests/fifo.req"
printf '%s\n' "# algorithm and request" "" \
  "ProtonPencilBeamAlgorithmAsSpotDose with blank/spot.req" \
  "  ProtonPencilBeamAlignedAlgorithmAsSpotDose    with blank/spot.req  " \
  $'ProtonPencilBeamAlgorithmAsBeamDose with blank/spot.req\r' \
  "BraggPeakPositionForEnergyAlgorithm $requests/bragg.req" \
  "AirScatteringAlgorithm air.req" \
  "ProtonPencilBeamAlgorithmAsSpotDose garbage.req" \
  "ProtonPencilBeamAlgorithmAsSpotDos with blank/spot.req" \
  "ProtonPencilBeamAlgorithmAsBeamDose missing.req" \
  "ProtonPencilBeamAlgorithmAsSpotDose fifo.req" >"$requests/list"
# From another folder: request paths resolve against the list's folder, not the caller's; a CDPATH
# with a folder of the same name changes nothing. The named pipe is not waited on.
mkdir -p "$scratch/decoy/requests"
(cd "$scratch" && CDPATH=$scratch/decoy timeout 120 bash "$runner" --jobs 3 --program "$program" requests/list out) >"$scratch/out.txt" 2>&1
code=$?
cat "$scratch/out.txt"
[ "$code" -eq 1 ] || fail "the runner ended with $code where a calculation failed; 1 expected"
expect_table "$scratch/out" "1 0 yes yes ok
2 0 yes yes ok
3 0 yes - ok
4 0 yes - ok
5 0 yes - ok
6 4 no no failed
7 0 no - no result
8 8 no - failed
9 8 no no failed"
grep -q "not a ProtonPencilBeamDoseRequest" "$scratch/out/runs/6/output.log" ||
  fail "the output of the request that does not parse does not say why"
grep -q "fifo.req is not a regular file: not copied" "$scratch/out/runs/9/output.log" ||
  fail "the output of the named pipe does not say why it was not run"
grep -q "^4 of 9 calculations not ok (3 failed, 1 no result); table in $scratch/out/summary.tsv$" "$scratch/out.txt" ||
  fail "the runner did not count the calculations that are not ok"
[ "$(grep -c '^\[[1-9]/9\] run [1-9]: exit ' "$scratch/out.txt")" -eq 9 ] || fail "the runner did not print a line as each run ended"
grep -qF "] run 6: exit 4, failed (ProtonPencilBeamAlgorithmAsSpotDose $requests/garbage.req)" "$scratch/out.txt" ||
  fail "the line printed as run 6 ended does not give its number, exit code, status and names"

# The same requests, all good: exit code 0.
grep -v -e garbage -e missing -e fifo -e Dos\  "$requests/list" >"$requests/good"
bash "$runner" --program "$program" "$requests/good" "$scratch/good" >/dev/null 2>&1 ||
  fail "the runner ended with $? on calculations that all succeed; 0 expected"

# --- The stand-in program: what it does depends on the algorithm name it is given.
fake=$scratch/fake
mkdir -p "$scratch/running" "$scratch/pids" "$scratch/started"
cat >"$fake" <<EOF
#!/usr/bin/env bash
echo \$\$ >"$scratch/pids/\$\$"
case \$1 in
  # A run that outlasts every limit: it ends with 10 on SIGTERM, as the program does.
  Sleeper)
    trap 'kill \$!; exit 10' TERM
    touch "$scratch/started/sleeper"
    sleep 60 &
    wait
    exit 10 ;;
  # One that ignores SIGTERM: only SIGKILL ends it.
  Stubborn)
    trap '' TERM
    exec sleep 60 ;;
  # The real program, waiting for a reader of its spot-dose file that never comes.
  WaitForReader)
    mkfifo "\$2/\$4.bin"
    echo \$\$ >"$scratch/started/reader"
    exec "$program" ProtonPencilBeamAlgorithmAsSpotDose "\$2" "\$3" "\$4" ;;
  # Results larger than the file system of OUT takes.
  Big)
    head -c 512K /dev/zero >"\$2/\$4.bin"
    echo big >"\$2/\$4"
    exit 0 ;;
  # Results that meet a folder of the same name in OUT/runs/N.
  Blocked)
    number=\${2##*/ppb-run-}
    mkdir "\$PPB_TEST_OUT/runs/\${number%%.*}/\$4"
    echo blocked >"\$2/\$4"
    exit 0 ;;
esac
# While the folder running/ exists, counts the runs under way while this one is: each waits up to
# 5 s to see another.
if [ -d "$scratch/running" ]; then
  touch "$scratch/running/\$\$"
  for ((i = 0; i < 50; i++)); do
    [ "\$(ls "$scratch/running" | wc -l)" -ge 2 ] && break
    sleep 0.1
  done
  ls "$scratch/running" | wc -l >>"$scratch/at-once"
  rm "$scratch/running/\$\$"
fi
cd "\$2"
[ "\$1" != Killed ] || kill -KILL \$\$
# Stopped as a batch system stops a task: SIGTERM to the script that runs it as well.
[ "\$1" != Stopped ] || { kill -TERM \$PPID; exit 10; }
echo "threads=\$OMP_NUM_THREADS workdir=\$2" >"\$4"
# The spot-dose name exits 0 without its spot-dose file.
[ "\$1" = ProtonPencilBeamAlgorithmAsSpotDose ] || echo records >"\$4.bin"
EOF
chmod +x "$fake"
touch "$requests/any.req"
printf '%s any.req\n' AirScatteringAlgorithm ProtonPencilBeamAlgorithmAsSpotDose Killed \
  AirScatteringAlgorithm Stopped AirScatteringAlgorithm >"$requests/fake"
bash "$runner" --jobs 2 --threads 3 --program "$fake" "$requests/fake" "$scratch/fake-out" >/dev/null 2>&1
code=$?
[ "$code" -eq 1 ] || fail "the runner ended with $code after a run without its spot-dose file; 1 expected"
expect_table "$scratch/fake-out" "1 0 yes - ok
2 0 yes no no spot-dose file
3 137 no - killed by signal 9
4 0 yes - ok
5 10 no - stopped
6 0 yes - ok"
for number in 1 2 4 6; do
  [ "$(cat "$scratch/fake-out/runs/$number/result.pb")" = "threads=3 workdir=$scratch/fake-out/runs/$number" ] ||
    fail "run $number: $(cat "$scratch/fake-out/runs/$number/result.pb"); expected threads=3 in its own work folder"
done
most=$(sort -n "$scratch/at-once" | tail -n 1)
[ "$most" -eq 2 ] || fail "$most runs at once with --jobs 2"
rmdir "$scratch/running"

# A calculation whose run left no row (a task that never ran) fails the summary.
rm "$scratch/fake-out/runs/4/row"
bash "$runner" --summary "$scratch/fake-out" >/dev/null
[ $? -eq 1 ] || fail "--summary passed with a calculation that never ran"
[ "$(table_of "$scratch/fake-out" | sed -n 4p)" = "4 - - - not run" ] || fail "--summary did not name run 4 as not run"

# With a scratch folder: the work folder lies there, the results come back and nothing stays.
mkdir -p "$scratch/local"
bash "$runner" --scratch "$scratch/local" --program "$fake" "$requests/good" "$scratch/scratch-out" >/dev/null 2>&1
grep -q "workdir=$scratch/local/ppb-run-1\." "$scratch/scratch-out/runs/1/result.pb" ||
  fail "with --scratch the run's work folder was not in the scratch folder"
[ -z "$(ls -A "$scratch/local")" ] || fail "the runs left their work folders in the scratch folder"

# --- Stops. Waits up to 60 s for the command that follows to succeed.
within_60s() {
  local tries
  for ((tries = 0; tries < 600; tries++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# The program holds the stop signals from its first instruction: once it does, SIGTERM ends it
# with 10 (before, while it is still being loaded, the signal would end it).
holds_stop_signals() {
  local blocked
  blocked=$(awk '$1 == "SigBlk:" { print $2 }' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$blocked" ] && (((0x$blocked >> 14) & 1))
}
has_ended() { ! kill -0 "$1" 2>/dev/null; }
runs_under_way() {
  [ -f "$scratch/started/sleeper" ] && [ -s "$scratch/started/reader" ] &&
    holds_stop_signals "$(cat "$scratch/started/reader")"
}
# stop_runner MODE: SIGTERM to the runner alone (MODE runner) or to its process group (group, as a
# batch system or a closed terminal stops it), while the real program waits for a reader and a
# stand-in sleeps; two more runs wait for their turn.
printf '%s\n' "WaitForReader with blank/spot.req" "Sleeper any.req" "AirScatteringAlgorithm any.req" \
  "AirScatteringAlgorithm any.req" >"$requests/stop"
stop_runner() {
  local mode=$1 out=$scratch/stop-$1 pid code
  rm -f "$scratch/started"/* "$scratch/pids"/*
  if [ "$mode" = group ]; then
    setsid bash "$runner" --jobs 2 --program "$fake" "$requests/stop" "$out" >"$out.txt" 2>&1 &
  else
    bash "$runner" --jobs 2 --program "$fake" "$requests/stop" "$out" >"$out.txt" 2>&1 &
  fi
  pid=$!
  within_60s runs_under_way || fail "$mode: the runs did not get under way within 60 s"
  if [ "$mode" = group ]; then
    # The fifth field of /proc/PID/stat is the process group.
    [ "$(awk '{ print $5 }' "/proc/$pid/stat")" = "$pid" ] || fail "$mode: the runner leads no process group of its own"
    kill -TERM -- "-$pid"
  else
    kill -TERM "$pid"
  fi
  within_60s has_ended "$pid" || { fail "$mode: the runner did not end within 60 s of SIGTERM"; kill -KILL "$pid"; }
  wait "$pid"
  code=$?
  echo "--- SIGTERM to the $mode:"
  cat "$out.txt"
  [ "$code" -eq 1 ] || fail "$mode: the stopped runner ended with $code; 1 expected"
  expect_table "$out" "1 10 no - stopped
2 10 no - stopped
3 - - - not run
4 - - - not run"
  grep -q '^run  *algorithm  *request  *exit' "$out.txt" || fail "$mode: the stopped runner printed no table"
  [ "$(grep -c '^\[[12]/4\] run [12]: exit 10, stopped (' "$out.txt")" -eq 2 ] ||
    fail "$mode: the stopped runner did not print a line for each of the two runs that ended"
  grep -q "Calculation stopped by signal SIGTERM" "$out/runs/1/output.log" || fail "$mode: the program's log does not say it was stopped"
  for file in "$scratch/pids"/*; do
    ! kill -0 "$(cat "$file")" 2>/dev/null || fail "$mode: process $(cat "$file") outlived the runner"
  done
}
stop_runner runner
stop_runner group

# --timeout: the real program waiting for its reader ends with 10; the stand-in that ignores
# SIGTERM is killed 5 s later; the quick run is not touched.
printf '%s\n' "WaitForReader with blank/spot.req" "Stubborn any.req" "AirScatteringAlgorithm any.req" >"$requests/slow"
bash "$runner" --jobs 3 --timeout 3 --program "$fake" "$requests/slow" "$scratch/timeout" >"$scratch/timeout.txt" 2>&1
code=$?
echo "--- --timeout 3:"
cat "$scratch/timeout.txt"
[ "$code" -eq 1 ] || fail "the runner ended with $code after runs that timed out; 1 expected"
expect_table "$scratch/timeout" "1 10 no - timed out
2 137 no - timed out
3 0 yes - ok"
grep -q "^\[[1-3]/3\] run 1: exit 10, timed out (WaitForReader $requests/with blank/spot.req)$" "$scratch/timeout.txt" ||
  fail "no line as the run that timed out ended"

# --- Results that cannot be moved from the scratch folder stay there whole, and the row says where:
# into an OUT on a file system too small for them (where this test may mount one), and into an
# OUT/runs/N that holds a folder of the result's name.
out=$scratch/full
mkdir -p "$out"
if mount -t tmpfs -o size=256k ppb-runner-test "$out" 2>/dev/null; then
  mounted=$out
else
  echo "SKIPPED, in part: no file system of 256 KB can be mounted here (not root?); the full one is not tried"
fi
printf '%s any.req\n' Big Blocked AirScatteringAlgorithm >"$requests/moves"
PPB_TEST_OUT=$out bash "$runner" --jobs 1 --scratch "$scratch/local" --program "$fake" "$requests/moves" "$out" \
  >"$scratch/moves.txt" 2>&1
code=$?
echo "--- moves:"
cat "$scratch/moves.txt"
[ "$code" -eq 1 ] || fail "the runner ended with $code after results that could not be moved; 1 expected"
for number in 1 2; do
  [ "$number" = 2 ] || [ -n "$mounted" ] || continue
  status=$(awk -F '\t' -v n="$number" 'NR > 1 && $1 == n { print $8 }' "$out/summary.tsv")
  work=${status#not moved, results in }
  [[ $status == "not moved, results in $scratch/local/ppb-run-$number."* ]] && [ -d "$work" ] ||
    { fail "run $number: status '$status', where the results could not be moved"; continue; }
  [ -f "$work/result.pb" ] && [ -f "$work/output.log" ] || fail "run $number: the scratch folder $work lost results"
  [ "$number" = 2 ] || [ "$(wc -c <"$work/result.pb.bin")" -eq 524288 ] || fail "run 1: result.pb.bin is no longer whole in $work"
done
[ -z "$mounted" ] || [ "$(ls -A "$out/runs/1")" = row ] || fail "the failed move left $(ls -A "$out/runs/1") in OUT/runs/1"
[ -d "$out/runs/2/result.pb" ] || fail "the failed move removed the folder it met"
[ "$(table_of "$out" | sed -n 3p)" = "3 0 yes - ok" ] || fail "the run whose results could be moved is not ok"
left=1
[ -z "$mounted" ] || left=2
[ "$(ls -A "$scratch/local" | wc -l)" -eq "$left" ] ||
  fail "the scratch folder holds $(ls "$scratch/local"), not the work folders of the results not moved alone"

# --- Hostile names, through the real program: a list folder and an OUT whose names end in a
# newline, next to folders of the same name without it that must not be touched; a tab and an
# escape character in the name of a request that does not parse.
lists=$scratch/lists$'\n'
mkdir -p "$lists" "$scratch/lists"
cp "$requests/air.req" "$lists/air.req"
echo "not a request" >"$scratch/lists/air.req"
hostile=$'tab\tand\e.req'
echo "not a request" >"$lists/$hostile"
printf '%s\n' "AirScatteringAlgorithm air.req" "ProtonPencilBeamAlgorithmAsSpotDose $hostile" >"$lists/list"
out=$scratch/names$'\n'
(cd "$scratch" && bash "$runner" --program "$program" "lists"$'\n'"/list" "names"$'\n') >"$scratch/names.txt" 2>&1
code=$?
echo "--- hostile names:"
cat -v "$scratch/names.txt"
[ "$code" -eq 1 ] || fail "the runner ended with $code on a request that does not parse; 1 expected"
[ ! -e "$scratch/names" ] || fail "the results went to a folder whose name lacks the newline"
expect_table "$out" "1 0 yes - ok
2 4 no no failed"
awk -F '\t' 'NF != 8 { exit 1 }' "$out/summary.tsv" || fail "a name shifted the columns of summary.tsv"
[ "$(awk -F '\t' 'NR > 1 { print $3 }' "$out/summary.tsv")" = "$scratch/lists\\n/air.req
$scratch/lists\\n/tab\\tand\\x1b.req" ] || fail "the requests' names are not escaped in summary.tsv"
! grep -q $'[\e\t]' "$scratch/names.txt" || fail "the runner printed a tab or an escape character of a name raw"

# --- Refused, with code 2 and nothing run.
printf 'AirScatteringAlgorithm air.req\nAirScatteringAlgorithm\n' >"$requests/short"
printf '# nothing\n\n' >"$requests/empty"
while IFS='|' read -r arguments message; do
  eval "set -- $arguments"
  output=$(bash "$runner" --program "$fake" "$@" 2>&1 </dev/null)
  code=$?
  [ "$code" -eq 2 ] || fail "$arguments: exit code $code, 2 expected"
  [[ $output == *"$message"* ]] || fail "$arguments: says '$output', not '$message'"
done <<EOF
"$requests/short" "$scratch/refused"|$requests/short line 2: expected an algorithm name and a request path, found 'AirScatteringAlgorithm'
"$requests/empty" "$scratch/refused"|$requests/empty holds no calculation
"$requests/none" "$scratch/refused"|cannot read the list of calculations $requests/none
"$requests/good" "$scratch/out"|the output folder $scratch/out is not empty
--jobs 0 "$requests/good" "$scratch/refused"|--jobs takes a whole number from 1 up, not '0'
--jobs '1;x 0' "$requests/good" "$scratch/refused"|--jobs takes a whole number from 1 up, not '1;x 0'
--threads x "$requests/good" "$scratch/refused"|--threads takes a whole number from 1 up, not 'x'
--timeout 1.5 "$requests/good" "$scratch/refused"|--timeout takes a whole number from 1 up, not '1.5'
--program "$scratch/nothing" "$requests/good" "$scratch/refused"|no program at $scratch/nothing
"$requests/good"|usage:
EOF
[ ! -e "$scratch/refused" ] || fail "a refused command line left an output folder"

[ "$failures" -eq 0 ] || exit 1
echo "the runner passed"
