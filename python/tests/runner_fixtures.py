"""What the runner's tests share: the commands as a reader types them (bash tools/run_many/run_many.sh,
run_one.sh, tools/slurm/submit.sh of PPB_SOURCE_DIR), a stand-in program that misbehaves on
purpose, file systems of a given size, and the processes that must be gone when a test ends.

Every process a test starts carries PPB_TEST_TAG in its environment, the runner's steps and the
programs in sessions of their own too, so that one left behind is found by that tag."""
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

SOURCE = os.environ["PPB_SOURCE_DIR"]
PROGRAM = os.environ["PPB_PROGRAM"]
BUILDER = os.environ["PPB_REQUEST_BUILDER"]
RUNNER = os.path.join(SOURCE, "tools", "run_many", "run_many.sh")
STEP = os.path.join(SOURCE, "tools", "run_many", "run_one.sh")
SUBMIT = os.path.join(SOURCE, "tools", "slurm", "submit.sh")
TAG = f"ppb-runner-test-{uuid.uuid4().hex}"
HEADER = b"run\talgorithm\trequest\texit\tseconds\tresult\tresult.bin\tstatus"

# The stand-in for the program: what it does depends on the algorithm name ($1); $2 is its work
# folder, $3 the request and $4 the result, as the program takes them. The names that say so leave
# marks in $MARKS. Its waits are short sleeps in a row, not one in the background: a SIGTERM meant
# for a background sleep between its fork and its exec is lost, and the sleep outlives the test.
STAND_IN = r"""#!/bin/sh
cd "$2" || exit 99
case $2 in
  */ppb-run-*) number=${2##*/ppb-run-}; number=${number%%.*} ;;
  *) number=${2##*/} ;;
esac
case $1 in
  # A run that outlasts every limit: it ends with 10 on SIGTERM, as the program does.
  Sleeper)
    trap 'exit 10' TERM
    echo $$ >"$MARKS/sleeper.$number"
    while :; do sleep 0.05; done ;;
  # One that ignores SIGTERM: only SIGKILL ends it.
  Stubborn)
    trap '' TERM
    exec sleep 60 ;;
  # The real program, waiting for a reader of its spot-dose file that never comes.
  WaitForReader)
    mkfifo "$2/$4.bin"
    echo $$ >"$MARKS/reader"
    exec "$PPB_PROGRAM" ProtonPencilBeamAlgorithmAsSpotDose "$2" "$3" "$4" ;;
  # Results larger than the file system of OUT takes.
  Big)
    head -c 512K /dev/zero >"$2/$4.bin"
    echo big >"$2/$4"
    exit 0 ;;
  # Results that meet a folder of the same name in OUT/runs/N.
  Blocked)
    mkdir "$PPB_TEST_OUT/runs/$number/$4"
    echo blocked >"$2/$4"
    exit 0 ;;
  # A result, then OUT filled to the last byte.
  Fill)
    echo result >"$2/$4"
    head -c 64M /dev/zero >"$PPB_TEST_OUT/ballast" 2>/dev/null
    exit 0 ;;
  # A result, then OUT made read-only: by a read-only mount over it (as root), or its modes.
  ReadOnly)
    echo result >"$2/$4"
    if [ "$(id -u)" = 0 ]; then
      mount --bind "$PPB_TEST_OUT" "$PPB_TEST_OUT" && mount -o remount,bind,ro "$PPB_TEST_OUT"
    else
      chmod -R a-w "$PPB_TEST_OUT"
    fi
    exit 0 ;;
  # A spot-dose run that leaves its partial results: the spot-dose file and a temporary file of the
  # result, stopped (its time limit) or failed.
  Partial)
    echo records >"$2/$4.bin"
    echo partial >"$2/.$4.Xy12Ab34"
    trap 'exit 10' TERM
    while :; do sleep 0.05; done ;;
  PartialFailed)
    echo records >"$2/$4.bin"
    echo result >"$2/$4"
    exit 3 ;;
  # A large result, for a move that takes a moment; marked when the program has ended with 0.
  Large)
    head -c 48M /dev/zero >"$2/$4"
    echo records >"$2/$4.bin"
    trap '' TERM
    echo 0 >"$MARKS/$number.end"
    exit 0 ;;
  # The request says the calculation's number, how many twentieths of a second to sleep and the
  # exit code. It marks its start, and its end once it has ended by itself (after which no stop
  # changes its exit code).
  Random)
    read -r n pause code <"$3"
    trap 'exit 10' TERM
    echo $$ >"$MARKS/$n.start"
    while [ "$pause" -gt 0 ]; do sleep 0.05; pause=$((pause - 1)); done
    trap '' TERM
    if [ "$code" = 0 ]; then
      echo result >"$2/$4"
      echo records >"$2/$4.bin"
    fi
    echo "$code" >"$MARKS/$n.end"
    exit "$code" ;;
  # Checks the request it was given: a copy cut short would not say so.
  Checked)
    echo $$ >"$MARKS/checked.$number"
    cmp -s "$3" "$PPB_TEST_REQUEST" || exit 3
    echo result >"$2/$4"
    exit 0 ;;
  Killed) kill -KILL $$ ;;
  # Stopped as a batch system stops a task: SIGTERM to the step that runs it as well.
  Stopped)
    trap 'exit 10' TERM
    kill -TERM $PPID
    while :; do sleep 0.05; done ;;
  # A wrapper that sets an environment and runs the real program without exec: the stand-in's
  # Sleeper, which marks its own number.
  Wrapper)
    OMP_WRAPPED=1 "$0" Sleeper "$2" "$3" "$4"
    exit $? ;;
  # A result and exit 0, leaving a child that ignores SIGTERM, holds standard output and writes
  # into the run's folder 3 s later.
  Forker)
    ( trap '' TERM; echo $$ >"$MARKS/forked.$number"; sleep 3; echo late >"$2/late" ) &
    echo result >"$2/$4"
    exit 0 ;;
  # Sleeps on the first attempt (until stopped), ends with its result on the next.
  Flaky)
    if [ ! -e "$MARKS/flaky.$number" ]; then
      trap 'exit 10' TERM
      echo $$ >"$MARKS/flaky.$number"
      echo partial >"$2/$4.bin"
      while :; do sleep 0.05; done
    fi
    echo result >"$2/$4"
    exit 0 ;;
  # A result, and a folder where the runner's summary.tsv is to go.
  BlockSummary)
    mkdir -p "$PPB_TEST_OUT/summary.tsv/in the way"
    echo result >"$2/$4"
    exit 0 ;;
esac
# While $RUNNING names a folder, counts the runs under way while this one is: each waits up to 5 s
# to see another.
if [ -n "${RUNNING:-}" ] && [ -d "$RUNNING" ]; then
  touch "$RUNNING/$$"
  i=0
  while [ "$i" -lt 50 ] && [ "$(ls "$RUNNING" | wc -l)" -lt 2 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  ls "$RUNNING" | wc -l >>"$MARKS/at-once"
  rm "$RUNNING/$$"
fi
echo "threads=$OMP_NUM_THREADS workdir=$2" >"$4"
# The spot-dose name exits 0 without its spot-dose file.
[ "$1" = ProtonPencilBeamAlgorithmAsSpotDose ] || echo records >"$4.bin"
"""


class Folder:
    """A temporary folder with the stand-in, its marks and the environment of the commands."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="ppb-runner-")
        self.marks = self.join("marks")
        os.mkdir(self.marks)
        self.stand_in = self.join("stand-in")
        with open(self.stand_in, "w") as stream:
            stream.write(STAND_IN)
        os.chmod(self.stand_in, 0o755)

    def join(self, *names):
        return os.path.join(self.path, *names)

    def environment(self, **extra):
        return dict(os.environ, PPB_TEST_TAG=TAG, MARKS=self.marks, PPB_PROGRAM=PROGRAM, **extra)

    def write(self, name, text):
        path = self.join(name) if isinstance(name, str) else name
        with open(path, "wb") as stream:
            stream.write(text if isinstance(text, bytes) else text.encode())
        return path

    def remove(self):
        # Whatever a failed test left running: only processes that carry this run's tag.
        for pid in processes_left():
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        for mount in mounts_under(self.path):
            subprocess.run(["umount", "-l", mount], check=False)
        subprocess.run(["chmod", "-R", "u+w", self.path], check=False)
        shutil.rmtree(self.path, ignore_errors=True)


class StandInCase(unittest.TestCase):
    """Tests of the runner on the stand-in program, each in a folder of its own that holds an empty
    request any.req."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.folder.write("any.req", "")

    def runner(self, names, out, *options, **keywords):
        """The runner on a list of the stand-in's NAMES, each with any.req, into the folder's OUT (also
        PPB_TEST_OUT): its exit code, output and errors."""
        listed = self.folder.write(f"{out}.list", "".join(f"{name} any.req\n" for name in names))
        out = self.folder.join(out)
        return run(["bash", RUNNER, "--program", self.folder.stand_in, *options, listed, out], self.folder,
                   PPB_TEST_OUT=out, **keywords)


def run(command, folder, cwd=None, timeout=180, preexec_fn=None, **extra):
    """A command run to its end: its exit code and standard output, and standard error as text.
    PREEXEC_FN, where given, sets up the command's process (a limit, a umask) before it starts."""
    completed = subprocess.run(command, cwd=cwd, env=folder.environment(**extra), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, preexec_fn=preexec_fn)
    return completed.returncode, completed.stdout, completed.stderr.decode(errors="replace")


def start(command, folder, stdout=subprocess.PIPE, preexec_fn=None, **extra):
    """A command started in a session of its own, as a service or a terminal starts one. Its
    output is not buffered here, so that a line read before communicate() holds back nothing."""
    return subprocess.Popen(command, env=folder.environment(**extra), stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=subprocess.PIPE, start_new_session=True, bufsize=0,
                            preexec_fn=preexec_fn)


def summary_rows(out):
    """The rows of OUT/summary.tsv, each as its eight cells (bytes), without the header."""
    with open(os.path.join(out, "summary.tsv"), "rb") as stream:
        lines = stream.read().split(b"\n")
    assert lines[0] == HEADER and lines[-1] == b"", lines[:1]
    return [line.split(b"\t") for line in lines[1:-1]]


def columns(out):
    """The columns of summary.tsv that do not depend on the machine: run, exit, result,
    result.bin, status, a line a row."""
    return "\n".join(" ".join(cell.decode() for cell in (row[0], row[3], row[5], row[6], row[7]))
                     for row in summary_rows(out))


def columns_of_row(out, number=1):
    """The same columns of the row that run NUMBER left in OUT/runs/N/row."""
    with open(os.path.join(out, "runs", str(number), "row"), "rb") as stream:
        cells = stream.read().decode().rstrip("\n").split("\t")
    return " ".join(cells[i] for i in (0, 3, 5, 6, 7))


_TABLE_ROW = re.compile(rb"^([0-9]+) +(\S+) +(\S+) +(\S+) +(\S+) +(yes|no|-) +(yes|no|-) +(.+)$")


def printed_rows(output):
    """The rows of the table a command printed (requests without blanks), as run, exit, result,
    result.bin, status."""
    rows = []
    for line in output.split(b"\n"):
        match = _TABLE_ROW.match(line)
        if match:
            cells = match.groups()
            rows.append(" ".join(cell.decode(errors="replace") for cell in (cells[0], cells[3], cells[5], cells[6],
                                                                             cells[7])))
    return "\n".join(rows)


def tail(*outputs):
    """The end of a command's output (bytes or text), for a failure's message."""
    text = "".join(o.decode(errors="replace") if isinstance(o, bytes) else o for o in outputs)
    return text if len(text) <= 4000 else "..." + text[-4000:]


def within(seconds, predicate, pause=0.01):
    """Whether PREDICATE holds within SECONDS."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if predicate():
            return True
        time.sleep(pause)
    return predicate()


def processes_left():
    """The processes (not yet reaped zombies aside) that carry this test run's tag."""
    left = []
    marker = f"PPB_TEST_TAG={TAG}".encode()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as stream:
                if marker not in stream.read().split(b"\0"):
                    continue
            with open(f"/proc/{name}/stat", "rb") as stream:
                state = stream.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if state != b"Z":
            left.append(int(name))
    return left


def wait_for_no_process(test, seconds=15):
    """Fails TEST where a process of this run is still there after SECONDS."""
    if not within(seconds, lambda: not processes_left(), pause=0.1):
        left = processes_left()
        described = []
        for pid in left:
            with contextlib.suppress(OSError):
                with open(f"/proc/{pid}/cmdline", "rb") as stream:
                    command = stream.read().replace(b"\0", b" ").decode(errors="replace")
                described.append(f"{pid}: {command}")
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        test.fail("processes outlived the runner: " + "; ".join(described))


def session_of(pid):
    with open(f"/proc/{pid}/stat", "rb") as stream:
        return int(stream.read().rsplit(b")", 1)[1].split()[3])


def session_members(session):
    """Every process of a session, as a signal to all of them finds them: read from /proc."""
    members = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            with contextlib.suppress(OSError, ValueError, IndexError):
                if session_of(int(name)) == session:
                    members.append(int(name))
    return members


def signal_session(session, number):
    for pid in session_members(session):
        with contextlib.suppress(OSError):
            os.kill(pid, number)


def holds(pid, number=signal.SIGTERM, how="SigCgt"):
    """Whether process PID has a handler of its own for signal NUMBER (or with how="SigBlk", holds
    it blocked, as the program does from its first instruction)."""
    try:
        with open(f"/proc/{pid}/status") as stream:
            caught = next(line.split()[1] for line in stream if line.startswith(how + ":"))
    except (OSError, StopIteration):
        return False
    return bool(int(caught, 16) >> (number - 1) & 1)


def mounts_under(path):
    """The mount points at or under PATH, deepest first."""
    found = []
    with open("/proc/self/mountinfo", "rb") as stream:
        for line in stream:
            point = line.split()[4].decode("unicode_escape").encode("latin-1").decode(errors="surrogateescape")
            if point == path or point.startswith(path.rstrip("/") + "/"):
                found.append(point)
    return sorted(found, key=len, reverse=True)


@contextlib.contextmanager
def tmpfs(path, size):
    """A file system of SIZE (such as "256k") mounted on PATH for the block, unmounted after it
    whatever happened (the tests that mount run in a mount namespace of their own: see
    in_private_mounts); where none can be mounted, the test is skipped, visibly."""
    os.makedirs(path, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "ppb-runner-test", path],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if mounted.returncode != 0:
        raise unittest.SkipTest(f"no file system of {size} can be mounted here: {mounted.stdout.decode().strip()}")
    try:
        yield path
    finally:
        for mount in mounts_under(path):
            subprocess.run(["umount", "-l", mount], check=False)


def main():
    """Runs the tests of the calling file as ctest wants them: exit code 0 when all passed, 77 (shown
    as skipped, with the reasons printed) when none failed but some were skipped, 1 otherwise."""
    program = unittest.main(exit=False)
    result = program.result
    if not result.wasSuccessful():
        raise SystemExit(1)
    if result.skipped:
        for test, reason in result.skipped:
            print(f"skipped: {test.id()}: {reason}")
        raise SystemExit(77)
    raise SystemExit(0)


PRIVATE = "PPB_PRIVATE_MOUNTS"


def in_private_mounts():
    """Runs the calling test file again in a mount namespace of its own, where it may mount file
    systems that vanish with it, whatever ends it: as the superuser directly, as another user in a
    user namespace of its own. Returns only in that namespace; where the machine gives none, the
    file is skipped with the reason (exit code 77)."""
    if os.environ.get(PRIVATE) == "1":
        return
    reasons = []
    for command in (["unshare", "--mount", "--propagation", "private"],
                    ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]):
        probe = subprocess.run(command + ["true"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if probe.returncode == 0:
            os.execvpe(command[0], command + [sys.executable] + [f"-W{option}" for option in sys.warnoptions] + sys.argv,
                       dict(os.environ, **{PRIVATE: "1"}))
        reasons.append(probe.stdout.decode(errors="replace").strip() or f"exit code {probe.returncode}")
    print("skipped: no mount namespace of its own for this test here: " + "; ".join(reasons))
    raise SystemExit(77)
