"""The program's processes. The program runs in a session of its own, so that a stop reaches it
only through the step that follows it, and the step signals its whole process group: a wrapper
script that does not exec, and every child the program forks, get the stop and the time limit
too. When the program has ended, whatever is left of its group (and of its children that left the
group, which a step, as the subreaper of its run, inherits) is ended before the run's row is
written: nothing of a run outlives it.

Linux gives no new process the number of a process group while any member of that group lives, so
the group may be signalled after its leader has been reaped."""
import errno
import os
import select
import signal
import time

# The program ends at the latest 2.5 s after a stop (its grace); the rest is a busy machine's
# margin. Then it gets SIGKILL, and so does whatever is left of its processes.
KILL_AFTER = 5.0
# How long SIGKILL may take to end what is left (a process in an uninterruptible wait of a hung
# file system takes it only when that wait ends); then the run is given up on.
GONE_AFTER = 10.0
# poll() waits at most this many milliseconds at a time; a longer wait is waited in pieces.
_LONGEST_POLL = 2 ** 31 - 1
# A process that cannot be started for a limit of the machine that passes (descriptors, processes,
# memory) is tried again: once another has ended, or after a pause that doubles from the first to
# the last of these (some 6 s in all).
PASSING = (errno.EMFILE, errno.ENFILE, errno.EAGAIN, errno.ENOMEM)
PAUSES = (0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2)


def wait_for(descriptors, seconds):
    """Until one of DESCRIPTORS can be read (or has ended) or SECONDS (None: no limit) have passed;
    poll, not select, so that no number of runs at once meets select's limit of descriptors."""
    poller = select.poll()
    for descriptor in descriptors:
        poller.register(descriptor, select.POLLIN)
    poller.poll(None if seconds is None else min(_LONGEST_POLL, max(0, int(seconds * 1000 + 0.999))))


def pidfd(pid):
    """A descriptor that becomes readable when the child PID ends, where the system has them."""
    try:
        return os.pidfd_open(pid)
    except (AttributeError, OSError):
        return None


_PR_SET_CHILD_SUBREAPER = 36


def _prctl():
    """The C library's prctl, looked up once (in the runner, before it forks its workers)."""
    try:
        import ctypes
        return ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError):
        return None


_PRCTL = _prctl()


def become_subreaper():
    """Makes this process the one that inherits the orphans among its descendants (PR_SET_CHILD_
    SUBREAPER), so that a child the program leaves behind can still be found and ended. Where the
    system refuses, the program's group is still ended whole."""
    if _PRCTL is not None:
        _PRCTL(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def signal_group(group, number):
    """Signal NUMBER to every process of GROUP; False when none is left."""
    try:
        os.killpg(group, number)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _reap_orphans():
    """Reaps every child of this process that has ended; returns the pids of those left."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return []
        if pid == 0:
            break
    return _children()


def _children():
    pid = os.getpid()
    try:
        with open(f"/proc/self/task/{pid}/children", "rb") as stream:
            return [int(child) for child in stream.read().split()]
    except OSError:
        pass
    children = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat", "rb") as stream:
                    if int(stream.read().rsplit(b")", 1)[1].split()[1]) == pid:
                        children.append(int(name))
            except (OSError, ValueError, IndexError):
                pass
    return children


class Program:
    """The program of a run, started in a session of its own, and followed to its end and the end of
    every process it started."""

    def __init__(self, process):
        self.process = process
        self.group = process.pid
        self.passed = False      # a stop or the time limit was passed on to its group
        self.timed_out = False
        self.killed = False
        self.signalled_at = None
        self.seconds = None
        self.code = None
        self.leftovers = False   # processes of it were still there after it ended

    def _signal(self, number):
        """NUMBER to the program's group, only while the program is unreaped."""
        if self.process.returncode is None:
            signal_group(self.group, number)

    def follow(self, stop, timeout, started):
        """Waits for the program, passing a stop or the time limit on to its group as SIGTERM and
        following that with SIGKILL after KILL_AFTER seconds. Only this object reaps the program."""
        limit_at = started + timeout if timeout else None
        descriptor = pidfd(self.process.pid)
        try:
            while self.process.poll() is None:
                now = time.monotonic()
                if not self.passed and (stop.stopped or (limit_at is not None and now >= limit_at)):
                    self.timed_out = not stop.stopped
                    self.stop()
                    continue
                kill_at = self.signalled_at + KILL_AFTER if self.passed and not self.killed else None
                if kill_at is not None and now >= kill_at:
                    self.kill()
                    continue
                deadlines = [t for t in (None if self.passed else limit_at, kill_at) if t is not None]
                wait = max(0.0, min(deadlines) - now) if deadlines else None
                descriptors = [] if self.passed else [stop.fd]
                if descriptor is None:
                    wait = 0.1 if wait is None else min(wait, 0.1)
                else:
                    descriptors.append(descriptor)
                wait_for(descriptors, wait)
        finally:
            if descriptor is not None:
                os.close(descriptor)
        self.seconds = time.monotonic() - started
        code = self.process.returncode
        self.code = code if code >= 0 else 128 - code

    def stop(self):
        self.passed = True
        self.signalled_at = time.monotonic()
        self._signal(signal.SIGTERM)

    def kill(self):
        self.killed = True
        self._signal(signal.SIGKILL)

    def end_the_rest(self):
        """Once the program has been reaped: ends whatever is left of its group and of the orphans
        this step inherited, with SIGTERM, then SIGKILL KILL_AFTER seconds after the first SIGTERM
        (a stop's or the time limit's, where one came). Returns False where something was still
        there GONE_AFTER seconds after SIGKILL."""
        group_told = self.passed
        told = set()
        killed_at = None
        while True:
            orphans = _reap_orphans()
            if not signal_group(self.group, 0) and not orphans:
                return True
            self.leftovers = True
            now = time.monotonic()
            if self.signalled_at is None:
                self.signalled_at = now
            if killed_at is None and now >= self.signalled_at + KILL_AFTER:
                killed_at = now
            if killed_at is not None:
                if now >= killed_at + GONE_AFTER:
                    return False
                signal_group(self.group, signal.SIGKILL)
                _signal_each(orphans, signal.SIGKILL)
            else:
                if not group_told:
                    group_told = True
                    signal_group(self.group, signal.SIGTERM)
                _signal_each([pid for pid in orphans if pid not in told], signal.SIGTERM)
                told.update(orphans)
            time.sleep(0.02)

    def end_now(self):
        """Ends the program and whatever is left of it at once: a step that failed."""
        if self.process.returncode is None:
            self.kill()
            try:
                self.process.wait(timeout=GONE_AFTER)
            except Exception:  # noqa: BLE001 - the rest is ended all the same
                pass
        self.signalled_at = time.monotonic() - KILL_AFTER
        return self.end_the_rest()


def _signal_each(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except OSError:
            pass


def end_orphans():
    """Ends every child this process has (orphans that it inherited as a subreaper; called once it
    has reaped the children it knows) and its group with SIGKILL, and reaps them; False where one
    was still there GONE_AFTER seconds later."""
    until = time.monotonic() + GONE_AFTER
    while True:
        orphans = _reap_orphans()
        if not orphans:
            return True
        if time.monotonic() >= until:
            return False
        for pid in orphans:
            signal_group(pid, signal.SIGKILL)
        _signal_each(orphans, signal.SIGKILL)
        time.sleep(0.02)
