#!/usr/bin/env bash
# Sanitizer runs, for a developer (not part of CI). bash tools/sanitize.sh --help says what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage='usage: bash tools/sanitize.sh [asan|tsan]... [--help]'
# The test programs of the tsan step; frontend_EndToEndTest, frontend_RequestFixturesTest and
# frontend_ProgramSignalsTest start the program, ProtonPencilBeam, which the step builds under
# ThreadSanitizer too: the stop signals' grace is held to the sanitized program as well.
tsan_programs=(frontend_ParallelSpotLoopTest frontend_OmpLockTest frontend_SpotRecordingTest
  frontend_PlacedWritesTest frontend_ProtonSpotCalculatorTest
  frontend_ProtonBeamCalculatorTest frontend_CumulativeBeamDoseStorerTest frontend_FileWriterTest
  frontend_EndToEndTest frontend_RequestFixturesTest frontend_ProgramSignalsTest
  dose_calculation_ProtonSpotPencilBeamTest dose_calculation_ProtonSpotPencilBeamAlignedTest
  platform_ParallelTasksTest
  physics_MaterialPropertiesTableTest radio_therapy_JsonIntegralDepthDoseFolderReaderTest)

print_help() {
  echo "$usage"
  cat <<'EOF_HELP'

Runs the named steps, both when none is named:
  asan        the whole project built with clang 14 under AddressSanitizer +
              UndefinedBehaviorSanitizer (build-asan/), and the whole test suite run on it, less
              five tests the sanitizer itself stands in the way of (listed with their reasons in
              the script)
  tsan        the test programs below, and the program two of them start (ProtonPencilBeam),
              built under ThreadSanitizer (build-tsan/) and run one after another with 8 OpenMP
              threads. ThreadSanitizer sees only the memory accesses of instrumented code: a race
              wholly inside the compiled code of an uninstrumented library (libstdc++, protobuf,
              Boost, the OpenMP runtime as Debian ships them) goes unreported, and with
              ignore_noninstrumented_modules=1 neither do the calls such a library makes into
              the sanitizer's interceptors (memcpy, ...); templates and inline functions of
              their headers are compiled into the program and instrumented.
EOF_HELP
  printf '                %s\n' "${tsan_programs[@]}"
  cat <<'EOF_HELP'
  -h, --help  print this and exit; nothing is installed or built

Environment:
  JOBS        parallel jobs (default 4): of both builds, and of the asan step's ctest; the
              tsan step runs its programs one at a time, each with 8 OpenMP threads

Installs what is missing first (Debian's clang 14 with its sanitizer and libFuzzer runtimes, and
LLVM's OpenMP runtime); never touches build/. Exit status 0 when every step is clean, 2 for a
wrong argument.
EOF_HELP
}

steps=()
for argument in "$@"; do
  case $argument in
    -h|--help) print_help; exit 0 ;;
    asan|tsan) steps+=("$argument") ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ ${#steps[@]} -gt 0 ] || steps=(asan tsan)
jobs=${JOBS:-4}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS takes a whole number above 0, not '$jobs'" >&2; exit 2; }

bash tools/setup_clang.sh

# configure DIR SANITIZER-FLAGS: a clang build with debug information and frame pointers, so that
# every report names files and lines.
configure() {
  local dir=$1 flags=$2
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
}

status=0

run_asan() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: whole test suite (build-asan/)"
  configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
  cmake --build build-asan -j "$jobs" >build-asan/build.log 2>&1 || { tail -50 build-asan/build.log; return 1; }
  # use_sigaltstack=0: the program gives every thread its own alternate signal stack for its crash
  # report, and its tests check that a new thread starts without one; ASan would otherwise give
  # each thread one of its own first.
  export ASAN_OPTIONS=detect_leaks=1:use_sigaltstack=0:strict_string_checks=1:check_initialization_order=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # Left out, each because the sanitizer itself stands in its way, not because of a fault:
  # - the call-stack tests pin which frame a capture starts at; ASan intercepts backtrace(), and
  #   its interceptor adds one frame at the top of every captured stack;
  # - the crash-report test of a double free commits the double free on purpose, which ASan
  #   reports and ends itself;
  # - the out-of-memory test limits the program's address space, in which ASan cannot reserve
  #   its shadow memory.
  local excluded='^(CallStack\.SkippedFramesAreTheCaptureRoutineThenTheConstructorThenItsCallers'
  excluded+='|ContractDeath\.FailedRequireReportsWithItsCallStackAndLeavesACrashReport'
  excluded+='|ContractReportText\.CallStackStartsAtTheFormattersCallerAndEndsWithAnEmptyLine'
  excluded+='|CrashDump\.ADoubleFreeWithASecondThreadEndsTheProcessWithinTheBound'
  excluded+='|ProgramFilesTest\.RunningOutOfMemoryWhileParsingIsAFailedCalculation)$'
  ctest --test-dir build-asan -j "$jobs" --output-on-failure -E "$excluded" >build-asan/ctest.log 2>&1
  local result=$?
  grep -E "tests passed|tests failed|Total Test time" build-asan/ctest.log || true
  grep -E "ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer" build-asan/ctest.log | sort | uniq -c || true
  echo "   left out: 5 tests (see tools/sanitize.sh); log: build-asan/ctest.log"
  return $result
}

run_tsan() {
  echo "== ThreadSanitizer: ${#tsan_programs[@]} test programs and the program they start, 8 threads (build-tsan/)"
  # OpenMP is LLVM's runtime (libomp), which loads its ThreadSanitizer tool (Archer) when the
  # program carries ThreadSanitizer: Archer tells ThreadSanitizer about the synchronisation of
  # parallel regions, barriers, critical sections and locks. The runtime itself is not
  # instrumented, and its internal bookkeeping would otherwise be reported as races:
  # ignore_noninstrumented_modules=1 (as Archer asks) drops reports whose accesses lie wholly in
  # uninstrumented libraries. No suppression file is used.
  configure build-tsan "-fsanitize=thread"
  cmake --build build-tsan -j "$jobs" --target ProtonPencilBeam "${tsan_programs[@]}" >build-tsan/build.log 2>&1 ||
    { tail -50 build-tsan/build.log; return 1; }
  export OMP_NUM_THREADS=8
  export TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=0 second_deadlock_stack=1"
  local result=0 program path log
  for program in "${tsan_programs[@]}"; do
    path=$(find build-tsan -name "$program" -type f -perm -u+x | head -1)
    log=build-tsan/$program.log
    # The programs that start the program as a subprocess pass these settings on to it.
    (cd "$(dirname "$path")" && ./"$program" >"$root/$log" 2>&1) || result=1
    if grep -q "WARNING: ThreadSanitizer" "$log"; then result=1; fi
    printf '   %-50s %s, %s ThreadSanitizer reports\n' "$program" \
      "$(grep -E '^\[  (PASSED|FAILED)  \]' "$log" | head -1 | sed 's/\[ *//;s/ *\]//')" \
      "$(grep -c 'WARNING: ThreadSanitizer' "$log" || true)"
  done
  return $result
}

for step in "${steps[@]}"; do
  case $step in
    asan) run_asan || status=1 ;;
    tsan) run_tsan || status=1 ;;
  esac
done
exit $status
