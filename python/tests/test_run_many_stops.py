"""Stops and time limits of the runner and of its per-run step, sent as a service, a terminal or a
batch system sends them: to the runner alone, to its process group and to every process of its
session, with each stop signal, while OUT is laid out, while runs are under way, while the table
is written, and at random moments. Every row is checked against what the runs left on the disk,
and no process may outlive the runner."""
import contextlib
import fcntl
import os
import random
import signal
import subprocess
import sys
import time
import unittest

from runner_fixtures import (BUILDER, RUNNER, STEP, SUBMIT, Folder, columns, columns_of_row, holds, main, printed_rows,
                             processes_left, run, session_members, signal_session, start, summary_rows, tail,
                             wait_for_no_process, within)

STOPS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
         signal.SIGXCPU]


def send(process, target, number):
    """Signal NUMBER to the runner PROCESS alone, its process group or every process of its session
    (the runner leads both: it was started in a session of its own)."""
    if target == "runner":
        os.kill(process.pid, number)
    elif target == "group":
        os.killpg(process.pid, number)
    else:
        signal_session(process.pid, number)


def finish(test, process, timeout=90):
    """The output and exit code of a started command, once it has ended."""
    try:
        output, errors = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # Or processes it left behind still hold its output open: they go too, or this would wait.
        for pid in [process.pid] + processes_left():
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        output, errors = process.communicate(timeout=30)
        test.fail(f"the command's output did not end within {timeout} s of the stop: {tail(output, errors)}")
    return process.returncode, output, errors.decode(errors="replace")


class StopTheRunner(unittest.TestCase):
    """Two runs under way, two waiting for their turn: every stop signal ends the runs under way
    ("stopped"), starts no other ("not run"), prints a line for each run that ended and the table,
    and leaves no process."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def stop(self, names, number, target, ready, *options, preexec_fn=None):
        f = self.folder
        listed = f.write(f"list.{len(os.listdir(f.path))}", "".join(f"{name}\n" for name in names))
        out = f.join(f"out.{len(os.listdir(f.path))}")
        runner = start(["bash", RUNNER, "--jobs", "2", "--program", f.stand_in, *options, listed, out], f,
                       preexec_fn=preexec_fn)
        if not within(60, ready):
            runner.kill()
            self.fail("the runs did not get under way within 60 s")
        send(runner, target, number)
        code, output, errors = finish(self, runner)
        wait_for_no_process(self)
        return out, code, output, errors

    def test_every_stop_signal(self):
        f = self.folder
        f.write("any.req", "")
        names = ["Sleeper any.req"] * 2 + ["AirScatteringAlgorithm any.req"] * 2
        cases = [(signal.SIGTERM, "runner"), (signal.SIGTERM, "group")] + [(number, "session") for number in STOPS]
        for number, target in cases:
            with self.subTest(signal=signal.Signals(number).name, to=target):
                for mark in os.listdir(f.marks):
                    os.unlink(os.path.join(f.marks, mark))

                def ready():
                    return all(os.path.exists(os.path.join(f.marks, f"sleeper.{n}")) for n in (1, 2))

                out, code, output, errors = self.stop(names, number, target, ready)
                self.assertEqual(code, 1, tail(output, errors))
                self.assertEqual(columns(out), "1 10 no - stopped\n2 10 no - stopped\n3 - - - not run\n4 - - - not run")
                self.assertEqual(printed_rows(output), columns(out))
                self.assertIn(b"stop signal: the 2 runs under way are stopped, the 2 not started will not run\n",
                              output)
                ended = sorted(line.split(b" ", 3) for line in output.split(b"\n") if line.startswith(b"["))
                self.assertEqual([line[0] for line in ended], [b"[1/4]", b"[2/4]"], tail(output))
                self.assertEqual(sorted(line[2] for line in ended), [b"1:", b"2:"], tail(output))
                self.assertEqual({line[3] for line in ended}, {b"exit 10, stopped (Sleeper " + os.fsencode(f.path) +
                                                               b"/any.req)"})
                self.assertIn(b"4 of 4 calculations not ok (2 stopped, 2 not run)", output)

    def test_real_program_stopped_and_timed_out(self):
        # The program waiting for a reader of its spot-dose file, stopped; then the time limit, on
        # the program (10) and on a stand-in that ignores SIGTERM (SIGKILL 5 s later), while a
        # quick run is not touched.
        f = self.folder
        request = os.path.join(f.path, "spot.req")
        subprocess.run([BUILDER, "dose", request, "--voxel", "4", "--single-spot", "--level", "0"], check=True,
                       stdout=subprocess.DEVNULL)
        f.write("any.req", "")

        def waiting():
            try:
                with open(os.path.join(f.marks, "reader")) as stream:
                    return holds(int(stream.read()), how="SigBlk")
            except (OSError, ValueError):
                return False

        for target in ("runner", "group"):
            with self.subTest(to=target):
                for mark in os.listdir(f.marks):
                    os.unlink(os.path.join(f.marks, mark))
                out, code, output, _ = self.stop(["WaitForReader spot.req", "AirScatteringAlgorithm any.req",
                                                  "AirScatteringAlgorithm any.req"], signal.SIGTERM, target, waiting,
                                                 "--jobs", "1")
                self.assertEqual(code, 1, tail(output))
                self.assertEqual(columns(out), "1 10 no - stopped\n2 - - - not run\n3 - - - not run")
                with open(os.path.join(out, "runs", "1", "output.log"), "rb") as stream:
                    self.assertIn(b"Calculation stopped by signal SIGTERM", stream.read())

        listed = f.write("slow", "WaitForReader spot.req\nStubborn any.req\nAirScatteringAlgorithm any.req\n")
        code, output, _ = run(["bash", RUNNER, "--jobs", "3", "--timeout", "3", "--program", f.stand_in, listed,
                               f.join("timeout")], f)
        self.assertEqual(code, 1, tail(output))
        self.assertEqual(columns(f.join("timeout")), "1 10 no - timed out\n2 137 no - timed out\n3 0 yes - ok")
        self.assertIn(f"] run 1: exit 10, timed out (WaitForReader {request})\n".encode(), output)
        wait_for_no_process(self)

    def test_stop_while_out_is_laid_out(self):
        # As soon as the runner holds the stop signals (or OUT appears): the table of 300
        # calculations is still printed, and nothing goes on laying out OUT after the runner ends.
        f = self.folder
        f.write("any.req", "")
        listed = f.write("many", "AirScatteringAlgorithm any.req\n" * 300)
        out = f.join("out")
        runner = start(["bash", RUNNER, "--jobs", "2", "--program", f.stand_in, listed, out], f)
        self.assertTrue(within(60, lambda: holds(runner.pid) or os.path.exists(os.path.join(out, "runs")), pause=0.0005),
                        "the runner held no stop signal within 60 s")
        signal_session(runner.pid, signal.SIGTERM)
        code, output, errors = finish(self, runner)
        self.assertEqual(code, 1, tail(output, errors))
        rows = printed_rows(output).split("\n")
        self.assertEqual(len(rows), 300, tail(output))
        for row in rows:
            self.assertIn(row.split(" ", 4)[4], ("not run", "stopped", "ok"), row)
        self.assertTrue(output.endswith(b"calculations not ok (" + output.rsplit(b"(", 1)[1]), output[-200:])
        wait_for_no_process(self)
        folders = len(os.listdir(os.path.join(out, "runs")))
        time.sleep(1)
        self.assertEqual(len(os.listdir(os.path.join(out, "runs"))), folders)

    def test_stop_while_the_table_is_written(self):
        # SIGTERM to every process of the runner's session, again and again, from the moment the
        # last run has ended: the failed run must still be counted.
        f = self.folder
        f.write("any.req", "")
        listed = f.write("list", "AirScatteringAlgorithm any.req\n" * 5 + "PartialFailed any.req\n" +
                         "AirScatteringAlgorithm any.req\n" * 5)
        for trial in range(3):
            with self.subTest(trial=trial):
                runner = start(["bash", RUNNER, "--jobs", "4", "--program", f.stand_in, listed, f.join(f"out{trial}")],
                               f)
                output = b""
                while not output.endswith(b"\n") or b"[11/11]" not in output.rsplit(b"\n", 2)[-2]:
                    line = runner.stdout.readline()
                    if not line:
                        break
                    output += line
                for _ in range(50):
                    signal_session(runner.pid, signal.SIGTERM)
                    time.sleep(0.001)
                code, rest, errors = finish(self, runner)
                output += rest
                sys.stdout.write(output.decode(errors="replace"))
                self.assertEqual(code, 1, tail(output, errors))
                self.assertEqual(printed_rows(output), "\n".join(
                    f"{n} 0 yes - ok" if n != 6 else "6 3 yes - failed" for n in range(1, 12)))
                self.assertIn(b"1 of 11 calculations not ok (1 failed); table in", output)
                wait_for_no_process(self)


    def test_inherited_blocked_mask(self):
        # Started with the stop signals blocked, as a careless service may start it: the runner
        # lifts that, and a SIGTERM stops it as ever.
        f = self.folder
        f.write("any.req", "")

        def ready():
            return all(os.path.exists(os.path.join(f.marks, f"sleeper.{n}")) for n in (1, 2))

        out, code, output, errors = self.stop(
            ["Sleeper any.req"] * 2, signal.SIGTERM, "runner", ready,
            preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, STOPS))
        self.assertEqual(code, 1, tail(output, errors))
        self.assertEqual(columns(out), "1 10 no - stopped\n2 10 no - stopped")

    def test_second_stop_ends_the_runs_at_once(self):
        # Two runs that ignore SIGTERM: the first stop would wait 5 s for their SIGKILL, a second
        # one ends them, and their steps, at once.
        f = self.folder
        f.write("any.req", "")
        listed = f.write("list", "Stubborn any.req\nStubborn any.req\nAirScatteringAlgorithm any.req\n")
        runner = start(["bash", RUNNER, "--jobs", "2", "--program", f.stand_in, listed, f.join("out")], f)

        def stubborn():
            return sum(1 for pid in processes_left() if _command(pid).startswith("sleep 60")) == 2

        self.assertTrue(within(60, stubborn), "the runs did not get under way within 60 s")
        runner.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        runner.send_signal(signal.SIGINT)
        self.assertTrue(within(3, lambda: not processes_left() or processes_left() == [runner.pid]),
                        "runs still there 3 s after the second stop")
        code, output, errors = finish(self, runner, timeout=10)
        self.assertEqual(code, 1, tail(output, errors))
        self.assertEqual(columns(f.join("out")), "1 - - - killed by a second stop\n2 - - - killed by a second stop\n"
                                                 "3 - - - not run")
        self.assertIn(b"second stop signal: the 2 runs under way are ended at once (SIGKILL)", output)
        wait_for_no_process(self)


def _command(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as stream:
            return stream.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


class Outputs(unittest.TestCase):
    """What the runner's caller does with its output is no reason to hold the runs or the books:
    a pipe full and never read, a standard output closed."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.folder.write("any.req", "")

    def test_stop_with_a_pipe_nobody_reads(self):
        f = self.folder
        listed = f.write("list", "Sleeper any.req\nSleeper any.req\n")
        reading, writing = os.pipe()
        self.addCleanup(os.close, reading)
        fcntl.fcntl(writing, fcntl.F_SETPIPE_SZ, 4096)
        os.set_blocking(writing, False)
        with contextlib.suppress(BlockingIOError):
            while True:
                os.write(writing, b"x" * 512)
        os.set_blocking(writing, True)
        try:
            runner = start(["bash", RUNNER, "--jobs", "2", "--program", f.stand_in, listed, f.join("out")], f,
                           stdout=writing)
        finally:
            os.close(writing)

        def ready():
            return all(os.path.exists(os.path.join(f.marks, f"sleeper.{n}")) for n in (1, 2))

        if not within(60, ready):
            runner.kill()
            self.fail("the runs did not get under way within 60 s behind a full pipe")
        stopped = time.monotonic()
        runner.send_signal(signal.SIGTERM)
        # The program's grace is 2.5 s, the step's SIGKILL comes 5 s after the stop.
        gone = within(8, lambda: not any(_command(pid).startswith("/bin/sh") for pid in processes_left()))
        self.assertTrue(gone, f"programs still there {time.monotonic() - stopped:.1f} s after the stop")
        try:
            _, errors = runner.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            runner.kill()
            runner.communicate()
            self.fail("the runner did not end behind a pipe that nobody reads")
        errors = errors.decode(errors="replace")
        self.assertEqual(runner.returncode, 1, errors)
        self.assertEqual(columns(f.join("out")), "1 10 no - stopped\n2 10 no - stopped")
        self.assertEqual(errors.count("standard output is not taking the runner's lines"), 1, errors)
        wait_for_no_process(self)

    def test_closed_standard_output(self):
        f = self.folder
        listed = f.write("list", "AirScatteringAlgorithm any.req\nPartialFailed any.req\nAirScatteringAlgorithm any.req\n")
        for names, expected in ((listed, 1), (f.write("good", "AirScatteringAlgorithm any.req\n" * 3), 0)):
            with self.subTest(list=os.path.basename(names)):
                out = f.join(f"out-{os.path.basename(names)}")
                runner = start(["bash", RUNNER, "--program", f.stand_in, names, out], f, stdout=subprocess.DEVNULL,
                               preexec_fn=lambda: os.close(1))
                code, _, errors = finish(self, runner)
                self.assertEqual(code, expected, errors)
                self.assertEqual(len(summary_rows(out)), 3)
                for number in (1, 2, 3):
                    self.assertTrue(os.path.exists(os.path.join(out, "runs", str(number), "row")))


class StopTheStep(unittest.TestCase):
    """The per-run step alone, as a task of the job array runs it: every stop signal, and a
    batch system's cancel that signals the step and the program at once, leaves the row; a run
    that ended with 0 before the stop is moved whole and ok."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        f = self.folder
        f.write("any.req", "")
        self.bin = f.join("bin")
        os.mkdir(self.bin)
        f.write(os.path.join(self.bin, "sbatch"), "#!/bin/sh\necho 17\n")
        os.chmod(os.path.join(self.bin, "sbatch"), 0o755)

    def lay_out(self, name, out):
        listed = self.folder.write(f"{out}.list", f"{name} any.req\n")
        code, output, errors = run(["bash", SUBMIT, "--program", self.folder.stand_in, listed,
                                    self.folder.join(out)], self.folder, PATH=f"{self.bin}:{os.environ['PATH']}")
        self.assertEqual(code, 0, tail(output, errors))
        return self.folder.join(out)

    def test_every_stop_signal(self):
        f = self.folder
        cases = [(number, "step") for number in STOPS] + [(signal.SIGTERM, "step and program")]
        for index, (number, target) in enumerate(cases):
            with self.subTest(signal=signal.Signals(number).name, to=target):
                out = self.lay_out("Sleeper", f"out{index}")
                mark = os.path.join(f.marks, "sleeper.1")
                step = start(["bash", STEP, out, "1"], f)
                # The mark is whole once it ends its line: it may be seen while the shell writes it.
                if not within(60, lambda: _read_raw(mark).endswith("\n")):
                    step.kill()
                    step.communicate()
                    self.fail("the run did not get under way within 60 s")
                program = int(_read(mark))
                os.unlink(mark)
                os.kill(step.pid, number)
                if target != "step":
                    os.kill(program, number)
                code, output, errors = finish(self, step)
                self.assertEqual(code, 0, tail(output, errors))
                self.assertEqual(columns_of_row(out, 1), "1 10 no - stopped")
                wait_for_no_process(self)

    def test_ended_run_moved_whole_under_stops(self):
        f = self.folder
        local = f.join("local")
        os.mkdir(local)
        out = self.lay_out("Large", "out")
        step = start(["bash", STEP, "--scratch", local, out, "1"], f)
        end = os.path.join(f.marks, "1.end")
        within(60, lambda: os.path.exists(end), pause=0.0005)
        # From the program's end until the step has ended: TERM to every process of the step's
        # session, every 2 ms.
        while step.poll() is None:
            for pid in session_members(step.pid):
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
            time.sleep(0.002)
        code, output, errors = finish(self, step)
        self.assertEqual(code, 0, tail(output, errors))
        self.assertEqual(columns_of_row(out, 1), "1 0 yes - ok")
        self.assertEqual(os.path.getsize(os.path.join(out, "runs", "1", "result.pb")), 48 << 20)
        self.assertEqual(os.listdir(local), [])
        wait_for_no_process(self)


class RandomStops(unittest.TestCase):
    """Stop signals (every one of them) at random moments, to the runner, its group or every
    process of its session, while a stand-in program sleeps a random short time and ends with 0 or
    3; a second stop ends the runs under way at once. PPB_STOP_SEED repeats a run of the test;
    PPB_STOP_TRIALS sets how many lists."""

    SIGNALS = STOPS

    def test_rows_match_the_disk(self):
        seed = int(os.environ.get("PPB_STOP_SEED") or random.SystemRandom().randrange(1 << 32))
        trials = int(os.environ.get("PPB_STOP_TRIALS") or 24)
        print(f"random stops: seed {seed} (PPB_STOP_SEED={seed} repeats it), {trials} lists", flush=True)
        chance = random.Random(seed)
        folder = Folder()
        self.addCleanup(folder.remove)
        for trial in range(trials):
            with self.subTest(seed=seed, trial=trial):
                self.trial(folder, trial, chance)

    def trial(self, folder, trial, chance):
        count = chance.randint(4, 10)
        codes = {n: chance.choice([0, 0, 0, 3]) for n in range(1, count + 1)}
        lines = []
        for n in range(1, count + 1):
            pause = chance.choice([0, 1, 2, 4, 8, 16])  # twentieths of a second
            request = folder.write(f"{trial}.{n}.req", f"{n} {pause} {codes[n]}\n")
            lines.append(f"Random {request}\n")
        listed = folder.write(f"{trial}.list", "".join(lines))
        marks = folder.join(f"marks{trial}")
        os.mkdir(marks)
        options = ["--jobs", str(chance.randint(1, 4))]
        if chance.random() < 0.5:
            local = folder.join(f"local{trial}")
            os.mkdir(local)
            options += ["--scratch", local]
        out = folder.join(f"out{trial}")
        stops = sorted((chance.uniform(0, 1.5), chance.choice(self.SIGNALS),
                        chance.choice(["runner", "group", "session"])) for _ in range(chance.randint(1, 3)))
        runner = subprocess.Popen(["bash", RUNNER, "--program", folder.stand_in, *options, listed, out],
                                  env=dict(folder.environment(), MARKS=marks), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.assertTrue(within(30, lambda: holds(runner.pid)), "the runner did not hold the stop signals within 30 s")
        began = time.monotonic()
        for moment, number, target in stops:
            time.sleep(max(0.0, began + moment - time.monotonic()))
            try:
                send(runner, target, number)  # the runner is not reaped before communicate()
            except ProcessLookupError:
                pass
        code, output, errors = finish(self, runner)
        described = f"{options} stops {[(round(m, 3), signal.Signals(s).name, t) for m, s, t in stops]}:\n" \
                    f"{output.decode(errors='replace')}{errors}"
        wait_for_no_process(self)

        self.assertIn(code, (0, 1), described)
        rows = printed_rows(output).split("\n")
        self.assertEqual([row.split()[0] for row in rows], [str(n) for n in range(1, count + 1)], described)
        self.assertEqual("\n".join(rows), columns(out), described)
        disk = {row[0].decode(): row for row in summary_rows(out)}
        for n in range(1, count + 1):
            number, exit_code, result, _, status = rows[n - 1].split(" ", 4)
            ended = _read(os.path.join(marks, f"{n}.end"))
            started = os.path.exists(os.path.join(marks, f"{n}.start"))
            folder_n = os.path.join(out, "runs", str(n))
            about = f"run {n} ({rows[n - 1]}), ended {ended!r}, started {started}; {described}"
            stopped = {("stopped", "10"), ("stopped", "143"), ("not run", "-")}
            if len(stops) > 1:
                # A second stop ends the runs under way with SIGKILL, and their steps with them.
                stopped |= {("stopped", "137"), ("killed by a second stop", "-")}
            if status == "ok":
                self.assertEqual(ended, "0", about)
                self.assertTrue(os.path.isfile(os.path.join(folder_n, "result.pb")), about)
            elif ended is not None and status != "killed by a second stop":
                self.assertEqual((status, exit_code), ("failed", ended), about)
            else:
                self.assertIn((status, exit_code), stopped, about)
                if status == "not run":
                    self.assertFalse(started, about)
            if ended == "0" and status != "ok":
                # A run that ended with 0 before the stop is ok, unless a second stop ended its step.
                self.assertEqual(status, "killed by a second stop", about)
            if status != "not run":
                with open(os.path.join(folder_n, "row"), "rb") as stream:
                    self.assertEqual(stream.read().rstrip(b"\n").split(b"\t"), disk[str(n)], about)
        self.assertEqual(code == 0, all(row.endswith(" ok") for row in rows), described)


def _read_raw(path):
    try:
        with open(path) as stream:
            return stream.read()
    except OSError:
        return ""


def _read(path):
    try:
        with open(path) as stream:
            return stream.read().strip()
    except OSError:
        return None


if __name__ == "__main__":
    main()
