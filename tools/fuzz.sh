#!/usr/bin/env bash
# The request fuzzers, for a developer (not part of CI): builds them with clang under
# AddressSanitizer + UndefinedBehaviorSanitizer with coverage (build-fuzz/), writes the seed inputs
# (the validation tests' requests, small example requests, the request fixtures of the test suite
# and the unedited examples of the structured inputs), and fuzzes every request kind at once for
# the given time.
#
#   bash tools/fuzz.sh [--time SECONDS] [--jobs N] [--kinds "dose bragg energy air"] [--reach]
#
#   --time   seconds per kind (default 600)
#   --jobs   fuzzing processes per kind (default 2)
#   --kinds  the request kinds to fuzz (default all four)
#   --reach  fuzz nothing: run every input of the corpus and the seeds once and print how far the
#            inputs of each kind and form got
#
# Seven choice bytes in eight make an input structured: an edit script of an example request rather
# than request bytes (tools/fuzz/RequestEdits.h); three in seven of those run on 4 OpenMP threads,
# the rest on one.
# A finding is a crash (a failed contract check included), a sanitizer report, a hang (10 s), a
# run that outgrows 4 GiB or asks for more than 256 MiB at once (the fuzzers' caps keep every grid
# at 8000 voxels), or a broken promise of the request run (an unexpected exit code, a result or
# spot-dose file that does not read back, a successful result or spot-dose file that holds an
# infinite or undefined number, a failed run that leaves a result file). Each is kept in
# build-fuzz/fuzz/findings-KIND/; the corpus grows in build-fuzz/fuzz/corpus-KIND/ from run to run.
# At the end a table says how far the inputs got. Exit status 0 when no kind has a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage='usage: bash tools/fuzz.sh [--time SECONDS] [--jobs N] [--kinds "dose bragg energy air"] [--reach]'
seconds=600
jobs=2
kinds="dose bragg energy air"
reach=0
while [ $# -gt 0 ]; do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    --reach) reach=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

bash tools/setup_clang.sh

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
links="-fsanitize=address,undefined"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$links" -DCMAKE_SHARED_LINKER_FLAGS="$links" >/dev/null
cmake --build build-fuzz -j "${JOBS:-4}" --target fuzz_DoseRequest fuzz_BraggPeakRequest fuzz_EnergyRequest \
  fuzz_AirScatteringRequest fuzz_seed_corpus fuzz_show_input >build-fuzz/build.log 2>&1 ||
  { tail -50 build-fuzz/build.log; exit 1; }

bin=$root/build-fuzz/tools/fuzz
work=$root/build-fuzz/fuzz
rm -rf "$work/seeds"
mkdir -p "$work"
"$bin/fuzz_seed_corpus" "$work/seeds" "$root/ProtonPencilBeam/tests/fixtures" >/dev/null

fuzzer_of() {
  case $1 in
    dose) echo fuzz_DoseRequest ;;
    bragg) echo fuzz_BraggPeakRequest ;;
    energy) echo fuzz_EnergyRequest ;;
    air) echo fuzz_AirScatteringRequest ;;
    *) echo "unknown kind $1" >&2; exit 2 ;;
  esac
}

# The harness sets each input's number of OpenMP threads itself.
export ASAN_OPTIONS=detect_leaks=1:use_sigaltstack=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
limits=(-timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=256)

# The statistics the harness wrote into a folder per kind (PPB_FUZZ_STATS), as a table: per kind
# and form the inputs, and the shares that were validated and run (not over the caps), that ended
# with exit code 0, that reached the kind's algorithm (a spot taken by the spot-dose algorithm, the
# Bragg-peak or energy search, the air-scattering model), reached it with a range shifter in the
# beam, and found something (dose, a peak, an energy, a sigma); then how many ran on 4 threads and
# on the high-energy machine.
report_reach() {
  local folder=$1
  printf '%-7s %-6s %9s %7s %7s %16s %16s %7s %9s %11s\n' kind form inputs run exit0 reached "+shifter" found \
    "4threads" high-energy
  for kind in $kinds; do
    cat "$folder-$kind"/stats-*.txt 2>/dev/null | awk -v kind="$kind" '
      $2 == kind {
        for (i = 0; i < 2; ++i) {
          form = i ? "all" : $3; n[form] += $1
          if ($7 ~ /^exit/) ran[form] += $1
          if ($7 == "exit0") ok[form] += $1
          if ($8 == 1) reached[form] += $1
          if ($9 == 1) shifter[form] += $1
          if ($10 == 1) found[form] += $1
          if ($5 > 1) threads[form] += $1
          if ($6 == "high") high[form] += $1
        }
      }
      function share(x, total) { return sprintf("%5.1f%%", total ? 100 * x / total : 0) }
      function both(x, total) { return sprintf("%d (%s)", x, share(x, total)) }
      END {
        for (form in n)
          printf "%-7s %-6s %9d %7s %7s %16s %16s %7s %9d %11d\n", kind, form, n[form], share(ran[form], n[form]),
            share(ok[form], n[form]), both(reached[form], n[form]), both(shifter[form], n[form]),
            share(found[form], n[form]), threads[form], high[form]
      }' | sort -k2,2r
  done
}

if [ $reach -eq 1 ]; then
  echo "Running the corpus and the seeds of ${kinds// /, } once each (build-fuzz/fuzz/)"
  for kind in $kinds; do
    fuzzer=$(fuzzer_of "$kind")
    rm -rf "$work/reach-$kind"
    mkdir -p "$work/corpus-$kind"
    (cd "$work" && PPB_FUZZ_STATS="$work/reach-$kind" "$bin/$fuzzer" -runs=0 "${limits[@]}" -close_fd_mask=3 \
      "corpus-$kind" "seeds/$kind" >"reach-$kind.log" 2>&1) ||
      echo "$kind: a corpus input failed (build-fuzz/fuzz/reach-$kind.log); the counts stop there"
  done
  report_reach "$work/reach"
  exit 0
fi

# A finding of an earlier run stays until it is mended: each is run once, and kept only while it
# still fails.
for kind in $kinds; do
  fuzzer=$(fuzzer_of "$kind")
  mkdir -p "$work/findings-$kind"
  for finding in "$work/findings-$kind"/*; do
    [ -f "$finding" ] || continue
    if (cd "$work" && timeout 60 "$bin/$fuzzer" "${limits[@]}" "$finding" >/dev/null 2>&1); then
      echo "mended: $finding"
      rm -f "$finding"
    fi
  done
done

echo "Fuzzing ${kinds// /, } for ${seconds} s each, ${jobs} processes each (build-fuzz/fuzz/)"
pids=()
for kind in $kinds; do
  fuzzer=$(fuzzer_of "$kind")
  mkdir -p "$work/corpus-$kind" "$work/findings-$kind"
  rm -rf "$work/stats-$kind"
  # Standard output and error of the runs are closed (-close_fd_mask=3): every refused request
  # logs a FATAL line. Run the fuzzer on a finding to see its report.
  (cd "$work" && PPB_FUZZ_STATS="$work/stats-$kind" "$bin/$fuzzer" -fork="$jobs" -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" "${limits[@]}" -close_fd_mask=3 \
    -artifact_prefix="findings-$kind/" "corpus-$kind" "seeds/$kind" >"$kind.log" 2>&1) &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || true
done

status=0
printf '%-8s %12s %10s %10s\n' kind runs corpus findings
for kind in $kinds; do
  runs=$(grep -oE '^#[0-9]+' "$work/$kind.log" | tail -1 | tr -d '#')
  corpus=$(find "$work/corpus-$kind" -type f | wc -l)
  findings=$(find "$work/findings-$kind" -type f | wc -l)
  printf '%-8s %12s %10s %10s\n' "$kind" "${runs:-0}" "$corpus" "$findings"
  [ "$findings" -eq 0 ] || status=1
done
echo
echo "How far the inputs of this run got:"
report_reach "$work/stats"
if [ $status -ne 0 ]; then
  echo
  echo "Findings (see one with: $bin/fuzz_show_input KIND FILE; reproduce: $bin/FUZZER FILE):"
  for kind in $kinds; do
    find "$work/findings-$kind" -type f | sed "s|^|  $kind: |"
  done
fi
exit $status
