#!/usr/bin/env bash
# Runs one of the documents' examples (README.md, docs/*.md) as a reader would and checks what it
# prints. A shell example takes its folders from SOURCE (the repository), DATA (the sample data) and
# BUILD (the build folder), which this script sets, and runs in a scratch folder of its own, so that
# a path relative to the repository's root in it fails; a Python example runs from the repository
# root, its helpers' paths under build/ turned into the given build folder's.
# - request-side (docs/requests.md): the bone block, placed by the documented order of the patient's values, must move
#   the dose maximum behind it towards the surface. A wrong order puts the block beside the column
#   it is meant to cross, and both columns peak at the same depth.
# - moments (docs/beam-model.md): the spot's sigma read from its dose must be the one that the
#   beam-model function and drift formula of the same page predict, for the spot and for the one with RadiusTheta's sign
#   flipped. A wrong sign in the function or in the formula swaps the two widths.
# - in-air (docs/beam-model.md): the engine's entrance sigma from the moments that the in-air function
#   gives must be the sigma measured in air, at 70 and 230 MeV; the in-air numbers given as they are
#   must miss it. A function that removes no air, or the wrong share of it, fails the first.
# - sigma-at-depth (docs/physics.md): the spot's sigma at depths in water must be the one that the
#   physics page's formulas predict; the prediction with Es = 15 MeV must miss it at depth. A wrong
#   constant, radiation length or energy along the ray fails the first.
# - run-many (docs/running-many.md): the runner's command to copy must run the page's list and print
#   its table: three calculations ok, the broken request failed with exit code 4, and the runner's
#   exit code 1.
# - weights-back (docs/results.md): the weights optimised from the spot-dose matrix and written back
#   into the request by beam, control point and spot must give a beam dose within 1e-6 of the
#   largest dose of the matrix's prediction, and the target's dose must lie within 90 to 110 % of
#   the prescription. Weights written by position (the records follow the order their spots
#   finished) or not written at all miss the prediction by far more.
# - readme (README.md, then docs/results.md): the README's example, then the block marked
#   read-results that goes on in its shell and reads its result in Python. The run must exit 0 in
#   a fresh folder under TMPDIR (a fixed folder would be shared by every run of it), and the
#   reader must give a float32 matrix of one column and the float64 dose of the grid's shape.
# The Python examples import the package ppbdose of the build (BUILD/python) and the engine helpers
# as a reader saves them: the block marked engine-helpers as engine.py. They run with PYTHON (an
# interpreter with numpy, scipy and protobuf) as the examples' python3; without one they are
# skipped (exit 77).
# - package-modules: the blocks marked moments-model, in-air-model and physics-model are the package's
#   modules ppbdose.moments, ppbdose.in_air and ppbdose.physics, text for text.
# The examples run with SOURCE, DATA and BUILD exported: the repository, its sample data and the
# build folder, as the blocks name them.
# usage: docs_example.sh request-side|moments|in-air|sigma-at-depth|run-many|weights-back|readme|package-modules BUILD [PYTHON]
set -euo pipefail
cd "$(dirname "$0")/.."
example=$1 python=${3:-}
SOURCE=$(pwd) DATA=$(pwd)/data BUILD=$(cd "$2" && pwd)
export SOURCE DATA BUILD
program=$BUILD/ProtonPencilBeam/ProtonPencilBeam builder=$BUILD/tools/request_builder/request_builder
package_path=$BUILD/python

# The fenced block that follows the line "<!-- example: NAME -->" in the README or a page of docs/.
example_block() {
  awk -v mark="<!-- example: $1 -->" '$0 == mark { marked = 1; next }
                                      marked && /^```/ { if (inside) exit; inside = 1; next }
                                      inside { print }' README.md docs/*.md
}

# The marked block with the build's programs in place of the paths under build/ that a block
# still names.
block_with_programs() {
  local block
  block=$(example_block "$1")
  [ -n "$block" ] || { echo "neither README.md nor docs/ holds an example marked $1" >&2; exit 1; }
  block=${block//build\/ProtonPencilBeam\/ProtonPencilBeam/"$program"}
  block=${block//build\/tools\/request_builder\/request_builder/"$builder"}
  printf '%s\n' "$block"
}

# The pages show the Python package's helper modules as they are: each block marked NAME-model is
# the whole text of its module, so that page and module cannot drift apart.
if [ "$example" = package-modules ]; then
  for pair in moments-model:moments in-air-model:in_air physics-model:physics; do
    mark=${pair%%:*} module=python/ppbdose/${pair#*:}.py
    diff <(example_block "$mark") "$module" ||
      { echo "the block marked $mark is not $module: copy the module into the page" >&2; exit 1; }
    echo "the block marked $mark is $module"
  done
  exit 0
fi

block=$(block_with_programs "$example")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The examples' python3 is the interpreter given, with the package importable.
# The request-side example makes the package importable itself, as a reader's shell would.
if [ -n "$python" ]; then
  mkdir "$scratch/bin"
  ln -s "$python" "$scratch/bin/python3"
  export PATH="$scratch/bin:$PATH" PYTHONDONTWRITEBYTECODE=1
elif [ "$example" != run-many ]; then
  echo "no python3 with numpy, scipy and protobuf: the example $example is skipped"
  exit 77
fi

# The engine helpers, saved where a Python example imports them from.
save_modules() {
  block_with_programs engine-helpers > "$scratch/engine.py"
}

case $example in
request-side)
  # As written: no path of it turned into the build's.
  block=$(example_block request-side)
  mkdir "$scratch/elsewhere"
  output=$(cd "$scratch/elsewhere" && TMPDIR=$scratch bash -c "$block")
  echo "$output"
  # Peak 100 mm deep in water; the 20 mm of bone (1.85 g/cm3) stand for about 33 mm of water, so
  # the peak behind them lies some 13 mm shallower, on 4 mm voxels.
  pattern='dose maximum ([0-9]+) mm deep beside the bone, ([0-9]+) mm behind it'
  [[ $(tail -n 1 <<<"$output") =~ $pattern ]] || { echo "the example did not print its depths" >&2; exit 1; }
  beside=${BASH_REMATCH[1]} behind=${BASH_REMATCH[2]}
  if ((beside < 94 || beside > 102 || beside - behind < 8 || beside - behind > 18)); then
    echo "expected the maximum about 100 mm deep beside the bone and 8 to 18 mm shallower behind it" >&2
    exit 1
  fi
  ;;
moments)
  save_modules
  output=$(TMPDIR=$scratch PYTHONPATH=$scratch:$package_path bash -c "$block")
  echo "$output"
  PYTHONPATH=$package_path python3 - "$output" <<'EOF'
import re, sys
from ppbdose.moments import correlation_from_two_planes, fermi_eyges_moments, sigma_after_drift

number = r"(\d+\.\d+)"
rows = re.findall(rf"{number} mm: sigma X {number}, Y {number} mm \(predicted {number}\); RadiusTheta flipped: "
                  rf"X {number}, Y {number} mm \(predicted {number}\)", sys.argv[1])
if len(rows) != 2:
    sys.exit("the example did not print its two planes")
# The measured sigma agrees with the prediction within 0.1 %, tight enough to tell the air's kick from
# the air-scattering algorithm's whole value; the flipped spot must be told apart by far more.
for distance, x, y, predicted, flipped_x, flipped_y, predicted_flipped in (map(float, row) for row in rows):
    for measured, expected in ((x, predicted), (y, predicted), (flipped_x, predicted_flipped),
                               (flipped_y, predicted_flipped)):
        if abs(measured - expected) > 0.001 * expected:
            sys.exit(f"{distance} mm: sigma {measured} mm, predicted {expected} mm")
    if abs(predicted_flipped - predicted) < 0.04 * predicted:
        sys.exit(f"{distance} mm: the flipped spot's sigma is predicted too close to the spot's")

# The two-plane function gives back the correlation that a record was made with.
for correlation in (-0.6, 0.0, 0.4):
    moments = fermi_eyges_moments(4.0, 0.003, 450.0, correlation)
    upstream = sigma_after_drift(moments, 0.0)  # on the definition plane itself
    found = correlation_from_two_planes(4.0, upstream, 450.0, 0.003)
    if abs(found - correlation) > 1e-9:
        sys.exit(f"correlation {correlation} comes back from two planes as {found}")
EOF
  ;;
in-air)
  save_modules
  output=$(TMPDIR=$scratch PYTHONPATH=$scratch:$package_path bash -c "$block")
  echo "$output"
  python3 - "$output" <<'EOF'
import re, sys

number = r"(-?\d+\.\d+)"
rows = re.findall(rf"(\d+) MeV: in air {number} mm; from the vacuum moments X {number}, Y {number} mm; "
                  rf"from the in-air numbers as given X {number}, Y {number} mm", sys.argv[1])
if [row[0] for row in rows] != ["70", "230"]:
    sys.exit("the example did not print its two energies")
# Within 0.1 %: the air's kick is 0.3 to 0.5 % of the width; given as they are, the in-air numbers
# count the air twice and must be told apart.
for energy, in_air, x, y, given_x, given_y in rows:
    in_air = float(in_air)
    for measured in (float(x), float(y)):
        if abs(measured - in_air) > 0.001 * in_air:
            sys.exit(f"{energy} MeV: sigma {measured} mm from the vacuum moments, {in_air} mm in air")
    for measured in (float(given_x), float(given_y)):
        if abs(measured - in_air) < 0.002 * in_air:
            sys.exit(f"{energy} MeV: the in-air numbers as given come as close as {measured} mm to {in_air} mm")
EOF
  ;;
sigma-at-depth)
  save_modules
  output=$(TMPDIR=$scratch PYTHONPATH=$scratch:$package_path bash -c "$block")
  echo "$output"
  python3 - "$output" <<'EOF'
import re, sys

number = r"(\d+\.\d+)"
rows = re.findall(rf"(\d+) mm deep: sigma X {number}, Y {number} mm \(predicted {number}; with Es 15 MeV {number}\)",
                  sys.argv[1])
if [row[0] for row in rows] != ["50", "100", "140"]:
    sys.exit("the example did not print its three depths")
# Within 0.5 % at every depth; the textbook Es of 15 MeV must miss by more than 2 % at the deepest.
for depth, x, y, predicted, with_15 in rows:
    predicted = float(predicted)
    for measured in (float(x), float(y)):
        if abs(measured - predicted) > 0.005 * predicted:
            sys.exit(f"{depth} mm deep: sigma {measured} mm, predicted {predicted} mm")
depth, x, y, predicted, with_15 = rows[-1]
if abs(float(with_15) - float(x)) < 0.02 * float(x):
    sys.exit(f"{depth} mm deep: the prediction with Es 15 MeV comes as close as {with_15} mm to {x} mm")
EOF
  ;;
weights-back)
  output=$(cd "$scratch" && TMPDIR=$scratch bash -c "$block")
  echo "$output"
  python3 - "$output" <<'EOF'
import re, sys

target = re.search(r"(\d+) weights: the target's dose from (\d+\.\d)% to (\d+\.\d)% of the prescription", sys.argv[1])
difference = re.search(r"prediction: largest difference (\S+) of the largest dose", sys.argv[1])
if not target or not difference:
    sys.exit("the example did not print its two lines")
count, low, high = int(target[1]), float(target[2]), float(target[3])
if count != 75 or low < 90 or high > 110:
    sys.exit(f"{count} weights giving the target {low} to {high} %: expected 75 within 90 to 110 %")
if not float(difference[1]) <= 1e-6:
    sys.exit(f"the beam dose misses the matrix's prediction by {difference[1]} of the largest dose")
EOF
  ;;
readme)
  block+=$'\n'$(block_with_programs read-results)
  mkdir "$scratch/tmp"
  status=0
  output=$(cd "$scratch" && TMPDIR=$scratch/tmp bash -c "$block" 2>&1) || status=$?
  echo "$output"
  [ "$status" = 0 ] || { echo "the example ended with $status" >&2; exit 1; }
  grep -qx 'exit 0' <<<"$output" || { echo "the program did not exit 0" >&2; exit 1; }
  results=("$scratch"/tmp/*/water.pb.bin)
  [ -f "${results[0]}" ] && [ ${#results[@]} = 1 ] ||
    { echo "the example wrote its result to no fresh folder under TMPDIR" >&2; exit 1; }
  grep -qxE '\([0-9]+, 1\) float32 csc' <<<"$output" || { echo "no matrix of one float32 column" >&2; exit 1; }
  grep -qxE '\(41, 77, 41\) float64' <<<"$output" || { echo "no float64 dose of the grid's shape" >&2; exit 1; }
  ;;
run-many)
  output=$(cd "$scratch" && TMPDIR=$scratch bash -c "$block" 2>&1)
  echo "$output"
  statuses=$(awk '$1 ~ /^[0-9]+$/ && $2 ~ /Algorithm/ { print $1, $2, $4, $NF }' <<<"$output")
  expected="1 ProtonPencilBeamAlgorithmAsSpotDose 0 ok
2 ProtonPencilBeamAlignedAlgorithmAsBeamDose 0 ok
3 AirScatteringAlgorithm 0 ok
4 ProtonPencilBeamAlgorithmAsSpotDose 4 failed"
  [ "$statuses" = "$expected" ] || { echo "the runner's table does not hold the page's four rows" >&2; exit 1; }
  [ "$(tail -n 1 <<<"$output")" = "runner exit 1" ] || { echo "the runner did not end with 1" >&2; exit 1; }
  ;;
*)
  echo "unknown example $example" >&2
  exit 2
  ;;
esac
