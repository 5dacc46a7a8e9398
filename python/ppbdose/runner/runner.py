"""The runner: lays out OUT for a list of calculations and runs them N at a time, each through a
per-run step of its own, prints a line as each ends and the table of how each ended.

Each step is a fork of the runner (which has no threads), not a new interpreter, and leads a
session of its own: a stop reaches a run only through the runner, and a step outlives a SIGKILL to
the runner, keeping its run's books to the end. A first stop is passed to every step before
anything is written about it; a second ends every run at once (SIGKILL to each program's group and
to each step)."""
import errno
import gc
import json
import os
import resource
import shutil
import signal
import time

from . import console, stops
from .console import say
from .names import absolute, describe, escape
from .options import UsageError, not_empty, parse_options, whole_number
from .outfolder import Settings, check_program, lay_out, read_calculations, read_list
from .files import write_file
from .processes import GONE_AFTER, become_subreaper, pidfd, signal_group, wait_for
from .step import report_line, run_calculation, step_main
from .table import Row, read_row, report, row_path

USAGE = """usage: run_many [--jobs N] [--threads T] [--timeout SECONDS] [--program PATH] [--scratch DIR]
                [--remove-failed-results] LIST OUT
       run_many --summary OUT"""
# A step that cannot be started for a limit of the machine that passes (descriptors, processes,
# memory) is tried again once a run under way has ended; with none under way, after a pause that
# doubles from the first to the last of these, and then the list is given up on.
_PASSING = (errno.EMFILE, errno.ENFILE, errno.EAGAIN, errno.ENOMEM)
_PAUSES = (0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2)


def raise_descriptor_limit():
    """The soft limit of open descriptors raised to the hard one, as services do: each run under way
    holds two in the runner. Returns the limits as they were, which each step gives back."""
    limits = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (limits[1], limits[1]))
    except (ValueError, OSError):
        pass
    return limits


def _close_inherited(keep):
    """Every descriptor but KEEP closed in a forked step: the runner's pipes to other steps and
    their process descriptors are none of its business."""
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


def _step_child(report, out, calculation, settings, scratch, limits):
    """The forked step, in the child: a session of its own, its own stop, the runner's
    descriptors closed and the descriptor limit given back; it tells the runner its program's group
    and its row on REPORT, and never returns."""
    code = 2
    # The step's garbage is short-lived and holds no cycles worth a collection, which would only
    # write to (and so copy) the pages it shares with the runner.
    gc.disable()
    try:
        os.setsid()
        # Closed before anything is opened: where the runner had reached its limit of descriptors,
        # this copy of its table has not one free.
        _close_inherited({report, *console.descriptors()})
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

        row, written, moved = run_calculation(out, calculation, settings, scratch, stop, tell)
        tell(report_line(row, written))
        code = 0 if written and moved else 2
    except BaseException as error:  # noqa: BLE001 - said, and the runner finds no row
        console.complain(f"run {calculation.number}: the step failed before its run: {describe(error)}")
    finally:
        os._exit(code)


class _Step:
    """A forked step, and what it told the runner on its pipe."""

    def __init__(self, calculation, pid, report):
        self.calculation = calculation
        self.pid = pid
        self.report = report
        self.pidfd = pidfd(pid)
        self.output = b""
        self.ended_output = False
        self.status = None
        os.set_blocking(report, False)

    def read(self):
        try:
            while not self.ended_output:
                chunk = os.read(self.report, 65536)
                self.output += chunk
                self.ended_output = not chunk
        except BlockingIOError:
            pass

    def read_to_the_end(self, seconds):
        """Reads until every writer of the pipe has closed it, or SECONDS have passed."""
        until = time.monotonic() + seconds
        self.read()
        while not self.ended_output and time.monotonic() < until:
            wait_for([self.report], until - time.monotonic())
            self.read()

    def poll(self):
        """Whether the step has ended (and been reaped)."""
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status is not None

    def close(self):
        self.read()
        os.close(self.report)
        if self.pidfd is not None:
            os.close(self.pidfd)

    def _told(self):
        return self.output.decode(errors="replace").split("\n")

    @property
    def started(self):
        """Whether the step told that its program started."""
        return any(line.startswith("group ") for line in self._told())

    def group(self):
        """The program's process group while it has one that may be signalled: told once the
        program started, until the step told that every process of it had ended."""
        group = None
        for line in self._told():
            if line.startswith("group "):
                group = int(line[6:])
            elif line == "ended":
                group = None
        return group

    def row(self, out):
        """The row the step reported; without a report (a step ended before it could tell it) the
        row it left in OUT, or one that says why not."""
        for line in self._told():
            if line.startswith("row "):
                try:
                    reported = json.loads(line[4:])
                    row = Row.parse(reported["row"], self.calculation.number)
                except (ValueError, KeyError, TypeError):
                    row = None
                if row is not None:
                    if not reported["written"]:
                        row.mark_not_written()
                    return row
        return read_row(out, self.calculation)


def _ended(rows, calculation, row, count):
    rows[calculation.number] = row
    say(f"[{len(rows)}/{count}] run {calculation.number}: exit {row.fields[3]}, {row.status} ({calculation.shown()})")


def _start_step(out, calculation, settings, scratch, limits):
    """Forks the step of CALCULATION; raises OSError where the machine refuses a pipe or a process."""
    report, report_end = os.pipe()
    stops.block()
    try:
        pid = os.fork()
    except OSError:
        os.close(report)
        os.close(report_end)
        stops.unblock()
        raise
    if pid == 0:
        os.close(report)
        _step_child(report_end, out, calculation, settings, scratch, limits)
    stops.unblock()
    os.close(report_end)
    return _Step(calculation, pid, report)


def run_list(out, calculations, jobs, settings, scratch, stop, limits):
    """Runs the calculations of a laid-out OUT, JOBS at a time, each through a step of its own.
    Prints a line as each ends; returns the rows in the order of the list."""
    # What the runner holds is never collected while steps are forked from it, so that no
    # collection in a step writes to the pages it shares with the runner.
    gc.freeze()
    pending = list(reversed(calculations))
    running = []
    rows = {}
    announced = killed = False
    retry_at, refusals, waiting_for_room = None, 0, False
    while True:
        # Emptied before the stop is looked at: a stop that comes after this wakes the wait below.
        stop.drain()
        now = time.monotonic()
        while (not stop.stopped and len(running) < jobs and pending and not waiting_for_room
               and (retry_at is None or now >= retry_at)):
            calculation = pending[-1]
            try:
                running.append(_start_step(out, calculation, settings, scratch, limits))
            except OSError as error:
                if error.errno in _PASSING and (running or refusals < len(_PAUSES)):
                    # Tried again once a run has ended, or after a pause where none is under way.
                    waiting_for_room = bool(running)
                    if not running:
                        retry_at = now + _PAUSES[refusals]
                        refusals += 1
                    break
                pending.pop()
                _ended(rows, calculation, Row.of(calculation, status=f"not started, step not started: {describe(error)}"),
                       len(calculations))
                if error.errno in _PASSING:
                    # Not a single run could be started for a while: nor will the rest.
                    while pending:
                        other = pending.pop()
                        _ended(rows, other, Row.of(other, status=f"not started, step not started: {describe(error)}"),
                               len(calculations))
                continue
            pending.pop()
            retry_at, refusals = None, 0
        if stop.stopped and not announced:
            announced = True
            # Every step hears of the stop before a word of it is written.
            for step in running:
                _signal_step(step, signal.SIGTERM)
            if running or pending:
                say(f"stop signal: the {len(running)} runs under way are stopped, "
                    f"the {len(pending)} not started will not run")
        if stop.count > 1 and not killed:
            killed = True
            for step in running:
                group = step.group()
                if group is not None:
                    signal_group(group, signal.SIGKILL)
                _signal_step(step, signal.SIGKILL)
            if running:
                say(f"second stop signal: the {len(running)} runs under way are ended at once (SIGKILL)")
        if not running and (not pending or stop.stopped):
            break
        descriptors = [] if killed else [stop.fd]
        wait = None if retry_at is None or running else max(0.0, retry_at - time.monotonic())
        for step in running:
            if not step.ended_output:
                descriptors.append(step.report)
            if step.pidfd is None:
                wait = 0.1 if wait is None else min(wait, 0.1)
            else:
                descriptors.append(step.pidfd)
        wait_for(descriptors, wait)
        for step in list(running):
            step.read()
            if not step.poll():
                continue
            running.remove(step)
            waiting_for_room = False
            step.read()
            row = step.row(out)
            if killed and row.status == "no row":
                # A program started as its step was killed tells its group before it is the program,
                # and holds the step's pipe until then: once the pipe has ended, the group is known.
                step.read_to_the_end(GONE_AFTER)
                group = step.group()
                if group is not None:
                    signal_group(group, signal.SIGKILL)
                row = _killed_row(out, step)
            step.close()
            _ended(rows, step.calculation, row, len(calculations))
    return [rows.get(c.number) or Row.of(c, status="not run") for c in calculations]


def _killed_row(out, step):
    """The row of a run whose step a second stop ended before it wrote one: "not run" where its
    program had not started, else written for it, so that --summary agrees with the table."""
    calculation = step.calculation
    if not step.started:
        return Row.of(calculation, status="not run")
    row = Row.of(calculation, status="killed by a second stop")
    try:
        write_file(row_path(out, calculation.number), (row.line() + "\n").encode())
    except OSError:
        row.mark_not_written()
    return row


def _signal_step(step, number):
    """Signal NUMBER to a step the runner has not reaped yet (so its number is still its own)."""
    if step.status is None:
        try:
            os.kill(step.pid, number)
        except OSError:
            pass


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
