#!/usr/bin/env bash
# Runs a list of calculations on this machine, N at a time, each in a work folder of its own, prints
# a line as each run ends and a table of how each ended (see docs/running-many.md): the runner
# ppbdose.run_many of this tree, with this tree's build of the program unless --program names one.
#
#   bash tools/run_many/run_many.sh [--jobs N] [--threads T] [--timeout SECONDS] [--program PATH] [--scratch DIR] [--remove-failed-results] LIST OUT
#   bash tools/run_many/run_many.sh --summary OUT
#
# Nothing but the interpreter runs here: the runner keeps its books in one Python process, which
# holds the stop signals from its first instruction. No folder of the caller's is put on Python's
# import path (-P), and the package's folder is handed over as an argument, whatever its name holds.
case ${BASH_SOURCE[0]} in
  */*) here=${BASH_SOURCE[0]%/*} ;;
  *) here=. ;;
esac
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" -P -c 'import runpy, sys; sys.path.insert(0, sys.argv.pop(1)); runpy.run_module("ppbdose.run_many", run_name="__main__", alter_sys=True)' \
  "$here/../../python" --program "$here/../../build/ProtonPencilBeam/ProtonPencilBeam" "$@"
