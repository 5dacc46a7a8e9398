#!/usr/bin/env bash
# Peak resident memory of a spot-dose run whose first control point ends in one slow wide spot,
# followed by many cheap control points: while that spot is computed, the other threads finish the
# spots of later control points, whose records are held until it is recorded. The request is the
# request builder's water box field (level 0, 100 layers of 25 spots, 5 mm apart), the box widened
# to 241 x 151 x 241 voxels of 2 mm so that a spot of 200 mm sigma, the last one of the first layer,
# takes some seconds. Each program runs the request --repeat times on --threads threads, measured by
# /usr/bin/time -v (Maximum resident set size), and once on the first layer alone: the memory of
# the patient and of that spot. Prints a table.
#
#   bash bench/held_records_memory.sh [--program PATH]... [--threads N] [--repeat N] [--work DIR]
#
# --program: a program to measure (default build/ProtonPencilBeam/ProtonPencilBeam); given more
# than once, each of them, e.g. an older build beside this one. --threads: OMP_NUM_THREADS
# (default 8). --work: where the requests and results go (default /tmp/held-records).
#
# Columns: program, run (whole field or first layer), exit code, wall seconds, peak RSS in MB
# (10^6 bytes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

programs=()
threads=8
repeat=2
work=/tmp/held-records
while [ $# -gt 0 ]; do
  case $1 in
    --program) programs+=("$2"); shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: bash bench/held_records_memory.sh [--program PATH]... [--threads N] [--repeat N] [--work DIR]" >&2
       exit 2 ;;
  esac
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }
command -v protoc >/dev/null || { echo "needs protoc (Debian package protobuf-compiler)" >&2; exit 2; }
[ ${#programs[@]} -gt 0 ] || programs=(build/ProtonPencilBeam/ProtonPencilBeam)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j 4 --target ProtonPencilBeam request_builder >/dev/null
mkdir -p "$work/modules"
protoc --python_out="$work/modules" -I HalvornContracts/ContractGenerator HalvornContracts.proto
build/tools/request_builder/request_builder dose "$work/field.pb" --level 0 --layers 100 --field-size 20 \
  --spot-spacing 5 >/dev/null

# The widened box keeps the request builder's water column; the wide spot's sigma is its radius
# moment at the nozzle. KEEP: the control points kept.
widen() {
  PYTHONPATH=$work/modules /usr/bin/python3 - "$work/field.pb" "$1" "$2" <<'EOF'
import sys
import HalvornContracts_pb2 as contract

source, target, keep = sys.argv[1], sys.argv[2], int(sys.argv[3])
WIDTH = 241
SIGMA = 200.0
request = contract.ProtonPencilBeamDoseRequest()
with open(source, 'rb') as f:
    request.ParseFromString(f.read())
beam = request.IonRadiationSet.IonBeams[0]
del beam.ControlPoints[keep:]
wide = beam.ControlPoints[0].ScanSpotPositions[-1]
for moments in (wide.FermiEygesMomentsX, wide.FermiEygesMomentsY):
    moments.RadiusSquare = SIGMA * SIGMA
model = request.PatientMaterialModel.DiscretePatientMaterialModel
grid = model.UniformPointGrid
nx, ny, nz = grid.GridSize.X, grid.GridSize.Y, grid.GridSize.Z
if (grid.GridStride.X, grid.GridStride.Y, grid.GridStride.Z) != (ny * nz, nz, 1):
    sys.exit('the request builder\'s patient is no longer z fastest, then y')
column = [model.ContinuousMediaIndices.Value[y * nz] for y in range(ny)]
grid.GridSize.X = grid.GridSize.Z = WIDTH
grid.FirstPoint.X = grid.FirstPoint.Z = -(WIDTH - 1) * grid.GridSpacing.X / 2
grid.GridStride.X = ny * WIDTH
grid.GridStride.Y = WIDTH
slab = [value for value in column for _ in range(WIDTH)]
model.ContinuousMediaIndices.ClearField('Value')
model.ContinuousMediaIndices.Value.extend(slab * WIDTH)
with open(target, 'wb') as f:
    f.write(request.SerializeToString())
EOF
}
widen "$work/whole.pb" 100
widen "$work/first.pb" 1

printf '%-50s %-12s %4s %8s %8s\n' program run exit seconds "RSS MB"
for program in "${programs[@]}"; do
  case $program in /*) ;; *) program=$root/$program ;; esac
  for run in whole first; do
    times=$repeat
    [ $run = first ] && times=1
    for ((n = 0; n < times; n++)); do
      set +e
      OMP_NUM_THREADS=$threads /usr/bin/time -v -o "$work/time.txt" "$program" ProtonPencilBeamAlgorithmAsSpotDose \
        "$work" $run.pb $run.result.pb >/dev/null 2>&1
      code=$?
      set -e
      seconds=$(awk -F': ' '/Elapsed/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$work/time.txt")
      megabytes=$(awk -F': ' '/Maximum resident/ {print $2 * 1024 / 1e6}' "$work/time.txt")
      printf '%-50s %-12s %4s %8.2f %8.0f\n' "$program" $run $code "$seconds" "$megabytes"
      rm -f "$work/$run.result.pb" "$work/$run.result.pb.bin"
    done
  done
done
