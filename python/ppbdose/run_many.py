"""The runner of many calculations, on Python's standard library alone (see docs/running-many.md).

    python3 -m ppbdose.run_many [--jobs N] [--threads T] [--timeout SECONDS] [--program PATH]
                                [--scratch DIR] [--remove-failed-results] LIST OUT
    python3 -m ppbdose.run_many --summary OUT
    python3 -m ppbdose.run_many --run N [--scratch DIR] OUT

The first form lays out OUT for the calculations of LIST, runs them N at a time, each through a
per-run step of its own, prints a line as each ends and the table of how each ended. The second
prints (and writes) the table of an output folder whose runs have ended, from their rows. The
third is the per-run step: it runs calculation N of a laid-out OUT, as every task of a Slurm job
array does, and leaves the results, output.log and the row in OUT/runs/N.

The books are kept by this process alone: copies, moves, rows and the table are never left to
another process that a signal could end half-way. The program runs in a session of its own, so
that a stop reaches it only through the step that follows it.
"""
# The stop signals are held from the first instruction, before anything that takes time: a stop
# that came while the rest was being loaded or OUT laid out would otherwise end the process with
# nothing written.
import os
import signal
import sys

STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                signal.SIGUSR2, signal.SIGXCPU)


class Stop:
    """A stop signal, noted by the handler and kept readable on a pipe, so that a wait on the
    pipe (and on the processes followed) ends when one comes."""

    def __init__(self):
        self.signal = None
        self.fd, self._write_fd = os.pipe()
        os.set_blocking(self._write_fd, False)

    def __call__(self, signum, frame=None):
        if self.signal is None:
            self.signal = signum
            try:
                os.write(self._write_fd, b"s")
            except OSError:
                pass

    @property
    def stopped(self):
        return self.signal is not None

    def hold(self, keep_ignored):
        """Takes over every stop signal. With KEEP_IGNORED, one that this process was started with
        ignored (nohup, a shell's background job) stays ignored, as it does for the program; the
        per-run step takes them all, since its runner stops it with SIGTERM whatever it inherited."""
        for number in STOP_SIGNALS:
            if not (keep_ignored and signal.getsignal(number) == signal.SIG_IGN):
                signal.signal(number, self)


if __name__ == "__main__":
    _STOP = Stop()
    _STOP.hold(keep_ignored=sys.argv[1:2] != ["--run"])

import json  # noqa: E402  (after the handlers, on purpose)
import re  # noqa: E402
import select  # noqa: E402
import shutil  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

# The program ends at the latest 2.5 s after a stop (its grace); the rest is a busy machine's
# margin. Then it gets SIGKILL.
KILL_AFTER = 5.0
# The names whose result comes with a spot-dose file, RESULT.bin.
SPOT_DOSE_NAMES = frozenset([b"ProtonPencilBeamAlgorithmAsSpotDose", b"ProtonPencilBeamAlgorithm",
                             b"ProtonPencilBeamAlignedAlgorithmAsSpotDose"])
COLUMNS = ("run", "algorithm", "request", "exit", "seconds", "result", "result.bin", "status")
# Added to the status of a row that could not be written to OUT/runs/N/row.
NOT_WRITTEN = "row not written"
# The per-run step as the runner and the job array start it: the package from the folder given
# first, and no folder of the caller's (its current one) on the import path.
STEP_BOOT = ("import runpy, sys; sys.path.insert(0, sys.argv.pop(1)); "
             "runpy.run_module('ppbdose.run_many', run_name='__main__', alter_sys=True)")

USAGE = """usage: run_many [--jobs N] [--threads T] [--timeout SECONDS] [--program PATH] [--scratch DIR]
                [--remove-failed-results] LIST OUT
       run_many --summary OUT"""
STEP_USAGE = "usage: run_many --run N [--scratch DIR] OUT"


class UsageError(Exception):
    """A command line, list or output folder that cannot be used: said why, exit code 2."""


# --- Names. Every name reaches a table cell, a line of output or a file of OUT escaped: a
# backslash as \\, a tab as \t, a newline as \n, a carriage return as \r, every other control
# character (C0, DEL and the C1 controls U+0080..U+009F, each byte of its UTF-8 as \xHH) and
# every byte that is not UTF-8 as \xHH, so that a name can neither shift a row's columns, nor
# end a line, nor reach a terminal raw. unescape (or printf '%b') gives the bytes back.

_ESCAPED = re.compile("[\x00-\x1f\x7f-\x9f\\\\\udc80-\udcff]")
_SHORT = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escape_char(match):
    char = match.group()
    code = ord(char)
    if char in _SHORT:
        return _SHORT[char]
    if code >= 0xdc80:  # a byte that is not UTF-8, as surrogateescape holds it
        return f"\\x{code - 0xdc00:02x}"
    return "".join(f"\\x{byte:02x}" for byte in char.encode())


def escape(name):
    """The bytes (or os.fsencode of the str) of a name, escaped."""
    if isinstance(name, str):
        name = os.fsencode(name)
    return _ESCAPED.sub(_escape_char, name.decode("utf-8", "surrogateescape"))


_UNESCAPE = re.compile(r"\\(\\|t|n|r|x[0-9a-fA-F]{2})")


def unescape(text):
    """The bytes of an escaped name."""
    result = bytearray()
    position = 0
    for match in _UNESCAPE.finditer(text):
        result += text[position:match.start()].encode()
        sequence = match.group(1)
        result += bytes([int(sequence[1:], 16)]) if sequence[0] == "x" else {
            "\\": b"\\", "t": b"\t", "n": b"\n", "r": b"\r"}[sequence]
        position = match.end()
    result += text[position:].encode()
    return bytes(result)


def absolute(path):
    """PATH made absolute against the current folder, every character of it kept."""
    return path if os.path.isabs(path) else os.path.join(os.getcwd(), path)


def say(text, stream=None):
    """One line on standard output (or STREAM): written whole, and lost without a word where
    the output has gone (a closed terminal), which must not stop the books."""
    stream = stream or sys.stdout
    try:
        stream.buffer.write(text.encode() + b"\n")
        stream.buffer.flush()
    except (OSError, ValueError):
        pass


def complain(text):
    say(text, sys.stderr)


def describe(error):
    """An OSError as a short text for a row or a line: its words and the file it names."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror + (f": {escape(error.filename)}" if error.filename is not None else "")
    return escape(str(error))


# --- Command lines.

def parse_options(argv, valued, flags, usage):
    """"--name value" for a valued name and "--name" for a flag, until the first argument that
    does not start with a dash (or "--"); -h or --help prints USAGE and exits with 0. Returns
    the options by name and the arguments after them."""
    options, position = {}, 0
    while position < len(argv):
        argument = argv[position]
        if argument == "--":
            position += 1
            break
        if argument in ("-h", "--help"):
            say(usage)
            sys.exit(0)
        if not argument.startswith("-"):
            break
        name = argument[2:] if argument.startswith("--") else None
        if name in valued:
            if position + 1 >= len(argv):
                raise UsageError(f"{escape(argument)} needs a value\n{usage}")
            options[name] = argv[position + 1]
            position += 2
        elif name in flags:
            options[name] = True
            position += 1
        else:
            raise UsageError(f"unknown option {escape(argument)}\n{usage}")
    return options, argv[position:]


_WHOLE_NUMBER = re.compile("[1-9][0-9]{0,8}")


def whole_number(option, text):
    """TEXT as a whole number from 1 up (at most 9 digits); anything else, an empty text too,
    is refused for OPTION."""
    if not _WHOLE_NUMBER.fullmatch(text):
        raise UsageError(f"{option} takes a whole number from 1 up, not '{escape(text)}'")
    return int(text)


def not_empty(option, text):
    """TEXT, which must not be empty: an empty path is no folder of the caller's choosing."""
    if not text:
        raise UsageError(f"{option} takes a path, not ''")
    return text


# --- Files.

def write_file(path, data):
    """DATA as the file PATH: written under a temporary name beside it, flushed to the disk and
    renamed, so that PATH is either whole or not there (or as it was)."""
    folder, name = os.path.split(path)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=folder)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(descriptor, view):]
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _copy_bytes(source, target):
    """Every byte of the open file SOURCE (from where it stands) into the open file TARGET."""
    while True:
        chunk = os.read(source, 1 << 20)
        if not chunk:
            return
        view = memoryview(chunk)
        while view:
            view = view[os.write(target, view):]


def _same_bytes(first, second):
    """Whether two open files hold the same bytes, read from their starts."""
    os.lseek(first, 0, os.SEEK_SET)
    os.lseek(second, 0, os.SEEK_SET)
    while True:
        chunk = os.read(first, 1 << 20)
        other = b""
        while len(other) < len(chunk):
            more = os.read(second, len(chunk) - len(other))
            if not more:
                return False
            other += more
        if chunk != other:
            return False
        if not chunk:
            return not os.read(second, 1)


def _copy_entry(source, target):
    """SOURCE copied as TARGET, which must not exist: a regular file flushed to the disk, a
    folder with all it holds, a link as a link, a named pipe or a device as one (never read)."""
    status = os.lstat(source)
    mode = status.st_mode
    if stat.S_ISLNK(mode):
        os.symlink(os.readlink(source), target)
    elif stat.S_ISDIR(mode):
        os.mkdir(target, stat.S_IMODE(mode) | 0o700)
        for name in os.listdir(source):
            _copy_entry(os.path.join(source, name), os.path.join(target, name))
    elif stat.S_ISREG(mode):
        reader = os.open(source, os.O_RDONLY | os.O_CLOEXEC)
        try:
            writer = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, stat.S_IMODE(mode))
            try:
                _copy_bytes(reader, writer)
                os.fsync(writer)
            finally:
                os.close(writer)
        finally:
            os.close(reader)
    elif stat.S_ISFIFO(mode):
        os.mkfifo(target, stat.S_IMODE(mode))
    else:
        os.mknod(target, mode, status.st_rdev)


def _remove(path):
    """PATH gone, whatever it is; quietly, where it cannot be."""
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    except OSError:
        pass


# --- The output folder: OUT/calculations.tsv (number, algorithm name, absolute request path,
# escaped), OUT/settings (JSON: the program, threads, time limit and whether the partial results
# of runs not ok are removed), OUT/runs/N (made by calculation N's step), OUT/summary.tsv.

class Calculation:
    def __init__(self, number, algorithm, request):
        self.number, self.algorithm, self.request = number, algorithm, request  # bytes names

    def shown(self):
        return f"{escape(self.algorithm)} {escape(self.request)}"


_BLANKS = b" \t"


def read_list(path):
    """The calculations of a list: one a line, an algorithm name, blanks, and the request's path,
    which is everything after those blanks to the end of the line (less a carriage return), blanks
    at its end too; relative to the list's own folder unless absolute. Lines of blanks alone and
    lines whose first non-blank is # are skipped."""
    shown = escape(path)
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        raise UsageError(f"cannot read the list of calculations {shown}") from None
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise UsageError(f"cannot read the list of calculations {shown}")
        with os.fdopen(descriptor, "rb", closefd=False) as stream:
            text = stream.read()
    except OSError:
        raise UsageError(f"cannot read the list of calculations {shown}") from None
    finally:
        os.close(descriptor)
    folder = os.fsencode(absolute(os.path.dirname(path)) if os.path.dirname(path) else os.getcwd())
    calculations = []
    lines = text.split(b"\n")
    if lines and not lines[-1]:
        lines.pop()
    for line_number, line in enumerate(lines, 1):
        if line.endswith(b"\r"):
            line = line[:-1]
        line = line.lstrip(_BLANKS)
        if not line.strip(_BLANKS) or line.startswith(b"#"):
            continue
        end = min((line.find(blank) for blank in (b" ", b"\t") if blank in line), default=len(line))
        algorithm, request = line[:end], line[end:].lstrip(_BLANKS)
        if not request:
            raise UsageError(f"{shown} line {line_number}: expected an algorithm name and a request path, "
                             f"found '{escape(line)}'")
        if not request.startswith(b"/"):
            request = folder.rstrip(b"/") + b"/" + request
        calculations.append(Calculation(len(calculations) + 1, algorithm, request))
    if not calculations:
        raise UsageError(f"{shown} holds no calculation")
    return calculations


class Settings:
    """What every run of an output folder shares."""

    def __init__(self, program, threads, timeout=None, remove_failed_results=False):
        self.program, self.threads, self.timeout = program, threads, timeout
        self.remove_failed_results = remove_failed_results

    def to_json(self):
        return json.dumps({"program": escape(self.program), "threads": self.threads, "timeout": self.timeout,
                           "remove_failed_results": self.remove_failed_results}, indent=1) + "\n"

    @staticmethod
    def read(out):
        """OUT/settings, read as data: nothing of OUT is ever run as code."""
        path = os.path.join(out, "settings")
        try:
            with open(path, "rb") as stream:
                fields = json.loads(stream.read().decode())
            program, threads, timeout = fields["program"], fields["threads"], fields["timeout"]
            remove = fields["remove_failed_results"]
            if not (isinstance(program, str) and program and _positive(threads)
                    and (timeout is None or _positive(timeout)) and isinstance(remove, bool)):
                raise ValueError("a value out of place")
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise UsageError(f"{escape(path)} is no settings file of the runner: {describe(error)}") from None
        return Settings(os.fsdecode(unescape(program)), threads, timeout, remove)


def _positive(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 1


def check_program(program):
    if not os.access(program, os.X_OK) or os.path.isdir(program):
        raise UsageError(f"no program at {escape(program)} (build it, or give --program PATH)")


def lay_out(out, calculations, settings):
    """OUT's calculations.tsv, settings and runs/, for a new or empty OUT."""
    try:
        if os.listdir(out):
            raise UsageError(f"the output folder {escape(out)} is not empty: give every set of runs a new one")
    except FileNotFoundError:
        pass
    except NotADirectoryError:
        raise UsageError(f"the output folder {escape(out)} is not a folder") from None
    table = "".join(f"{c.number}\t{escape(c.algorithm)}\t{escape(c.request)}\n" for c in calculations)
    try:
        os.makedirs(os.path.join(out, "runs"), exist_ok=True)
        write_file(os.path.join(out, "calculations.tsv"), table.encode())
        write_file(os.path.join(out, "settings"), settings.to_json().encode())
    except OSError as error:
        raise UsageError(f"cannot lay out the output folder {escape(out)}: {describe(error)}") from None


def read_calculations(out):
    """The calculations of a laid-out OUT, as OUT/calculations.tsv holds them."""
    path = os.path.join(out, "calculations.tsv")
    calculations = []
    try:
        with open(path, "rb") as stream:
            for line in stream.read().decode().split("\n")[:-1]:
                number, algorithm, request = line.split("\t")
                if number != str(len(calculations) + 1):
                    raise ValueError(f"line {len(calculations) + 1} is calculation {escape(number)}")
                calculations.append(Calculation(len(calculations) + 1, unescape(algorithm), unescape(request)))
    except (OSError, ValueError) as error:
        raise UsageError(f"{escape(path)} is no list of calculations of the runner: {describe(error)}") from None
    return calculations


# --- Rows: one a calculation, the eight columns of the table, names escaped.

class Row:
    def __init__(self, calculation_number, algorithm, request, code="-", seconds="-", result="-", spot_file="-",
                 status="not run"):
        self.fields = [str(calculation_number), algorithm, request, code, seconds, result, spot_file, status]

    @classmethod
    def of(cls, calculation, **columns):
        return cls(calculation.number, escape(calculation.algorithm), escape(calculation.request), **columns)

    @property
    def status(self):
        return self.fields[7]

    def mark_not_written(self):
        self.fields[7] += ", " + NOT_WRITTEN

    def line(self):
        return "\t".join(self.fields)

    @classmethod
    def parse(cls, line, number):
        """The row of calculation NUMBER in LINE, or None when it is none."""
        fields = line.split("\t")
        if len(fields) != len(COLUMNS) or fields[0] != str(number) or not all(fields):
            return None
        return cls(*fields[:7], status=fields[7])


def read_row(out, calculation):
    """Calculation's row as its step left it in OUT/runs/N/row, or a row that says "no row" where
    there is none that can be read."""
    try:
        with open(os.path.join(out, "runs", str(calculation.number), "row"), "rb") as stream:
            text = stream.read().decode()
        row = Row.parse(text[:-1], calculation.number) if text.endswith("\n") and text.count("\n") == 1 else None
    except (OSError, UnicodeDecodeError):
        row = None
    return row or Row.of(calculation, status="no row")


def _status_kind(status):
    """The kind under which the count line counts a status: its words before the first comma,
    without a number at their end ("killed by signal", "not moved", "not started")."""
    if status.endswith(", " + NOT_WRITTEN):
        return NOT_WRITTEN
    return re.sub(r" [0-9]+$", "", status.split(",")[0])


def report(out, rows):
    """Writes OUT/summary.tsv from ROWS, prints them as a table and the count of those not ok;
    returns 0 when every row is ok and the summary written, 1 otherwise. The table comes from
    ROWS, whatever the disk does."""
    lines = ["\t".join(COLUMNS)] + [row.line() for row in rows]
    summary = os.path.join(out, "summary.tsv")
    try:
        write_file(summary, "".join(line + "\n" for line in lines).encode())
        written, where = True, f"table in {escape(summary)}"
    except OSError as error:
        written, where = False, f"summary.tsv not written ({describe(error)})"
    cells = [line.split("\t") for line in lines]
    widths = [max(len(row[column]) for row in cells) for column in range(len(COLUMNS))]
    for row in cells:
        say("  ".join(cell.ljust(width) for cell, width in zip(row[:-1], widths)) + "  " + row[-1])
    kinds = {}
    for row in rows:
        if row.status != "ok":
            kind = _status_kind(row.status)
            kinds[kind] = kinds.get(kind, 0) + 1
    bad = sum(kinds.values())
    if bad == 0:
        say(f"all {len(rows)} calculations ended with 0 and their results; {where}")
    else:
        counted = ", ".join(f"{count} {kind}" for kind, count in kinds.items())
        say(f"{bad} of {len(rows)} calculations not ok ({counted}); {where}")
    return 0 if bad == 0 and written else 1


# --- The per-run step.

def wait_for(descriptors, seconds):
    """Until one of DESCRIPTORS can be read (or has ended) or SECONDS (None: no limit) have passed;
    poll, not select, so that no number of runs at once meets select's limit of descriptors."""
    poller = select.poll()
    for descriptor in descriptors:
        poller.register(descriptor, select.POLLIN)
    poller.poll(None if seconds is None else max(0, int(seconds * 1000 + 0.999)))


def _pidfd(pid):
    """A descriptor that becomes readable when the child PID ends, where the system has them."""
    try:
        return os.pidfd_open(pid)
    except (AttributeError, OSError):
        return None


class _Outcome:
    """What became of a run: the program's exit code (None: it never started), its seconds,
    whether a stop or the time limit was passed on to it, and why it was not started."""

    def __init__(self):
        self.code = None
        self.seconds = None
        self.passed = False
        self.timed_out = False
        self.not_started = None


def _follow(process, stop, timeout, outcome):
    """Waits for the program, passing a stop or the time limit on to it as SIGTERM and following
    that with SIGKILL after KILL_AFTER seconds. Only this function reaps the program, and it
    signals it only while poll() says it has not been reaped, so no signal can reach another
    process that took its number."""
    started = time.monotonic()
    limit_at = started + timeout if timeout else None
    kill_at = None
    pidfd = _pidfd(process.pid)
    try:
        while process.poll() is None:
            now = time.monotonic()
            if not outcome.passed and (stop.stopped or (limit_at is not None and now >= limit_at)):
                outcome.timed_out = not stop.stopped
                outcome.passed = True
                process.send_signal(signal.SIGTERM)
                kill_at = now + KILL_AFTER
                continue
            if kill_at is not None and now >= kill_at:
                process.send_signal(signal.SIGKILL)
                kill_at = None
                continue
            deadlines = [t for t in (None if outcome.passed else limit_at, kill_at) if t is not None]
            wait = max(0.0, min(deadlines) - now) if deadlines else None
            descriptors = [] if outcome.passed else [stop.fd]
            if pidfd is None:
                wait = 0.1 if wait is None else min(wait, 0.1)
            else:
                descriptors.append(pidfd)
            wait_for(descriptors, wait)
    finally:
        if pidfd is not None:
            os.close(pidfd)
    outcome.seconds = time.monotonic() - started
    code = process.returncode
    outcome.code = code if code >= 0 else 128 - code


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
        os.write(log, f"the request {shown} does not exist\n".encode())
        return None
    except OSError as error:
        os.write(log, f"the request {shown} cannot be opened ({describe(error)}): not copied\n".encode())
        return None
    if source is None:
        os.write(log, f"the request {shown} is not a regular file: not copied\n".encode())
        return None
    try:
        before = os.fstat(source)
        if not stat.S_ISREG(before.st_mode):
            os.write(log, f"the request {shown} is not a regular file: not copied\n".encode())
            return None
        os.set_blocking(source, True)
        target = os.path.join(work, "request.pb")
        copy = os.open(target, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            _copy_bytes(source, copy)
            size = os.fstat(copy).st_size
            if size != before.st_size or size != os.fstat(source).st_size or not _same_bytes(source, copy):
                return f"the copy of {shown} differs from it"
        finally:
            os.close(copy)
    except OSError as error:
        return describe(error)
    finally:
        os.close(source)
    return None


def _move_results(work, folder):
    """Everything the run left in WORK copied to FOLDER, and only then WORK removed. A copy that
    fails takes back what it had copied and leaves WORK as it was. Returns why, or None."""
    copied = []
    try:
        for name in sorted(os.listdir(work)):
            target = os.path.join(folder, name)
            if os.path.lexists(target):
                raise FileExistsError(f"{escape(target)} is in the way")
            copied.append(target)
            _copy_entry(os.path.join(work, name), target)
    except OSError as error:
        for target in copied:
            _remove(target)
        return describe(error) if error.strerror else str(error)
    try:
        shutil.rmtree(work)
    except OSError as error:
        complain(f"the work folder {escape(work)} could not be removed: {describe(error)}")
    return None


def _remove_partial_results(place):
    """The result, the spot-dose file and the program's temporary files of a run not ok."""
    try:
        names = os.listdir(place)
    except OSError:
        return
    for name in names:
        if name in ("result.pb", "result.pb.bin") or name.startswith(".result.pb."):
            _remove(os.path.join(place, name))


def _status(outcome, moved_to, result, spot_file):
    if moved_to is not None:
        return f"not moved, results in {escape(moved_to)}"
    if outcome.not_started is not None:
        return f"not started, {outcome.not_started}"
    code = outcome.code
    if code is None:
        return "not run"
    if code == 0:
        return "no result" if result == "no" else "no spot-dose file" if spot_file == "no" else "ok"
    if outcome.timed_out:
        return "timed out"
    if code == 10:
        return "stopped"
    if code > 128:
        # A stop signal that ended the program before it took it over (while it was still being
        # loaded), or the SIGKILL that follows a stop, is a stop; any other signal (a fault) is not.
        if code - 128 in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGTERM) \
                or outcome.passed:
            return "stopped"
        return f"killed by signal {code - 128}"
    return "failed"


def _run_in(work, calculation, settings, stop, outcome):
    """The program run in WORK, its output into output.log there, unless a stop comes first."""
    try:
        log = os.open(os.path.join(work, "output.log"),
                      os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND | os.O_CLOEXEC, 0o644)
    except OSError as error:
        outcome.not_started = f"output.log not opened: {describe(error)}"
        return
    try:
        if not stop.stopped:
            failure = _copy_request(os.fsdecode(calculation.request), work, log)
            if failure is not None:
                outcome.not_started = f"request not copied: {failure}"
        if outcome.not_started is None and not stop.stopped:
            environment = dict(os.environ, OMP_NUM_THREADS=str(settings.threads))
            try:
                process = subprocess.Popen(
                    [settings.program, os.fsdecode(calculation.algorithm), work, "request.pb", "result.pb"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=environment, start_new_session=True)
            except OSError as error:
                outcome.not_started = f"program not started: {describe(error)}"
            else:
                _follow(process, stop, settings.timeout, outcome)
    finally:
        os.close(log)
        try:
            os.unlink(os.path.join(work, "request.pb"))
        except OSError:
            pass


def run_calculation(out, calculation, settings, scratch, stop):
    """Runs one calculation of OUT as the calling service does: in a work folder of its own
    (OUT/runs/N, or a fresh folder in SCRATCH whose contents are moved there when the run has
    ended), with OMP_NUM_THREADS set, the request copied in as request.pb and the result written as
    result.pb (and result.pb.bin); the program's standard output and error go to output.log. Writes
    the row and returns it with whether it was written to OUT/runs/N/row."""
    number = calculation.number
    folder = os.path.join(out, "runs", str(number))
    work = folder
    outcome = _Outcome()
    try:
        os.mkdir(folder)
    except FileExistsError:
        pass
    except OSError as error:
        outcome.not_started = f"run folder not made: {describe(error)}"
    if scratch is not None and outcome.not_started is None:
        try:
            work = tempfile.mkdtemp(prefix=f"ppb-run-{number}.", dir=scratch)
        except OSError as error:
            outcome.not_started = f"work folder not made: {describe(error)}"
    if outcome.not_started is None:
        _run_in(work, calculation, settings, stop, outcome)

    moved_to = None
    if work != folder:
        failure = _move_results(work, folder)
        if failure is not None:
            moved_to = work
            message = f"the results could not be copied to OUT/runs/{number} ({failure}); they stay in {escape(work)}"
            complain(message)
            try:
                with open(os.path.join(work, "output.log"), "ab") as stream:
                    stream.write(message.encode() + b"\n")
            except OSError:
                pass
    place = work if moved_to is not None else folder
    if outcome.not_started is not None:
        # Said where the caller reads it: the work folder that could not take the line may be full.
        try:
            with open(os.path.join(place, "output.log"), "ab") as stream:
                stream.write(f"the program was not started: {outcome.not_started}\n".encode())
        except OSError:
            pass

    # Judged where the results are: a 0 is trusted only with its result files.
    def present(name):
        return "yes" if os.path.isfile(os.path.join(place, name)) else "no"

    spot_dose = calculation.algorithm in SPOT_DOSE_NAMES
    status = _status(outcome, moved_to, present("result.pb"), present("result.pb.bin") if spot_dose else "-")
    if settings.remove_failed_results and status != "ok" and moved_to is None:
        _remove_partial_results(place)
    if outcome.code is None:
        row = Row.of(calculation, status=status)
    else:
        row = Row.of(calculation, code=str(outcome.code), seconds=f"{outcome.seconds:.2f}",
                     result=present("result.pb"), spot_file=present("result.pb.bin") if spot_dose else "-",
                     status=status)
    data = (row.line() + "\n").encode()
    try:
        write_file(os.path.join(folder, "row"), data)
        return row, True, moved_to is None
    except OSError as error:
        complain(f"the row of calculation {number} could not be written to {escape(folder)} ({describe(error)}): "
                 f"{row.line()}")
    if moved_to is not None:
        # Not even the row reaches OUT: it stays with the results.
        try:
            write_file(os.path.join(work, "row"), data)
        except OSError:
            pass
    return row, False, False


def step_main(argv, stop):
    """The per-run step's command line: --run N [--scratch DIR] [--report] OUT. Exit code 0 once
    the row is in OUT/runs/N (whatever the run's own exit code), 2 when the results or the row
    could not be put there, or the command line or OUT cannot be used."""
    options, arguments = parse_options(argv, {"run", "scratch"}, {"report"}, STEP_USAGE)
    if len(arguments) != 1 or "run" not in options:
        raise UsageError(STEP_USAGE)
    number = whole_number("--run", options["run"])
    out = absolute(not_empty("OUT", arguments[0]))
    scratch = options.get("scratch")
    if scratch is not None:
        scratch = absolute(not_empty("--scratch", scratch))
    settings = Settings.read(out)
    calculations = read_calculations(out)
    if number > len(calculations):
        raise UsageError(f"{escape(os.path.join(out, 'calculations.tsv'))} has no calculation {number}")
    row, written, moved = run_calculation(out, calculations[number - 1], settings, scratch, stop)
    if options.get("report"):
        # For the runner that started this step: the row as it stands in memory, whatever the disk
        # did with it.
        say(json.dumps({"row": row.line(), "written": written}))
    return 0 if written and moved else 2


# --- The runner.

class _Step:
    """A per-run step that the runner started, and what it reports on its standard output."""

    def __init__(self, calculation, process):
        self.calculation = calculation
        self.process = process
        self.pidfd = _pidfd(process.pid)
        self.output = b""
        self.ended_output = False
        os.set_blocking(process.stdout.fileno(), False)

    def read(self):
        try:
            while not self.ended_output:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                self.output += chunk
                self.ended_output = not chunk
        except BlockingIOError:
            pass

    def close(self):
        self.read()
        self.process.stdout.close()
        if self.pidfd is not None:
            os.close(self.pidfd)

    def row(self, out):
        """The row the step reported; without a report (a step that a stop ended while it was still
        being loaded, or one that failed) the row it left in OUT, or one that says why not."""
        try:
            reported = json.loads(self.output.decode())
            row = Row.parse(reported["row"], self.calculation.number)
            if row is not None:
                if not reported["written"]:
                    row.mark_not_written()
                return row
        except (ValueError, KeyError, TypeError):
            pass
        code = self.process.returncode
        if code < 0 and -code in STOP_SIGNALS and not os.path.lexists(
                os.path.join(out, "runs", str(self.calculation.number))):
            # Ended by a stop before its handlers were in place, so before the program started.
            return Row.of(self.calculation, status="not run")
        return read_row(out, self.calculation)


def _ended(rows, calculation, row, count):
    rows[calculation.number] = row
    say(f"[{len(rows)}/{count}] run {calculation.number}: exit {row.fields[3]}, {row.status} ({calculation.shown()})")


def run_list(out, calculations, jobs, scratch, stop):
    """Runs the calculations of a laid-out OUT, JOBS at a time, each through a per-run step of its
    own in a session of its own, so that only this process tells it to stop. Prints a line as each
    ends; returns the rows in the order of the list."""
    package_folder = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    pending = list(reversed(calculations))
    running = []
    rows = {}
    announced = False
    while True:
        while not stop.stopped and len(running) < jobs and pending:
            calculation = pending.pop()
            command = [sys.executable, "-P", "-c", STEP_BOOT, package_folder, "--run", str(calculation.number),
                       "--report"] + (["--scratch", scratch] if scratch is not None else []) + ["--", out]
            try:
                process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           start_new_session=True)
            except OSError as error:
                status = f"not started, step not started: {describe(error)}"
                _ended(rows, calculation, Row.of(calculation, status=status), len(calculations))
                continue
            running.append(_Step(calculation, process))
        if stop.stopped and not announced:
            announced = True
            if running or pending:
                say(f"stop signal: the {len(running)} runs under way are stopped, "
                    f"the {len(pending)} not started will not run")
            for step in running:
                step.process.send_signal(signal.SIGTERM)
        if not running:
            break
        descriptors = [] if announced else [stop.fd]
        wait = None
        for step in running:
            if not step.ended_output:
                descriptors.append(step.process.stdout.fileno())
            if step.pidfd is None:
                wait = 0.1
            else:
                descriptors.append(step.pidfd)
        wait_for(descriptors, wait)
        for step in list(running):
            step.read()
            if step.process.poll() is None:
                continue
            running.remove(step)
            step.close()
            _ended(rows, step.calculation, step.row(out), len(calculations))
    return [rows.get(c.number) or Row.of(c, status="not run") for c in calculations]


def runner_main(argv, stop):
    options, arguments = parse_options(
        argv, {"jobs", "threads", "timeout", "program", "scratch", "summary"}, {"remove-failed-results"}, USAGE)
    if "summary" in options:
        out = absolute(not_empty("--summary", options["summary"]))
        if arguments or not os.path.isfile(os.path.join(out, "calculations.tsv")):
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
    say(f"{len(calculations)} calculations, {jobs} at a time, OMP_NUM_THREADS={threads} each"
        f"{f', a time limit of {timeout} s each' if timeout else ''}, results in {escape(os.path.join(out, 'runs'))}")
    rows = run_list(out, calculations, jobs, scratch, stop)
    return report(out, rows)


def main(argv, stop):
    """The per-run step when the first argument is --run, else the runner."""
    try:
        if argv[:1] == ["--run"]:
            return step_main(argv, stop)
        return runner_main(argv, stop)
    except UsageError as error:
        complain(str(error))
        return 2


if __name__ == "__main__":
    _CODE = main(sys.argv[1:], _STOP)
    # The books are done. The interpreter's shutdown puts the default handlers back, so a stop from
    # here on would end the process with the signal in place of its exit code: held off instead.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    sys.exit(_CODE)
