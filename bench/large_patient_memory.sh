#!/usr/bin/env bash
# Peak resident memory of every algorithm name on a CT-sized patient: 512 x 512 x 300 voxels of
# 1 mm (78.6 million values) in a continuous media indices file, with a dose grid of 1,000 voxels.
# The requests are written once by large_patient_requests into the work folder (outside the
# repository: the patient file alone is 315 MB). The names run one after another, each measured by
# /usr/bin/time -v (Maximum resident set size). Prints a table and writes it as CSV.
#
#   bash bench/large_patient_memory.sh [--program PATH] [--threads N] [--work DIR] [--names "A B"]
#
# --program: the program to measure (default build/ProtonPencilBeam/ProtonPencilBeam), e.g. an
# older build to compare with. --threads: OMP_NUM_THREADS (default 1). --work: where the
# requests, results and the table go (default /tmp/large-patient). --names: the algorithm names
# (default all but AirScatteringAlgorithm, which reads no patient).
#
# Columns: exit code, wall seconds, peak RSS in MB (10^6 bytes) and in bytes per patient voxel.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

program=$root/build/ProtonPencilBeam/ProtonPencilBeam
threads=1
work=/tmp/large-patient
names="ProtonPencilBeamAlgorithm ProtonPencilBeamAlgorithmAsSpotDose ProtonPencilBeamAlgorithmAsBeamDose
ProtonPencilBeamAlignedAlgorithmAsSpotDose ProtonPencilBeamAlignedAlgorithmAsBeamDose
BraggPeakPositionForEnergyAlgorithm EnergyForBraggPeakPositionAlgorithm"
while [ $# -gt 0 ]; do
  case $1 in
    --program) program=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --names) names=$2; shift 2 ;;
    *) echo "usage: bash bench/large_patient_memory.sh [--program PATH] [--threads N] [--work DIR] [--names \"A B\"]" >&2
       exit 2 ;;
  esac
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }
case $program in /*) ;; *) program=$root/$program ;; esac

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j 4 --target ProtonPencilBeam large_patient_requests >/dev/null
mkdir -p "$work"
if [ ! -s "$work/patient.cmi" ] || [ ! -s "$work/dose.req" ] || [ ! -s "$work/bragg.req" ] || [ ! -s "$work/energy.req" ]; then
  echo "Writing the requests into $work:"
  "$root/build/tools/large_patient/large_patient_requests" "$work" | sed 's/^/  /'
fi
voxels=$((512 * 512 * 300))

request_of() {
  case $1 in
    BraggPeakPositionForEnergyAlgorithm) echo bragg.req ;;
    EnergyForBraggPeakPositionAlgorithm) echo energy.req ;;
    AirScatteringAlgorithm) echo air.req ;;
    *) echo dose.req ;;
  esac
}

table=$work/memory.csv
echo "algorithm,exit,seconds,peak_rss_mb,bytes_per_voxel" >"$table"
printf "%-44s %4s %8s %9s %9s\n" algorithm exit "wall [s]" "rss [MB]" "B/voxel"
for name in $names; do
  request=$(request_of "$name")
  if [ "$request" = air.req ] && [ ! -s "$work/air.req" ]; then
    "$root/build/tools/request_builder/request_builder" air "$work/air.req" >/dev/null
  fi
  set +e
  OMP_NUM_THREADS=$threads /usr/bin/time -v -o "$work/time.txt" "$program" "$name" "$work" "$request" result.pb \
    >/dev/null 2>&1
  code=$?
  set -e
  rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$work/time.txt")
  mb=$(awk -v k="$rss_kb" 'BEGIN { printf "%.0f", k * 1024 / 1e6 }')
  per_voxel=$(awk -v k="$rss_kb" -v n="$voxels" 'BEGIN { printf "%.1f", k * 1024 / n }')
  printf "%-44s %4s %8s %9s %9s\n" "$name" "$code" "$wall" "$mb" "$per_voxel"
  echo "$name,$code,$wall,$mb,$per_voxel" >>"$table"
  rm -f "$work/result.pb" "$work/result.pb.bin"
done
echo
echo "Program: $program; OMP_NUM_THREADS=$threads; $voxels patient voxels. Table: $table"
