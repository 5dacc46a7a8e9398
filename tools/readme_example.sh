#!/usr/bin/env bash
# Runs the README's request-side example as a reader would, from the repository root, with the
# given builds of the program and the request builder in place of the paths under build/, and
# checks what it prints: the bone block, placed by the documented order of the patient's values,
# must move the dose maximum behind it towards the surface. A wrong order puts the block beside
# the column it is meant to cross, and both columns peak at the same depth.
# usage: readme_example.sh PROGRAM REQUEST_BUILDER
set -euo pipefail
cd "$(dirname "$0")/.."
program=$1 builder=$2

block=$(awk '/^<!-- example: request-side -->$/ { marked = 1; next }
             marked && /^```/ { if (inside) exit; inside = 1; next }
             inside { print }' README.md)
[ -n "$block" ] || { echo "README.md holds no request-side example" >&2; exit 1; }
block=${block//build\/ProtonPencilBeam\/ProtonPencilBeam/"$program"}
block=${block//build\/tools\/request_builder\/request_builder/"$builder"}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
output=$(TMPDIR=$scratch bash -c "$block")
echo "$output"

# Peak 100 mm deep in water; the 20 mm of bone (1.85 g/cm3) stand for about 13 mm of water, on
# 4 mm voxels.
pattern='dose maximum ([0-9]+) mm deep beside the bone, ([0-9]+) mm behind it'
[[ $(tail -n 1 <<<"$output") =~ $pattern ]] || { echo "the example did not print its depths" >&2; exit 1; }
beside=${BASH_REMATCH[1]} behind=${BASH_REMATCH[2]}
if ((beside < 94 || beside > 102 || beside - behind < 8 || beside - behind > 18)); then
  echo "expected the maximum about 100 mm deep beside the bone and 8 to 18 mm shallower behind it" >&2
  exit 1
fi
