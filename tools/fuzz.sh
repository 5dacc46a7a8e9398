#!/usr/bin/env bash
# The request fuzzers, for a developer (not part of CI). bash tools/fuzz.sh --help says what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage='usage: bash tools/fuzz.sh [--time SECONDS] [--jobs N] [--cores N] [--kinds "dose bragg energy air"] [--reach] [--help]'

print_help() {
  echo "$usage"
  cat <<'EOF_HELP'

Builds the request fuzzers with clang 14 under AddressSanitizer + UndefinedBehaviorSanitizer with
coverage (build-fuzz/; installs Debian's clang 14 and its runtimes first where missing), writes the
seed inputs (the validation tests' requests, small example requests, the request fixtures of the
test suite, and every example of the structured inputs, unedited, on one thread and on 4), and
fuzzes each request kind for the given time, the kinds side by side as far as --cores allows.

  --time SECONDS  seconds each kind is fuzzed (default 600)
  --jobs N        fuzzing processes per kind (default 2)
  --cores N       at most N processes busy at once (default: every processor, nproc): the build
                  runs at most N jobs, and the kinds' fuzzing processes together number at most N
                  (libFuzzer's fork mode adds a parent per kind, which mostly waits, and a short
                  merge of the new inputs after each job).
                  When the kinds times --jobs exceed N, each kind gets N / kinds processes (at
                  least 1); when the kinds alone outnumber N, they take turns, N at a time, each
                  still for --time seconds. An input on 4 OpenMP threads keeps up to 4 cores busy
                  while it runs.
  --kinds LIST    the request kinds to fuzz (default "dose bragg energy air")
  --reach         fuzz nothing: run every input file of the corpus and the seeds once and print
                  how far the inputs of each kind and form got
  -h, --help      print this and exit; nothing is installed or built

Environment:
  JOBS            parallel jobs of the clang build (cmake --build -j; default 4), at most --cores

An input is a choice byte, then the request's bytes or an edit script of an example request
(tools/fuzz/RequestFuzzing.h, tools/fuzz/RequestEdits.h). Seven choice bytes in eight make a
structured input (an edit script); three in seven of those run on 4 OpenMP threads, the rest on one.
Every other mutation of a structured input draws its form anew (tools/fuzz/FuzzRequest.cpp), so
the share of structured executions on 4 threads tends to three in seven whatever thread counts the
corpus holds: only the dose kind's spot loop runs in parallel, and for bragg, energy and air, where
the threads change nothing that is computed, coverage does not tell the two apart. Every structured
seed is there on one thread and on 4, and every seed is kept (-keep_seed=1), also where its
threaded twin covers nothing new.

A finding is a crash (a failed contract check included), a sanitizer report, a hang (10 s), a run
that outgrows 4 GiB or asks for more than 256 MiB at once (the fuzzers' caps keep every grid at
8000 voxels), or a broken promise of the request run (an unexpected exit code, a result or
spot-dose file that does not read back, a successful result or spot-dose file that holds an
infinite or undefined number, a failed run that leaves a result file). Each is kept in
build-fuzz/fuzz/findings-KIND/ and run again by the next run, which drops it once it passes; the
corpus grows in build-fuzz/fuzz/corpus-KIND/ from run to run, merged at the end of each run into
the inputs that add coverage.

At the end a table gives per kind libFuzzer's runs (the executions of its fuzzing jobs), the
corpus files and the findings, and a second one per kind and form how many executions there were
and how far they got. The second counts every run of an input in any process: each fork job first
runs the corpus inputs it was given, the merge after a job runs its new inputs again, and
libFuzzer's leak check runs an input a second time when its run left more allocations than it
freed. --reach counts each input file of the corpus and the seeds once instead (it turns the
per-input leak check off; LeakSanitizer still checks at the process's end).

Exit status 0 when no kind has a finding, 2 for a wrong option.
EOF_HELP
}

# positive VALUE OPTION: VALUE when it is a whole number above 0; otherwise the usage, exit 2.
positive() {
  if [[ ! $1 =~ ^[1-9][0-9]*$ ]]; then
    echo "$2 takes a whole number above 0, not '$1'" >&2
    echo "$usage" >&2
    exit 2
  fi
  echo "$1"
}

seconds=600
jobs=2
cores=$(nproc)
kinds="dose bragg energy air"
reach=0
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) print_help; exit 0 ;;
    --reach) reach=1; shift; continue ;;
    --time|--jobs|--cores|--kinds)
      [ $# -ge 2 ] || { echo "$1 takes a value" >&2; echo "$usage" >&2; exit 2; } ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  case $1 in
    --time) seconds=$(positive "$2" "$1") ;;
    --jobs) jobs=$(positive "$2" "$1") ;;
    --cores) cores=$(positive "$2" "$1") ;;
    --kinds) kinds=$2 ;;
  esac
  shift 2
done

fuzzer_of() {
  case $1 in
    dose) echo fuzz_DoseRequest ;;
    bragg) echo fuzz_BraggPeakRequest ;;
    energy) echo fuzz_EnergyRequest ;;
    air) echo fuzz_AirScatteringRequest ;;
    *) return 1 ;;
  esac
}

read -r -a kind_list <<<"$kinds"
[ ${#kind_list[@]} -gt 0 ] || { echo "--kinds names no kind" >&2; echo "$usage" >&2; exit 2; }
for kind in "${kind_list[@]}"; do
  fuzzer_of "$kind" >/dev/null || { echo "unknown kind $kind" >&2; echo "$usage" >&2; exit 2; }
done

# Each kind's processes: --jobs, fewer when the kinds together would exceed --cores; the kinds that
# fuzz at once: as many as the cores take, all when they can.
per_kind=$((cores / ${#kind_list[@]}))
[ $per_kind -ge 1 ] || per_kind=1
[ $per_kind -le "$jobs" ] || per_kind=$jobs
kinds_at_once=$((cores / per_kind))
build_jobs=$(positive "${JOBS:-4}" JOBS)
[ "$build_jobs" -le "$cores" ] || build_jobs=$cores

bash tools/setup_clang.sh

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
links="-fsanitize=address,undefined"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$links" -DCMAKE_SHARED_LINKER_FLAGS="$links" >/dev/null
cmake --build build-fuzz -j "$build_jobs" --target fuzz_DoseRequest fuzz_BraggPeakRequest fuzz_EnergyRequest \
  fuzz_AirScatteringRequest fuzz_seed_corpus fuzz_show_input >build-fuzz/build.log 2>&1 ||
  { tail -50 build-fuzz/build.log; exit 1; }

bin=$root/build-fuzz/tools/fuzz
work=$root/build-fuzz/fuzz
rm -rf "$work/seeds"
mkdir -p "$work"
"$bin/fuzz_seed_corpus" "$work/seeds" "$root/ProtonPencilBeam/tests/fixtures" >/dev/null

# The harness sets each input's number of OpenMP threads itself.
export ASAN_OPTIONS=detect_leaks=1:use_sigaltstack=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
limits=(-timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=256)

# The statistics the harness wrote into a folder per kind (PPB_FUZZ_STATS), as a table: per kind
# and form the inputs (or executions, as the second argument names them), and the shares that were
# validated and run (not over the caps), that ended with exit code 0, that reached the kind's
# algorithm (a spot taken by the spot-dose algorithm, the Bragg-peak or energy search, the
# air-scattering model), reached it with a range shifter in the beam, and found something (dose, a
# peak, an energy, a sigma); then how many ran on 4 threads and on the high-energy machine.
report_reach() {
  local folder=$1 counted=$2
  printf '%-7s %-6s %10s %7s %7s %16s %16s %7s %16s %11s\n' kind form "$counted" run exit0 reached "+shifter" found \
    "4threads" high-energy
  for kind in "${kind_list[@]}"; do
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
          printf "%-7s %-6s %10d %7s %7s %16s %16s %7s %16s %11d\n", kind, form, n[form], share(ran[form], n[form]),
            share(ok[form], n[form]), both(reached[form], n[form]), both(shifter[form], n[form]),
            share(found[form], n[form]), both(threads[form], n[form]), high[form]
      }' | sort -k2,2r
  done
}

if [ $reach -eq 1 ]; then
  echo "Running the corpus and the seeds of ${kind_list[*]} once each (build-fuzz/fuzz/)"
  for kind in "${kind_list[@]}"; do
    fuzzer=$(fuzzer_of "$kind")
    rm -rf "$work/reach-$kind"
    mkdir -p "$work/corpus-$kind"
    echo "$kind: $(find "$work/corpus-$kind" -type f -size +0 | wc -l) corpus files," \
      "$(find "$work/seeds/$kind" -type f -size +0 | wc -l) seed files"
    # -detect_leaks=0: libFuzzer's leak check after an input runs the input a second time, which
    # would count it twice; LeakSanitizer still checks at the process's end.
    (cd "$work" && PPB_FUZZ_STATS="$work/reach-$kind" "$bin/$fuzzer" -runs=0 -detect_leaks=0 "${limits[@]}" \
      -close_fd_mask=3 "corpus-$kind" "seeds/$kind" >"reach-$kind.log" 2>&1) ||
      echo "$kind: a corpus input failed (build-fuzz/fuzz/reach-$kind.log); the counts stop there"
  done
  report_reach "$work/reach" inputs
  exit 0
fi

# A finding of an earlier run stays until it is mended: each is run once, and kept only while it
# still fails.
for kind in "${kind_list[@]}"; do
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

fuzz_kind() {
  local kind=$1 fuzzer
  fuzzer=$(fuzzer_of "$kind")
  mkdir -p "$work/corpus-$kind" "$work/findings-$kind"
  rm -rf "$work/stats-$kind"
  # Standard output and error of the runs are closed (-close_fd_mask=3): every refused request
  # logs a FATAL line. Run the fuzzer on a finding to see its report.
  # -keep_seed=1: where the threads change no coverage, the threaded twin of a seed adds nothing,
  # and the first merge would drop one of the two; the jobs then started from one thread count per
  # example.
  # -len_control=100: libFuzzer's default, which it turns off for a harness with a mutator of its
  # own (tools/fuzz/FuzzRequest.cpp); without it the inputs may take the whole length limit at once
  # instead of growing into it.
  cd "$work"
  PPB_FUZZ_STATS="$work/stats-$kind" "$bin/$fuzzer" -fork="$per_kind" -keep_seed=1 -len_control=100 \
    -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" "${limits[@]}" -close_fd_mask=3 \
    -artifact_prefix="findings-$kind/" "corpus-$kind" "seeds/$kind" >"$kind.log" 2>&1 || true
  # With -keep_seed=1 the merges after the jobs leave the features of the inputs they started from
  # out, and the corpus gains inputs that cover nothing new, a set of them each run: the corpus is
  # merged into an empty folder, which keeps only inputs that add coverage.
  rm -rf "corpus-$kind.merged"
  mkdir "corpus-$kind.merged"
  if "$bin/$fuzzer" -merge=1 "${limits[@]}" -close_fd_mask=3 "corpus-$kind.merged" "corpus-$kind" \
    >"merge-$kind.log" 2>&1; then
    rm -rf "corpus-$kind"
    mv "corpus-$kind.merged" "corpus-$kind"
  else
    echo "$kind: the corpus stays as it is, its merge failed (build-fuzz/fuzz/merge-$kind.log)"
  fi
}

echo "Fuzzing ${kind_list[*]} for ${seconds} s each, ${per_kind} processes each, at most $cores at once" \
  "(build-fuzz/fuzz/)"
for ((first = 0; first < ${#kind_list[@]}; first += kinds_at_once)); do
  pids=()
  for kind in "${kind_list[@]:first:kinds_at_once}"; do
    fuzz_kind "$kind" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || true
  done
done

status=0
printf '%-8s %12s %10s %10s\n' kind runs corpus findings
for kind in "${kind_list[@]}"; do
  runs=$(grep -oE '^#[0-9]+' "$work/$kind.log" | tail -1 | tr -d '#')
  corpus=$(find "$work/corpus-$kind" -type f | wc -l)
  findings=$(find "$work/findings-$kind" -type f | wc -l)
  printf '%-8s %12s %10s %10s\n' "$kind" "${runs:-0}" "$corpus" "$findings"
  [ "$findings" -eq 0 ] || status=1
done
echo
echo "How far the executions of this run got:"
report_reach "$work/stats" executions
if [ $status -ne 0 ]; then
  echo
  echo "Findings (see one with: $bin/fuzz_show_input KIND FILE; reproduce: $bin/FUZZER FILE):"
  for kind in "${kind_list[@]}"; do
    find "$work/findings-$kind" -type f | sed "s|^|  $kind: |"
  done
fi
exit $status
