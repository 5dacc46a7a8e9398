#!/usr/bin/env bash
# Sanitizer runs, for a developer (not part of CI). bash tools/sanitize.sh --help says what it does.
set -euo pipefail
# A pattern of report files that matches none stands for no file.
shopt -s nullglob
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
              six tests the sanitizer itself stands in the way of and the tests that change the
              system outside the build tree (the Debian package test, Install.Debian*, which
              installs into the live system, and the batch system's, Slurm.*); the script lists
              each with its reason
  tsan        the test programs below, and the program three of them start (ProtonPencilBeam),
              built under ThreadSanitizer (build-tsan/) and run one after another with 8 OpenMP
              threads, without the sanitizer's 1 s sleep in exit(), which is as long as the
              program's stop grace (see the script). ThreadSanitizer sees only the memory
              accesses of instrumented code: a race wholly inside the compiled code of an
              uninstrumented library (libstdc++, protobuf, Boost, the OpenMP runtime as Debian
              ships them) goes unreported, and with ignore_noninstrumented_modules=1 neither do
              the calls such a library makes into the sanitizer's interceptors (memcpy, ...);
              templates and inline functions of their headers are compiled into the program and
              instrumented.
EOF_HELP
  printf '                %s\n' "${tsan_programs[@]}"
  cat <<'EOF_HELP'
  -h, --help  print this and exit; nothing is installed or built

Environment:
  JOBS        parallel jobs (default 4): of both builds, and of the asan step's ctest; the
              tsan step runs its programs one at a time, each with 8 OpenMP threads

Every sanitizer report goes into a file of the step's folder, build-asan/reports/ or
build-tsan/reports/ (emptied when the step starts): one file per process that reports, named
after the process id, from every process of the step, a test that passes, a death test's child
and a program that a test starts included (it inherits the settings). The step counts them all
and prints each report's summary line with how often it came; a file that holds no summary line
counts as one report too. A step is clean when every test passes and there is no report.

Installs what is missing first (Debian's clang 14 with its sanitizer and libFuzzer runtimes, and
LLVM's OpenMP runtime); never touches build/. Exit status 0 when every step is clean, 1 when one
is not, 2 for a wrong argument.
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

# reports_folder STEP: the folder that the sanitizers of the step write their reports into, made
# empty. The sanitizers take it as log_path, which the processes of the step pass on to every
# program they start through the environment, and a sanitizer that reports adds ".PID" to it: each
# report is there, whoever reads or does not read the process's standard error, and also when the
# process then ends with exit_group, where the sanitizer's exit code never comes.
reports_folder() {
  local folder=$root/build-$1/reports
  rm -rf "$folder"
  mkdir -p "$folder"
  echo "$folder"
}

# option_value TEXT: TEXT quoted for a sanitizer's options, which a blank, a colon or a comma would
# otherwise end; a path that holds both kinds of quote cannot be given.
option_value() {
  case $1 in
    *\'*\"*|*\"*\'*) echo "the path '$1' holds both kinds of quote, which a sanitizer's options cannot take" >&2; return 1 ;;
    *\'*) printf '"%s"' "$1" ;;
    *) printf "'%s'" "$1" ;;
  esac
}

# count_reports FILE...: sets `counted` to the number of reports in the sanitizers' report files,
# and prints a line per file with its number of reports and the summary line of the first. A file
# that holds no summary line (output of a kind this does not know) counts as one report, shown by
# its first line.
count_reports() {
  counted=0
  local file count
  for file in "$@"; do
    count=$(grep -c '^SUMMARY: ' "$file" || true)
    if [ "$count" -eq 0 ]; then
      printf '     %s: no summary line; its first line: %s\n' "${file#"$root"/}" "$(head -1 "$file")"
      count=1
    else
      printf '     %s: %s report(s); %s\n' "${file#"$root"/}" "$count" "$(grep -m 1 '^SUMMARY: ' "$file")"
    fi
    counted=$((counted + count))
  done
}

status=0

run_asan() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: whole test suite (build-asan/)"
  configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
  cmake --build build-asan -j "$jobs" >build-asan/build.log 2>&1 || { tail -50 build-asan/build.log; return 1; }
  # use_sigaltstack=0: the program gives every thread its own alternate signal stack for its crash
  # report, and its tests check that a new thread starts without one; ASan would otherwise give
  # each thread one of its own first. The runtimes read the settings that they share, log_path
  # among them, from ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS in turn, the last one read
  # winning: each names the same folder, and each is the step's own, whatever the caller set.
  local reports log_path
  reports=$(reports_folder asan)
  log_path=$(option_value "$reports/asan") || return 1
  local -x ASAN_OPTIONS=detect_leaks=1:use_sigaltstack=0:strict_string_checks=1:check_initialization_order=1:log_path=$log_path
  local -x LSAN_OPTIONS=log_path=$log_path
  local -x UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$log_path

  # Left out, each because the sanitizer itself stands in its way, not because of a fault:
  # - the call-stack tests pin which frame a capture starts at; ASan intercepts backtrace(), and
  #   its interceptor adds one frame at the top of every captured stack;
  # - the crash-report test of a double free commits the double free on purpose, which ASan
  #   reports and ends itself;
  # - the out-of-memory test limits the program's address space, in which ASan cannot reserve
  #   its shadow memory;
  # - the death test of a sampled function that was moved from reads it on purpose, through the
  #   null pointer it keeps, which UBSan reports ("applying non-zero offset to null pointer") before
  #   the child dies. A check of the pointer in the read would make it defined, but would cost every
  #   sample of the ray trace a compare and a branch (6 % more instructions in the trace's own
  #   loop).
  local excluded='^(CallStack\.SkippedFramesAreTheCaptureRoutineThenTheConstructorThenItsCallers'
  excluded+='|ContractDeath\.FailedRequireReportsWithItsCallStackAndLeavesACrashReport'
  excluded+='|ContractReportText\.CallStackStartsAtTheFormattersCallerAndEndsWithAnEmptyLine'
  excluded+='|CrashDump\.ADoubleFreeWithASecondThreadEndsTheProcessWithinTheBound'
  excluded+='|ProgramFilesTest\.RunningOutOfMemoryWhileParsingIsAFailedCalculation'
  excluded+='|SampledFunction3DDeathTest\.AFunctionMovedFromReadsNoValues'
  # Left out because they change the system outside the build tree, which a developer's sanitizer
  # run must not: the Debian package test installs the package into the live system (dpkg -i) and
  # removes it, and the Slurm test starts the batch system's daemons (munged, slurmctld, slurmd).
  # By pattern, so that a test of either kind that is added or renamed stays out too.
  excluded+='|Install\.Debian.*|Slurm\..*)$'
  local result=0 left_out
  ctest --test-dir build-asan -j "$jobs" --output-on-failure -E "$excluded" >build-asan/ctest.log 2>&1 || result=1
  grep -E "tests passed|tests failed|Total Test time" build-asan/ctest.log || true
  sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - /   failed: /p' build-asan/ctest.log
  left_out=$(ctest --test-dir build-asan -N -R "$excluded" | sed -n 's/^Total Tests: //p')
  echo "   left out: $left_out tests (see tools/sanitize.sh); log: build-asan/ctest.log"
  count_reports "$reports"/*
  echo "   $counted sanitizer reports in build-asan/reports/"
  [ "$counted" -eq 0 ] || result=1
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
  local -x OMP_NUM_THREADS=8
  # ThreadSanitizer's runtime holds UndefinedBehaviorSanitizer's too, and reads UBSAN_OPTIONS after
  # TSAN_OPTIONS: a log_path there, the asan step's or the caller's, took the reports elsewhere, so
  # both are the step's own. atexit_sleep_ms=0: the runtime sleeps 1 s in exit() by default, as
  # long as the program's stop grace, so that a stopped run that ends by itself raced its own
  # forced stop, which the plain program meets only when its exit is held up; ThreadSanitizer then
  # reported a thread that the forced stop had started and not yet detached as leaked (exit 66).
  local -x TSAN_OPTIONS UBSAN_OPTIONS
  local reports result=0 program path log log_path
  reports=$(reports_folder tsan)
  for program in "${tsan_programs[@]}"; do
    path=$(find build-tsan -name "$program" -type f -perm -u+x | head -1)
    log=build-tsan/$program.log
    # The reports of the test program, and of the programs it starts, which inherit the settings,
    # go into files named after the test program.
    log_path=$(option_value "$reports/$program") || return 1
    TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=0 second_deadlock_stack=1 atexit_sleep_ms=0 log_path=$log_path"
    UBSAN_OPTIONS="log_path=$log_path"
    (cd "$(dirname "$path")" && ./"$program" >"$root/$log" 2>&1) || result=1
    count_reports "$reports/$program".* >/dev/null
    printf '   %-50s %s, %s sanitizer reports\n' "$program" \
      "$(grep -E '^\[  (PASSED|FAILED)  \]' "$log" | head -1 | sed 's/\[ *//;s/ *\]//')" "$counted"
  done
  count_reports "$reports"/*
  echo "   $counted sanitizer reports in build-tsan/reports/"
  [ "$counted" -eq 0 ] || result=1
  return $result
}

for step in "${steps[@]}"; do
  case $step in
    asan) run_asan || status=1 ;;
    tsan) run_tsan || status=1 ;;
  esac
done
exit $status
