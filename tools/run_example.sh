#!/usr/bin/env bash
# The example calculation: installs what is missing, builds the program and the request builder
# (Release), writes the example requests over data/ into build/example/, runs every algorithm
# name on the request it takes, as the calling service starts the program, and prints what each
# run's result holds.
#
#   bash tools/run_example.sh [--level N] [--keep-spot-doses]
#     --level N           spot decomposition level of the dose runs (default 2)
#     --keep-spot-doses   keep the spot-dose files (several hundred MB each), which are otherwise
#                         removed once the summary has read them
#
# Threads: OpenMP's default (all cores), or OMP_NUM_THREADS. Exit status 0 when every run
# succeeded and its result reads back whole.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

level=2
keep_spot_doses=0
while [ $# -gt 0 ]; do
  case $1 in
    --level) level=$2; shift 2 ;;
    --keep-spot-doses) keep_spot_doses=1; shift ;;
    *) echo "usage: bash tools/run_example.sh [--level N] [--keep-spot-doses]" >&2; exit 2 ;;
  esac
done

started=$SECONDS
stage() { echo "== $1 ($(( SECONDS - started )) s so far)"; }

stage "1/4 Debian packages: tools/setup.sh installs what is missing (a minute or two the first time)"
bash tools/setup.sh
stage "2/4 Configuring the Release build in build/ (a few seconds)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
stage "3/4 Building ProtonPencilBeam and request_builder with $(nproc) jobs (3 to 10 minutes on a fresh checkout, seconds when up to date); a line per finished library"
build_log=$root/build/run_example-build.log
set +e
cmake --build build -j "$(nproc)" --target ProtonPencilBeam request_builder 2>&1 | tee "$build_log" |
  awk '/^\[ *[0-9]+%\] Built target / && !seen[$NF]++ { print "   " $0; fflush() }'
build_status=${PIPESTATUS[0]}
set -e
if [ "$build_status" -ne 0 ]; then
  tail -n 40 "$build_log" >&2
  echo "The build failed; its whole output is in $build_log" >&2
  exit 1
fi

tool=$root/build/tools/request_builder/request_builder
work=$root/build/example
rm -rf "$work"
mkdir -p "$work/program"
# The program reads logger.config beside itself: a copy of it with a configuration that prints
# the INFO, FATAL and ASSERT lines on the console, which each run's log file then holds.
cp "$root/build/ProtonPencilBeam/ProtonPencilBeam" "$work/program/"
printf 'logger=info\nlogeventhandler=consolelogeventhandler\n' >"$work/program/logger.config"
program=$work/program/ProtonPencilBeam

stage "4/4 Writing the example requests and running the nine calculations (a dose run takes some 5 to 20 s on 8 cores, longer on fewer); a line as each ends"

echo "Example requests (sample data in $root/data, gantry 0, isocentre in the middle of the box):"
(
  cd "$work"
  "$tool" dose water.req --level "$level"
  "$tool" dose phantom.req --phantom heterogeneous --level "$level"
  "$tool" bragg bragg.req
  "$tool" energy energy.req
  "$tool" air air.req
) | sed 's/^/  /'
echo "Threads: ${OMP_NUM_THREADS:-$(nproc) (all cores)}"
echo

# algorithm name, request, label of the summary line
runs=(
  "ProtonPencilBeamAlgorithm water.req"
  "ProtonPencilBeamAlgorithmAsSpotDose water.req"
  "ProtonPencilBeamAlgorithmAsBeamDose water.req"
  "ProtonPencilBeamAlignedAlgorithmAsSpotDose water.req"
  "ProtonPencilBeamAlignedAlgorithmAsBeamDose water.req"
  "ProtonPencilBeamAlgorithmAsBeamDose phantom.req phantom:ProtonPencilBeamAlgorithmAsBeamDose"
  "BraggPeakPositionForEnergyAlgorithm bragg.req"
  "EnergyForBraggPeakPositionAlgorithm energy.req"
  "AirScatteringAlgorithm air.req"
)

"$tool" summary --header
failed=0
for entry in "${runs[@]}"; do
  read -r name request label <<<"$entry"
  label=${label:-$name}
  result="${label/:/-}.pb"
  report=$("$tool" launch --log "$work/$result.log" -- "$program" "$name" "$work" "$request" "$result")
  read -r code signal seconds _ <<<"$report"
  code=${code#exit=}
  signal=${signal#signal=}
  seconds=${seconds#seconds=}
  compare=()
  # The heterogeneous phantom's distal edge beside the water box's, beam dose against beam dose.
  [ "$label" != "$name" ] && compare=(--compare "$name.pb" --compare-label water)
  "$tool" summary "$name" "$work" "$request" "$result" --label "$label" --exit-code "$code" \
    --signal "$signal" --seconds "$seconds" --log "$work/$result.log" "${compare[@]}" || failed=1
  [ "$code" = 0 ] || failed=1
  if [ "$keep_spot_doses" = 0 ] && [ -f "$work/$result.bin" ]; then
    removed_mb=$(( ${removed_mb:-0} + $(du -m "$work/$result.bin" | cut -f1) ))
    rm -f "$work/$result.bin"
  fi
done

cat <<'LEGEND'

  exit: the program's exit code; time: wall time of the run in s.
  Depths: mm below the face where the beam enters the box, on the central axis (the voxel
  column through the isocentre) for the dose runs. Doses: dose to water per unit spot weight,
  in the units of the machine's measured depth-dose curves per mm2 (the sample curves give
  MeV/g per proton); a beam dose adds every spot's dose times its spot weight (0.2 to 1 here).
  Distal 80 %: where the dose beyond the deepest peak on the central axis falls to 80 % of that
  peak; for the phantom with the water box's beside it (the lung block on the axis moves it
  deeper). Tail: the point 10 mm of water beyond each Bragg peak.
  Energies in MeV, sigma^2 in mm2.
LEGEND
echo
echo "Requests, results and each run's log: $work (the program ran as $program)"
if [ -n "${removed_mb:-}" ]; then
  echo "The spot-dose files ($removed_mb MB) were removed after reading; --keep-spot-doses keeps them."
fi
exit "$failed"
