# shellcheck shell=bash
# Sourced by run_many.sh, run_one.sh, tools/slurm/submit.sh and tools/slurm/run_array.sbatch: the one
# way they start a command of the package ppbdose in the folder FOLDER.
#
#   ppb_python FOLDER MODULE [ARGUMENT...]
#
# It takes the shell's place (exec), so that signals sent to the shell reach the Python process.
# Debian's /usr/bin/python3, else the python3 on PATH; isolated (-I): no variable PYTHON* of the
# caller's, no user site folder and no folder of the caller's (its current one) on the import path.
# FOLDER goes after the standard library on that path, so that no file in it (a tempfile.py beside
# an installed package) can stand in for a standard module, and ahead of the site folders, so that
# the tree's package is the one run, not an installed one.
ppb_python() {
  local python=/usr/bin/python3
  [ -x "$python" ] || python=python3
  exec "$python" -I -c '
import site, sys
folder, module = sys.argv.pop(1), sys.argv.pop(1)
sites = set(site.getsitepackages())
sys.path.insert(next((i for i, path in enumerate(sys.path) if path in sites), len(sys.path)), folder)
import runpy
runpy.run_module(module, run_name="__main__", alter_sys=True)' "$@"
}
