#!/usr/bin/env bash
# Runs a list of calculations on this machine, N at a time, each in a work folder of its own, prints
# a line as each run ends and a table of how each ended (see docs/running-many.md): the runner
# ppbdose.run_many of this tree, with this tree's build of the program unless --program names one.
#
#   bash tools/run_many/run_many.sh [--jobs N] [--threads T] [--timeout SECONDS] [--program PATH] [--scratch DIR] [--remove-failed-results] LIST OUT
#   bash tools/run_many/run_many.sh --summary OUT
case ${BASH_SOURCE[0]} in
  */*) here=${BASH_SOURCE[0]%/*} ;;
  *) here=. ;;
esac
. "$here/python.sh"
ppb_python "$here/../../python" ppbdose.run_many --program "$here/../../build/ProtonPencilBeam/ProtonPencilBeam" "$@"
