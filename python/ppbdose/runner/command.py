"""How each command of the runner starts and ends: the stop signals blocked at once, closed
standard descriptors opened on /dev/null, an interpreter too old refused, every stop handler put in
place and only then the signals let through; and once the books are done, the signals held off,
so that the interpreter's shutdown (which puts the default handlers back) cannot put a signal's
death in place of the exit code."""
import importlib
import sys

from . import console, stops


def run(name, module, keep_ignored):
    """Runs main(argv, stop) of MODULE as the command NAME and exits with its code."""
    stops.block()
    console.standard_descriptors()
    if sys.version_info < (3, 11):
        console.complain(f"{name} needs Python 3.11 or later; {sys.executable} is Python {sys.version.split()[0]}")
        sys.exit(2)
    stop = stops.Stop()
    stop.hold(keep_ignored)
    code = importlib.import_module(module).main(sys.argv[1:], stop)
    stops.block()
    sys.exit(code)
