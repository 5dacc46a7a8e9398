#!/usr/bin/env bash
# Installs what is missing, builds everything (Release) and runs every test; arguments go to ctest,
# e.g. -E Slurm to leave out the test that starts Slurm's daemons. The tests run with a temporary
# folder of their own (TMPDIR), and a run that leaves anything in it fails, naming what is left.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
exec bash tools/clean_tmpdir.sh ctest --test-dir build --output-on-failure -j "$jobs" "$@"
