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

bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target ProtonPencilBeam request_builder >/dev/null

tool=$root/build/tools/request_builder/request_builder
program=$root/build/ProtonPencilBeam/ProtonPencilBeam
work=$root/build/example
rm -rf "$work"
mkdir -p "$work"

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
  "$tool" summary "$name" "$work" "$request" "$result" --label "$label" --exit-code "$code" \
    --signal "$signal" --seconds "$seconds" --log "$work/$result.log" || failed=1
  [ "$code" = 0 ] || failed=1
  if [ "$keep_spot_doses" = 0 ] && [ -f "$work/$result.bin" ]; then
    removed_mb=$(( ${removed_mb:-0} + $(du -m "$work/$result.bin" | cut -f1) ))
    rm -f "$work/$result.bin"
  fi
done

echo
echo "Requests, results and each run's log: $work"
if [ -n "${removed_mb:-}" ]; then
  echo "The spot-dose files ($removed_mb MB) were removed after reading; --keep-spot-doses keeps them."
fi
exit "$failed"
