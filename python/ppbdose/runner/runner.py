"""The runner: lays out OUT for a list of calculations and runs them N at a time, each through the
per-run step, prints a line as each ends and the table of how each ended.

The runs are made by up to N workers. A worker is a fork of the runner (which has no threads), not
a new interpreter: it leads a session of its own and runs one calculation after another through
the per-run step, as the runner hands them to it, so that a run costs no start of a process but
its program's. A stop reaches a run only through the runner, and a worker outlives a SIGKILL to
the runner, keeping the books of its run under way to the end. A first stop is passed to every
worker before anything is written about it; a second ends every run at once (SIGKILL to each
program's group and to each worker). The runner is the subreaper of its workers' programs, so that
a program whose worker a second stop ended before it could tell its group is still found and
ended."""
import collections
import gc
import json
import os
import resource
import shutil
import signal
import time

from . import console, stops
from .console import say
from .files import write_file
from .names import absolute, describe, escape
from .options import UsageError, not_empty, parse_options, whole_number
from .outfolder import Settings, check_program, lay_out, read_calculations, read_list
from .processes import PASSING, PAUSES, become_subreaper, end_orphans, pidfd, signal_group, wait_for
from .step import run_calculation, step_main
from .table import Row, read_row, report, row_path

USAGE = """usage: run_many [--jobs N] [--threads T] [--timeout SECONDS] [--program PATH] [--scratch DIR]
                [--remove-failed-results] LIST OUT
       run_many --summary OUT"""


def raise_descriptor_limit():
    """The soft limit of open descriptors raised to the hard one, as services do: each worker holds
    three in the runner. Returns the limits as they were, which each worker gives back."""
    limits = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (limits[1], limits[1]))
    except (ValueError, OSError):
        pass
    return limits


def _close_inherited(keep):
    """Every descriptor but KEEP closed in a worker: the runner's pipes to other workers and their
    process descriptors are none of its business."""
    try:
        descriptors = [int(name) for name in os.listdir("/proc/self/fd")]
    except OSError:
        descriptors = range(3, resource.getrlimit(resource.RLIMIT_NOFILE)[0])
    for descriptor in descriptors:
        if descriptor > 2 and descriptor not in keep:
            try:
                os.close(descriptor)
            except OSError:
                pass


def _read_command(commands, pending):
    """The next calculation number the runner hands over on COMMANDS (PENDING: what was read
    beyond the last), or None once the runner has closed its end."""
    while b"\n" not in pending[0]:
        chunk = os.read(commands, 64)
        if not chunk:
            return None
        pending[0] += chunk
    line, pending[0] = pending[0].split(b"\n", 1)
    return int(line)


def _work(commands, report, out, calculations, settings, scratch, limits):
    """The worker, in the forked child: a session of its own, its own stop, the runner's
    descriptors closed and the descriptor limit given back. It runs each calculation the runner
    hands over on COMMANDS and tells the runner on REPORT when its program starts ("starting",
    "group PGID"), when every process of it has ended ("ended") and its row; it never returns."""
    # A worker's garbage is short-lived and holds no cycles worth a collection, which would only
    # write to (and so copy) the pages it shares with the runner.
    gc.disable()
    try:
        os.setsid()
        # Closed before anything is opened: where the runner had reached its limit of descriptors,
        # this copy of its table has not one free.
        _close_inherited({commands, report, *console.descriptors()})
        stop = stops.Stop()
        stop.hold(keep_ignored=False)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)
        except (ValueError, OSError):
            pass
        become_subreaper()

        def tell(line):
            try:
                os.write(report, (line + "\n").encode())
            except OSError:
                pass

        pending = [b""]
        while True:
            number = _read_command(commands, pending)
            if number is None:
                break
            row, written, _ = run_calculation(out, calculations[number - 1], settings, scratch, stop, tell)
            # A stop is meant for the run under way: the runner hands no other run once it has
            # stopped, and a stop from elsewhere (a program that signals its worker) ends that run
            # alone. Forgotten before the row is told, so that no stop of the runner's can fall
            # after it and be forgotten.
            stop.reset()
            tell(_report_line(row, written))
    except BaseException as error:  # noqa: BLE001 - said; the runner finds no row of its run under way
        console.complain(f"a worker of the runner failed: {describe(error)}")
    finally:
        os._exit(0)


class _Worker:
    """A worker that the runner forked, the calculation it runs (None: idle), and what it told of
    it on its pipe."""

    def __init__(self, pid, commands, report):
        self.pid = pid
        self.commands = commands
        self.report = report
        self.pidfd = pidfd(pid)
        self.buffer = b""
        self.ended_output = False
        self.status = None
        self.calculation = None
        self.told = []
        os.set_blocking(report, False)

    def hand(self, calculation):
        """Hands CALCULATION to the worker; False where it can take no more (it has ended)."""
        try:
            os.write(self.commands, f"{calculation.number}\n".encode())
        except OSError:
            self.dismiss()
            return False
        self.calculation = calculation
        self.told = []
        return True

    def dismiss(self):
        """Closes the worker's end of the commands: it ends once its run under way has."""
        if self.commands is not None:
            os.close(self.commands)
            self.commands = None

    def read(self):
        """What the worker told since; returns the row that ends its run under way, if it came."""
        try:
            while not self.ended_output:
                chunk = os.read(self.report, 65536)
                self.buffer += chunk
                self.ended_output = not chunk
        except BlockingIOError:
            pass
        ended = None
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            line = line.decode(errors="replace")
            if line.startswith("row ") and self.calculation is not None:
                ended = _reported_row(line[4:], self.calculation)
            else:
                self.told.append(line)
        return ended

    def poll(self):
        """Whether the worker has ended (and been reaped)."""
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status is not None

    def close(self):
        self.dismiss()
        os.close(self.report)
        if self.pidfd is not None:
            os.close(self.pidfd)

    @property
    def started(self):
        """Whether the program of the run under way may have started."""
        return "starting" in self.told

    def group(self):
        """The program's process group while it has one that may be signalled: told once the
        program started, until the worker told that every process of it had ended."""
        group = None
        for line in self.told:
            if line.startswith("group "):
                group = int(line[6:])
            elif line == "ended":
                group = None
        return group

    def signal(self, number):
        """Signal NUMBER to the worker, which the runner has not reaped yet (so its number is still
        its own)."""
        if self.status is None:
            try:
                os.kill(self.pid, number)
            except OSError:
                pass


def _report_line(row, written):
    """The row as a worker hands it to the runner, whatever the disk did with it."""
    return "row " + json.dumps({"row": row.line(), "written": written})


def _reported_row(text, calculation):
    """The row of CALCULATION in the text of a worker's row line, or None where it is none."""
    try:
        reported = json.loads(text)
        row = Row.parse(reported["row"], calculation.number)
        if row is not None and not reported["written"]:
            row.mark_not_written()
        return row
    except (ValueError, KeyError, TypeError):
        return None


def _start_worker(out, calculations, settings, scratch, limits):
    """Forks a worker; raises OSError where the machine refuses a pipe or a process."""
    commands_end, commands = os.pipe()
    try:
        report, report_end = os.pipe()
    except OSError:
        os.close(commands_end)
        os.close(commands)
        raise
    stops.block()
    try:
        pid = os.fork()
    except OSError:
        for descriptor in (commands_end, commands, report, report_end):
            os.close(descriptor)
        stops.unblock()
        raise
    if pid == 0:
        _work(commands_end, report_end, out, calculations, settings, scratch, limits)
    stops.unblock()
    os.close(commands_end)
    os.close(report_end)
    return _Worker(pid, commands, report)


def _ended(rows, calculation, row, count):
    rows[calculation.number] = row
    say(f"[{len(rows)}/{count}] run {calculation.number}: exit {row.fields[3]}, {row.status} ({calculation.shown()})")


def _lost_row(out, worker, killed):
    """The row of the run of a worker that ended without telling it: the row it left in OUT, else
    one that says why there is none. A run that a second stop ended gets its row written here:
    "not run" where its program had not started, else "killed by a second stop", so that --summary
    agrees with the table."""
    calculation = worker.calculation
    row = read_row(out, calculation)
    if row.status != "no row" or not killed:
        return row
    if not worker.started:
        return Row.of(calculation, status="not run")
    row = Row.of(calculation, status="killed by a second stop")
    try:
        write_file(row_path(out, calculation.number), (row.line() + "\n").encode())
    except OSError:
        row.mark_not_written()
    return row


def run_list(out, calculations, jobs, settings, scratch, stop, limits):
    """Runs the calculations of a laid-out OUT, JOBS at a time, through workers. Prints a line as
    each ends; returns the rows in the order of the list."""
    # What the runner holds is never collected while workers are forked from it, so that no
    # collection in a worker writes to the pages it shares with the runner.
    gc.freeze()
    pending = collections.deque(calculations)
    workers = []
    rows = {}
    announced = killed = False
    retry_at, refusals = None, 0

    def give_up(error):
        while pending:
            calculation = pending.popleft()
            _ended(rows, calculation, Row.of(calculation, status=f"not started, step not started: {describe(error)}"),
                   len(calculations))

    while True:
        # Emptied before the stop is looked at: a stop that comes after this wakes the wait below.
        stop.drain()
        if not stop.stopped:
            for worker in workers:
                if pending and worker.calculation is None and worker.commands is not None:
                    if worker.hand(pending[0]):
                        pending.popleft()
            while pending and len(workers) < jobs and (retry_at is None or time.monotonic() >= retry_at):
                try:
                    worker = _start_worker(out, calculations, settings, scratch, limits)
                except OSError as error:
                    if error.errno not in PASSING or (not workers and refusals == len(PAUSES)):
                        give_up(error)
                    elif not workers:
                        # None to wait for: a pause, then again.
                        retry_at = time.monotonic() + PAUSES[refusals]
                        refusals += 1
                    # Else the workers there are take the rest.
                    break
                retry_at, refusals = None, 0
                workers.append(worker)
                if worker.hand(pending[0]):
                    pending.popleft()
        if stop.stopped and not announced:
            announced = True
            busy = [worker for worker in workers if worker.calculation is not None]
            # Every worker hears of the stop before a word of it is written.
            for worker in busy:
                worker.signal(signal.SIGTERM)
            if busy or pending:
                say(f"stop signal: the {len(busy)} runs under way are stopped, "
                    f"the {len(pending)} not started will not run")
        if stop.count > 1 and not killed:
            killed = True
            busy = [worker for worker in workers if worker.calculation is not None]
            for worker in busy:
                group = worker.group()
                if group is not None:
                    signal_group(group, signal.SIGKILL)
                worker.signal(signal.SIGKILL)
            if busy:
                say(f"second stop signal: the {len(busy)} runs under way are ended at once (SIGKILL)")
        if stop.stopped or not pending:
            for worker in workers:
                if worker.calculation is None:
                    worker.dismiss()
        if not workers and (stop.stopped or not pending):
            break
        descriptors = [] if killed else [stop.fd]
        wait = None if retry_at is None or workers else max(0.0, retry_at - time.monotonic())
        for worker in workers:
            if not worker.ended_output:
                descriptors.append(worker.report)
            if worker.pidfd is None:
                wait = 0.1 if wait is None else min(wait, 0.1)
            else:
                descriptors.append(worker.pidfd)
        wait_for(descriptors, wait)
        for worker in list(workers):
            row = worker.read()
            if row is not None:
                calculation, worker.calculation = worker.calculation, None
                _ended(rows, calculation, row, len(calculations))
            if not worker.poll():
                continue
            worker.read()
            workers.remove(worker)
            if worker.calculation is not None:
                if killed:
                    group = worker.group()
                    if group is not None:
                        signal_group(group, signal.SIGKILL)
                _ended(rows, worker.calculation, _lost_row(out, worker, killed), len(calculations))
            worker.close()
    # A program that a worker left behind when it was ended (a second stop, or a worker that died)
    # came to the runner: nothing of a run outlives the list.
    end_orphans()
    return [rows.get(c.number) or Row.of(c, status="not run") for c in calculations]


def runner_main(argv, stop):
    options, arguments = parse_options(
        argv, {"jobs", "threads", "timeout", "program", "scratch", "summary"}, {"remove-failed-results"}, USAGE)
    if "summary" in options:
        out = absolute(not_empty("--summary", options["summary"]))
        if arguments:
            raise UsageError(USAGE)
        calculations = read_calculations(out)
        return report(out, [read_row(out, c) for c in calculations])
    if len(arguments) != 2:
        raise UsageError(USAGE)
    threads = whole_number("--threads", options.get("threads", "1"))
    timeout = whole_number("--timeout", options["timeout"]) if "timeout" in options else None
    if "jobs" in options:
        jobs = whole_number("--jobs", options["jobs"])
    else:
        jobs = max(1, len(os.sched_getaffinity(0)) // threads)
    scratch = None
    if "scratch" in options:
        scratch = not_empty("--scratch", options["scratch"])
        if not (os.path.isdir(scratch) and os.access(scratch, os.W_OK | os.X_OK)):
            raise UsageError(f"the scratch folder {escape(scratch)} is not a writable folder")
        scratch = absolute(scratch)
    if "program" in options:
        program = absolute(not_empty("--program", options["program"]))
    else:
        program = shutil.which("ProtonPencilBeam")
        if program is None:
            raise UsageError("no program ProtonPencilBeam on PATH: give --program PATH")
    list_path, out = arguments[0], absolute(not_empty("OUT", arguments[1]))
    calculations = read_list(list_path)
    check_program(program)
    settings = Settings(program, threads, timeout, bool(options.get("remove-failed-results")))
    lay_out(out, calculations, settings)
    limits = raise_descriptor_limit()
    become_subreaper()
    say(f"{len(calculations)} calculations, {jobs} at a time, OMP_NUM_THREADS={threads} each"
        f"{f', a time limit of {timeout} s each' if timeout else ''}, results in {escape(os.path.join(out, 'runs'))}")
    rows = run_list(out, calculations, jobs, settings, scratch, stop, limits)
    return report(out, rows)


def main(argv, stop):
    """The per-run step when the first argument is --run, else the runner."""
    try:
        if argv[:1] == ["--run"]:
            return step_main(argv, stop)
        return runner_main(argv, stop)
    except UsageError as error:
        console.complain(str(error))
        return 2
