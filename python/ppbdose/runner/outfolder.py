"""The list of calculations, and the output folder laid out for it: OUT/calculations.tsv (number,
algorithm name, absolute request path, escaped), OUT/settings (JSON: the program, threads, time
limit and whether the partial results of runs not ok are removed), OUT/runs/N (made by
calculation N's step; an earlier attempt's files set aside in OUT/runs/N/attempt-K), and
OUT/summary.tsv."""
import json
import os
import re
import stat

from .files import sync_folder, write_file
from .names import absolute, describe, escape, unescape
from .options import UsageError


class Calculation:
    def __init__(self, number, algorithm, request):
        self.number, self.algorithm, self.request = number, algorithm, request  # bytes names

    def shown(self):
        return f"{escape(self.algorithm)} {escape(self.request)}"


_BLANKS = b" \t"


def _read_whole(path):
    """The bytes of the regular file PATH, opened without waiting (a named pipe would wait for a
    writer for ever); the system's reason where it cannot be read."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise OSError(0, "not a regular file")
        with os.fdopen(descriptor, "rb", closefd=False) as stream:
            return stream.read()
    finally:
        os.close(descriptor)


def read_list(path):
    """The calculations of a list: one a line, an algorithm name, blanks, and the request's path,
    which is everything after those blanks to the end of the line (less a carriage return), blanks
    at its end too; relative to the list's own folder unless absolute. Lines of blanks alone and
    lines whose first non-blank is # are skipped. A line that no program could be given (a NUL
    byte) is refused."""
    shown = escape(path)
    try:
        text = _read_whole(path)
    except OSError as error:
        raise UsageError(f"cannot read the list of calculations {shown}: {error.strerror}") from None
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
        if b"\0" in line:
            raise UsageError(f"{shown} line {line_number}: a NUL byte, which no name passed to a program can hold: "
                             f"'{escape(line)}'")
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
    if not os.path.lexists(path):
        raise UsageError(f"{escape(out)} is no output folder of the runner: it holds no calculations.tsv")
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


_ATTEMPT = re.compile("attempt-([1-9][0-9]*)")


def set_aside(folder):
    """An earlier attempt's files in the run folder FOLDER (a batch system's task run again, after a
    preemption or a node's failure) moved into FOLDER/attempt-K, K the first number not taken, so
    that this attempt starts as the first did. Returns K, or None where FOLDER held nothing."""
    names = os.listdir(folder)
    earlier = [name for name in names if not _ATTEMPT.fullmatch(name)]
    if not earlier:
        return None
    taken = {int(match.group(1)) for match in map(_ATTEMPT.fullmatch, names) if match}
    number = max(taken, default=0) + 1
    aside = os.path.join(folder, f"attempt-{number}")
    os.mkdir(aside)
    for name in earlier:
        os.rename(os.path.join(folder, name), os.path.join(aside, name))
    sync_folder(folder)
    return number
