#!/usr/bin/env bash
# The request fuzzers, for a developer (not part of CI): builds them with clang under
# AddressSanitizer + UndefinedBehaviorSanitizer with coverage (build-fuzz/), writes the seed inputs
# (the validation tests' requests, small example requests and the request fixtures of the test
# suite), and fuzzes every request kind at once for the given time.
#
#   bash tools/fuzz.sh [--time SECONDS] [--jobs N] [--kinds "dose bragg energy air"]
#
#   --time   seconds per kind (default 600)
#   --jobs   fuzzing processes per kind (default 2)
#
# A finding is a crash (a failed contract check included), a sanitizer report, a hang (10 s), a
# run that outgrows 4 GiB, or a broken promise of the request run (an unexpected exit code, a
# result that does not read back, a failed run that leaves a result file). Each is kept in
# build-fuzz/fuzz/findings-KIND/; the corpus grows in build-fuzz/fuzz/corpus-KIND/ from run to run.
# Exit status 0 when no kind has a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=600
jobs=2
kinds="dose bragg energy air"
while [ $# -gt 0 ]; do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    *) echo "usage: bash tools/fuzz.sh [--time SECONDS] [--jobs N] [--kinds \"dose bragg energy air\"]" >&2; exit 2 ;;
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

# One thread per fuzzing process: the processes already fill the machine, and the spot loop's
# threads are ThreadSanitizer's to test (tools/sanitize.sh).
export OMP_NUM_THREADS=1
export ASAN_OPTIONS=detect_leaks=1:use_sigaltstack=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A finding of an earlier run stays until it is mended: each is run once, and kept only while it
# still fails.
for kind in $kinds; do
  fuzzer=$(fuzzer_of "$kind")
  mkdir -p "$work/findings-$kind"
  for finding in "$work/findings-$kind"/*; do
    [ -f "$finding" ] || continue
    if (cd "$work" && timeout 60 "$bin/$fuzzer" -rss_limit_mb=4096 "$finding" >/dev/null 2>&1); then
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
  # Standard output and error of the runs are closed (-close_fd_mask=3): every refused request
  # logs a FATAL line. Run the fuzzer on a finding to see its report.
  (cd "$work" && "$bin/$fuzzer" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -close_fd_mask=3 \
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
if [ $status -ne 0 ]; then
  echo
  echo "Findings (see one with: $bin/fuzz_show_input KIND FILE; reproduce: $bin/FUZZER FILE):"
  for kind in $kinds; do
    find "$work/findings-$kind" -type f | sed "s|^|  $kind: |"
  done
fi
exit $status
