#!/usr/bin/env bash
# The local runner, on small requests through the real program and on a stand-in program that
# misbehaves on purpose:
# - the program: the results of the names that succeed, the exit codes of a request that does not
#   parse (4) and of one that does not exist (8), a name that matches none (0 without a result),
#   request paths relative to the list's folder, with blanks, after comments, blank and CRLF lines;
# - the stand-in: OMP_NUM_THREADS of each run, no more runs at once than --jobs, a work folder
#   each, a 0 without the spot-dose file, a run killed by a signal, a task stopped by SIGTERM, a
#   calculation that never ran;
# - lists and command lines it must refuse, having run nothing.
#
#   bash tools/run_many/run_many_test.sh PROGRAM REQUEST_BUILDER
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=$here/run_many.sh
program=$1 builder=$2
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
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
printf '%s\n' "# algorithm and request" "" \
  "ProtonPencilBeamAlgorithmAsSpotDose with blank/spot.req" \
  "  ProtonPencilBeamAlignedAlgorithmAsSpotDose    with blank/spot.req  " \
  $'ProtonPencilBeamAlgorithmAsBeamDose with blank/spot.req\r' \
  "BraggPeakPositionForEnergyAlgorithm $requests/bragg.req" \
  "AirScatteringAlgorithm air.req" \
  "ProtonPencilBeamAlgorithmAsSpotDose garbage.req" \
  "ProtonPencilBeamAlgorithmAsSpotDos with blank/spot.req" \
  "ProtonPencilBeamAlgorithmAsBeamDose missing.req" >"$requests/list"
# From another folder: request paths resolve against the list's folder, not the caller's.
(cd "$scratch" && bash "$runner" --jobs 3 --program "$program" requests/list out) >"$scratch/out.txt" 2>&1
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
8 8 no - failed"
grep -q "not a ProtonPencilBeamDoseRequest" "$scratch/out/runs/6/output.log" ||
  fail "the output of the request that does not parse does not say why"
grep -q "3 of 8 calculations failed" "$scratch/out.txt" || fail "the runner did not count the failed calculations"

# The same requests, all good: exit code 0.
grep -v -e garbage -e missing -e Dos\  "$requests/list" >"$requests/good"
bash "$runner" --program "$program" "$requests/good" "$scratch/good" >/dev/null 2>&1 ||
  fail "the runner ended with $? on calculations that all succeed; 0 expected"

# --- The stand-in program: what it does depends on the algorithm name it is given.
fake=$scratch/fake
mkdir -p "$scratch/running"
cat >"$fake" <<EOF
#!/usr/bin/env bash
# Counts the runs under way while this one is: each waits up to 5 s to see another.
touch "$scratch/running/\$\$"
for ((i = 0; i < 50; i++)); do
  [ "\$(ls "$scratch/running" | wc -l)" -ge 2 ] && break
  sleep 0.1
done
ls "$scratch/running" | wc -l >>"$scratch/at-once"
rm "$scratch/running/\$\$"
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
5 10 no - failed
6 0 yes - ok"
for number in 1 2 4 6; do
  [ "$(cat "$scratch/fake-out/runs/$number/result.pb")" = "threads=3 workdir=$scratch/fake-out/runs/$number" ] ||
    fail "run $number: $(cat "$scratch/fake-out/runs/$number/result.pb"); expected threads=3 in its own work folder"
done
most=$(sort -n "$scratch/at-once" | tail -n 1)
[ "$most" -eq 2 ] || fail "$most runs at once with --jobs 2"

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
--threads x "$requests/good" "$scratch/refused"|the threads per run must be a whole number from 1 up, not 'x'
--program "$scratch/nothing" "$requests/good" "$scratch/refused"|no program at $scratch/nothing
"$requests/good"|usage:
EOF
[ ! -e "$scratch/refused" ] || fail "a refused command line left an output folder"

[ "$failures" -eq 0 ] || exit 1
echo "the runner passed"
