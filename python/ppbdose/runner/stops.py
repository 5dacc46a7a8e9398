"""The stop signals: every signal with which a terminal, a service or a batch system ends a job.
A process of the runner blocks them at its first instruction, puts its handlers in place and only
then lets them through (hold), so that no stop can fall between two handlers, and a mask of them
blocked that it inherited is lifted."""
import os
import signal

STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                signal.SIGUSR2, signal.SIGXCPU)


def block():
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


def unblock():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


class Stop:
    """The stop signals that came, noted by the handler and kept readable on a pipe, so that a
    wait on the pipe (and on the processes followed) ends when one comes. The first is the stop;
    a second one (count 2) asks for an end at once."""

    def __init__(self):
        self.signal = None
        self.count = 0
        self.fd, self._write_fd = os.pipe()
        os.set_blocking(self.fd, False)
        os.set_blocking(self._write_fd, False)

    def __call__(self, signum, frame=None):
        if self.signal is None:
            self.signal = signum
        self.count += 1
        try:
            os.write(self._write_fd, b"s")
        except OSError:
            pass

    @property
    def stopped(self):
        return self.signal is not None

    def drain(self):
        """Empties the pipe, so that a wait on it waits for the next stop."""
        try:
            while os.read(self.fd, 64):
                pass
        except OSError:
            pass

    def reset(self):
        """Forgets the stops that came: a worker's, once the run they were meant for has ended."""
        self.signal = None
        self.count = 0
        self.drain()

    def descriptors(self):
        return (self.fd, self._write_fd)

    def close(self):
        for descriptor in self.descriptors():
            try:
                os.close(descriptor)
            except OSError:
                pass

    def hold(self, keep_ignored):
        """Takes over every stop signal, then lets them through. With KEEP_IGNORED, one that this
        process was started with ignored (nohup, a shell's background job) stays ignored, as it
        does for the program; a per-run step takes them all, since the runner stops it with SIGTERM
        whatever it inherited."""
        block()
        for number in STOP_SIGNALS:
            if not (keep_ignored and signal.getsignal(number) == signal.SIG_IGN):
                signal.signal(number, self)
        unblock()
