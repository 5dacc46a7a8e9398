"""The runner's own lines on standard output and error. A caller that stops reading (a service
whose log reader stalled) or closed them is no reason to wait or to stop: a line that cannot be
written within LINE_WAIT seconds is dropped, and once a line has been dropped the next ones are
written only where the reader has room for them at once, until it reads again. The first drop is
said on standard error, where that can be done. The books (rows, summary.tsv, the exit code) never
depend on these lines."""
import os
import select
import stat
import time

LINE_WAIT = 1.0


def standard_descriptors():
    """Standard input, output and error opened on /dev/null where the process was started with
    them closed (>&-), before anything else is opened: otherwise the next file opened would take
    their numbers, and a line meant for the caller would land in it."""
    for descriptor in (0, 1, 2):
        try:
            os.fstat(descriptor)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != descriptor:
                os.dup2(null, descriptor, inheritable=True)
                os.close(null)


class _Stream:
    """Lines to one standard descriptor. Writes go through a description of its own in
    non-blocking mode where the descriptor is a pipe or a terminal (so that the caller's own
    description is left as it is), or as non-blocking sends where it is a socket; a regular file
    is written as it is, since a write to one does not wait for a reader."""

    def __init__(self, descriptor):
        self.descriptor = descriptor
        self._opened = False
        self._write = None
        self._wait_on = descriptor
        self.stalled = False
        self.dropped = 0
        self._cut = False

    def _open(self):
        self._opened = True
        try:
            mode = os.fstat(self.descriptor).st_mode
        except OSError:
            return
        if stat.S_ISSOCK(mode):
            import socket
            try:
                connection = socket.socket(fileno=os.dup(self.descriptor))
            except OSError:
                return
            self._write = lambda data: connection.send(data, socket.MSG_DONTWAIT)
            return
        if stat.S_ISFIFO(mode) or stat.S_ISCHR(mode):
            try:
                own = os.open(f"/proc/self/fd/{self.descriptor}",
                              os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
            except OSError:
                own = None
            if own is not None:
                self._wait_on = own
                self._write = lambda data: os.write(own, data)
                return
        descriptor = self.descriptor
        self._write = lambda data: os.write(descriptor, data)

    def descriptors(self):
        """The descriptors this stream opened itself, which a worker keeps."""
        return () if self._wait_on == self.descriptor else (self._wait_on,)

    def write_line(self, text):
        """Writes TEXT and a newline; False when the line (or its end) was dropped."""
        if not self._opened:
            self._open()
        if self._write is None:
            return False
        data = memoryview((b"\n" if self._cut else b"") + text.encode(errors="surrogateescape") + b"\n")
        whole = len(data)
        deadline = time.monotonic() + (0 if self.stalled else LINE_WAIT)
        poller = None
        while data:
            try:
                data = data[self._write(data):]
                continue
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                break
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            if poller is None:
                poller = select.poll()
                poller.register(self._wait_on, select.POLLOUT)
            poller.poll(max(1, int(remaining * 1000)))
        self._cut = 0 < len(data) < whole
        self.stalled = bool(data)
        if data:
            self.dropped += 1
        return not data


OUTPUT = _Stream(1)
ERRORS = _Stream(2)
_told = False


def say(text):
    """One line on standard output, never waited for longer than LINE_WAIT."""
    global _told
    if not OUTPUT.write_line(text) and not _told:
        _told = True
        complain("standard output is not taking the runner's lines (its reader stalled or gone): lines are "
                 "dropped while it does not take them; the table is in OUT/summary.tsv")


def complain(text):
    """One line on standard error, never waited for longer than LINE_WAIT."""
    ERRORS.write_line(text)


def descriptors():
    """The descriptors the two streams opened, which a worker keeps."""
    return OUTPUT.descriptors() + ERRORS.descriptors()
