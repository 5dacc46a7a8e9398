"""The per-run step: runs calculation N of a laid-out OUT as the calling service does, moves what
it left to OUT/runs/N and writes its row there. The runner's workers run it for each calculation
they are handed; each task of a Slurm job array (and run_one.sh) starts it as a command. The step keeps its run's books itself, in
its own process, which a stop to the program's session never reaches: the row is the run's last
word, written once every process of the run has ended."""
import os
import signal
import stat
import subprocess
import tempfile
import time

from .console import complain
from .files import FILE_MODE, copy_bytes, move_results, remove, same_bytes, write_file
from .names import absolute, describe, escape
from .options import UsageError, not_empty, parse_options, whole_number
from .outfolder import Settings, read_calculations, set_aside
from .processes import PASSING, PAUSES, Program, become_subreaper
from .table import Row, row_path

# The names whose result comes with a spot-dose file, RESULT.bin.
SPOT_DOSE_NAMES = frozenset([b"ProtonPencilBeamAlgorithmAsSpotDose", b"ProtonPencilBeamAlgorithm",
                             b"ProtonPencilBeamAlignedAlgorithmAsSpotDose"])
USAGE = "usage: run_many --run N [--scratch DIR] OUT"
# The stop signals that may end the program before it takes them over (while it is still being
# loaded); any other signal that ends it is a fault.
_STOPPED_BY = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGTERM,
               signal.SIGXCPU)


def _log_line(log, text):
    try:
        os.write(log, text.encode(errors="surrogateescape") + b"\n")
    except OSError:
        pass


def _copy_request(request, work, log):
    """The request copied into the work folder as request.pb and checked whole (size and bytes)
    against it. Only a regular file is copied (a named pipe would be waited on for ever): for a
    request that cannot be opened or is no regular file, output.log says why and the program
    finds no request.pb (its exit code 8). Returns why the copy failed, or None."""
    shown = escape(request)
    try:
        regular = stat.S_ISREG(os.stat(request).st_mode)
        # Opened without waiting, and looked at again: it may have been replaced in between.
        source = os.open(request, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC) if regular else None
    except FileNotFoundError:
        _log_line(log, f"the request {shown} does not exist")
        return None
    except OSError as error:
        _log_line(log, f"the request {shown} cannot be opened ({describe(error)}): not copied")
        return None
    if source is None:
        _log_line(log, f"the request {shown} is not a regular file: not copied")
        return None
    try:
        before = os.fstat(source)
        if not stat.S_ISREG(before.st_mode):
            _log_line(log, f"the request {shown} is not a regular file: not copied")
            return None
        os.set_blocking(source, True)
        copy = os.open(os.path.join(work, "request.pb"), os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC,
                       FILE_MODE)
        try:
            copy_bytes(source, copy)
            size = os.fstat(copy).st_size
            if size != before.st_size or size != os.fstat(source).st_size or not same_bytes(source, copy):
                return f"the copy of {shown} differs from it"
        finally:
            os.close(copy)
    except OSError as error:
        return describe(error)
    finally:
        os.close(source)
    return None


def _remove_partial_results(place):
    """The result, the spot-dose file and the program's temporary files of a run not ok."""
    try:
        names = os.listdir(place)
    except OSError:
        return
    for name in names:
        if name in ("result.pb", "result.pb.bin") or name.startswith(".result.pb."):
            remove(os.path.join(place, name))


class _Run:
    """One calculation's run, from its folders to its row."""

    def __init__(self, out, calculation, settings, scratch, stop, tell):
        self.out, self.calculation, self.settings, self.scratch = out, calculation, settings, scratch
        self.stop, self.tell = stop, tell
        self.folder = os.path.join(out, "runs", str(calculation.number))
        self.work = self.folder
        self.program = None
        self.started_at = None
        self.not_started = None
        self.moved_to = None

    def note(self, place, text):
        """TEXT at the end of PLACE/output.log, where it can be written."""
        try:
            log = os.open(os.path.join(place, "output.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC,
                          FILE_MODE)
        except OSError:
            return
        _log_line(log, text)
        os.close(log)

    def prepare(self):
        """The run folder (an earlier attempt's files in it set aside) and the work folder."""
        number = self.calculation.number
        attempt = None
        try:
            os.mkdir(self.folder)
        except FileExistsError:
            try:
                attempt = set_aside(self.folder)
            except OSError as error:
                self.not_started = f"an earlier attempt's files not set aside: {describe(error)}"
                return
        except OSError as error:
            self.not_started = f"run folder not made: {describe(error)}"
            return
        if self.scratch is not None:
            try:
                self.work = tempfile.mkdtemp(prefix=f"ppb-run-{number}.", dir=self.scratch)
            except OSError as error:
                self.not_started = f"work folder not made: {describe(error)}"
        if attempt is not None:
            message = f"attempt {attempt + 1}: the files of the earlier attempt are set aside in attempt-{attempt}"
            complain(f"run {number}: {message}")
            self.note(self.work, message)

    def run_program(self):
        """The program run in the work folder, its output into output.log there, unless a stop
        comes first."""
        try:
            log = os.open(os.path.join(self.work, "output.log"),
                          os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, FILE_MODE)
        except OSError as error:
            self.not_started = f"output.log not opened: {describe(error)}"
            return
        try:
            if not self.stop.stopped:
                failure = _copy_request(os.fsdecode(self.calculation.request), self.work, log)
                if failure is not None:
                    self.not_started = f"request not copied: {failure}"
            if self.not_started is None and not self.stop.stopped:
                process = self.start_program(log)
                if process is None:
                    return
                self.program = Program(process)
                self.tell(f"group {process.pid}")
                self.program.follow(self.stop, self.settings.timeout, self.started_at)
                self.end_the_rest(log)
        finally:
            os.close(log)
            try:
                os.unlink(os.path.join(self.work, "request.pb"))
            except OSError:
                pass

    def start_program(self, log):
        """The program started in a session of its own, or None (and why in not_started). A start
        that the machine refuses for a limit that passes is tried again after a pause, unless a
        stop comes."""
        environment = dict(os.environ, OMP_NUM_THREADS=str(self.settings.threads))
        command = [self.settings.program, os.fsdecode(self.calculation.algorithm), self.work, "request.pb",
                   "result.pb"]
        self.tell("starting")
        for pause in PAUSES + (None,):
            self.started_at = time.monotonic()
            try:
                return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=environment,
                                        start_new_session=True)
            except OSError as error:
                if error.errno not in PASSING or pause is None or self.stop.stopped:
                    self.not_started = f"program not started: {describe(error)}"
                    return None
                time.sleep(pause)

    def end_the_rest(self, log):
        gone = self.program.end_the_rest()
        if self.program.leftovers:
            _log_line(log, "processes of the run were still there after the program ended: ended with SIGTERM, "
                           "then SIGKILL" if gone else
                           "processes of the run are still there after SIGKILL (an uninterruptible wait?)")
        self.tell("ended")

    def move(self):
        if self.work == self.folder:
            return
        failure, left = move_results(self.work, self.folder)
        if left is not None:
            complain(f"the work folder {escape(self.work)} could not be removed: {left}")
        if failure is not None:
            self.moved_to = self.work
            message = (f"the results could not be moved to OUT/runs/{self.calculation.number} ({failure}); "
                       f"they stay in {escape(self.work)}")
            complain(message)
            self.note(self.work, message)

    def status(self, present):
        program = self.program
        if self.moved_to is not None:
            return f"not moved, results in {escape(self.moved_to)}"
        if self.not_started is not None:
            return f"not started, {self.not_started}"
        if program is None:
            return "not run"
        code = program.code
        if code == 0:
            spot_file = present("result.pb.bin") if self.calculation.algorithm in SPOT_DOSE_NAMES else "-"
            return "no result" if present("result.pb") == "no" else "no spot-dose file" if spot_file == "no" else "ok"
        if program.timed_out:
            return "timed out"
        if code == 10:
            return "stopped"
        if code > 128:
            # A stop signal that ended the program before it took it over, or the SIGKILL that
            # follows a stop, is a stop; any other signal (a fault) is not.
            if code - 128 in _STOPPED_BY or program.passed:
                return "stopped"
            return f"killed by signal {code - 128}"
        return "failed"

    def go(self):
        """The run; returns its row, whether it was written to OUT/runs/N/row, and whether the
        results are there."""
        self.prepare()
        if self.not_started is None:
            self.run_program()
        self.move()
        place = self.work if self.moved_to is not None else self.folder
        if self.not_started is not None:
            # Said where the caller reads it: the work folder that could not take the line may be full.
            self.note(place, f"the program was not started: {self.not_started}")

        # Judged where the results are: a 0 is trusted only with its result files.
        def present(name):
            return "yes" if os.path.isfile(os.path.join(place, name)) else "no"

        status = self.status(present)
        if self.settings.remove_failed_results and status != "ok" and self.moved_to is None:
            _remove_partial_results(place)
        if self.program is None or self.not_started is not None:
            row = Row.of(self.calculation, status=status)
        else:
            spot_dose = self.calculation.algorithm in SPOT_DOSE_NAMES
            row = Row.of(self.calculation, code=str(self.program.code), seconds=f"{self.program.seconds:.2f}",
                         result=present("result.pb"), spot_file=present("result.pb.bin") if spot_dose else "-",
                         status=status)
        return self.write_row(row)

    def write_row(self, row):
        data = (row.line() + "\n").encode()
        try:
            write_file(row_path(self.out, self.calculation.number), data)
            return row, True, self.moved_to is None
        except OSError as error:
            complain(f"the row of calculation {self.calculation.number} could not be written to "
                     f"{escape(self.folder)} ({describe(error)}): {row.line()}")
        if self.moved_to is not None:
            # Not even the row reaches OUT: it stays with the results.
            try:
                write_file(os.path.join(self.work, "row"), data)
            except OSError:
                pass
        return row, False, False

    def failed(self, error):
        """A step that went wrong: its program and whatever is left of it ended, and a row that says
        what happened."""
        if self.program is not None:
            self.program.end_now()
        reason = f"step failed: {describe(error)}"
        complain(f"run {self.calculation.number}: {reason}")
        self.note(self.work if os.path.isdir(self.work) else self.folder, reason)
        return self.write_row(Row.of(self.calculation, status=reason))


def run_calculation(out, calculation, settings, scratch, stop, tell=lambda line: None):
    """Runs one calculation of OUT as the calling service does: in a work folder of its own
    (OUT/runs/N, or a fresh folder in SCRATCH whose contents are moved there when the run has
    ended), with OMP_NUM_THREADS set, the request copied in as request.pb and the result written as
    result.pb (and result.pb.bin); the program's standard output and error go to output.log. TELL
    hears "starting" before the program is started, "group PGID" once it has, and "ended" when
    every process of it has ended.
    Writes the row; returns it, whether it was written to OUT/runs/N/row, and whether the results
    are in OUT/runs/N. Whatever goes wrong in here ends the program and gives a row that says so."""
    run = _Run(out, calculation, settings, scratch, stop, tell)
    try:
        return run.go()
    except Exception as error:  # noqa: BLE001 - a step ends with a row, never a traceback
        return run.failed(error)


def step_main(argv, stop):
    """The per-run step's command line: --run N [--scratch DIR] OUT. Exit code 0 once the row is in
    OUT/runs/N (whatever the run's own exit code), 2 when the results or the row could not be put
    there, or the command line or OUT cannot be used."""
    options, arguments = parse_options(argv, {"run", "scratch"}, set(), USAGE)
    if len(arguments) != 1 or "run" not in options:
        raise UsageError(USAGE)
    number = whole_number("--run", options["run"])
    out = absolute(not_empty("OUT", arguments[0]))
    scratch = options.get("scratch")
    if scratch is not None:
        scratch = absolute(not_empty("--scratch", scratch))
    settings = Settings.read(out)
    calculations = read_calculations(out)
    if number > len(calculations):
        raise UsageError(f"{escape(os.path.join(out, 'calculations.tsv'))} has no calculation {number}")
    become_subreaper()
    _, written, moved = run_calculation(out, calculations[number - 1], settings, scratch, stop)
    return 0 if written and moved else 2
