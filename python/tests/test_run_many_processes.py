"""What a run starts ends with the run, and the machine's limits fail no run: a wrapper that does
not exec and a program whose child ignores SIGTERM and writes into its folder later; a fault in a
step; a task run a second time (a batch system's requeue); more runs at once than descriptors;
and submit.sh stopped while it waits for its array."""
import os
import resource
import signal
import time
import unittest
from unittest import mock

from runner_fixtures import (RUNNER, STEP, SUBMIT, Folder, StandInCase, columns, columns_of_row, main, processes_left,
                             run, start, tail, wait_for_no_process, within)


def _tree(out):
    """Every file under OUT with its size and time of change."""
    found = {}
    for folder, _, names in os.walk(out):
        for name in names:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            found[path] = (status.st_size, status.st_mtime_ns)
    return found


class ProcessesOfARun(StandInCase):

    def test_nothing_of_a_run_outlives_it(self):
        # The time limit reaches the program under a wrapper that does not exec; the child that a
        # program leaves behind, which ignores SIGTERM, is ended before the row is written; nothing
        # writes into OUT once the runner has ended.
        code, output, errors = self.runner(["Wrapper", "Forker"], "out", "--timeout", "2")
        self.assertEqual(code, 1, tail(output, errors))
        out = self.folder.join("out")
        self.assertEqual(columns(out), "1 143 no - timed out\n2 0 yes - ok")
        self.assertEqual(processes_left(), [])
        with open(os.path.join(out, "runs", "2", "output.log")) as stream:
            self.assertIn("processes of the run were still there after the program ended", stream.read())
        before = _tree(out)
        time.sleep(4)
        self.assertEqual(_tree(out), before)

    def test_more_runs_at_once_than_descriptors(self):
        # 30 runs at once where 48 descriptors are allowed: the runner raises its soft limit to the
        # hard one, and where that is 48 too, waits for a run to end before it starts the next.
        for soft, hard in ((48, 48), (48, resource.getrlimit(resource.RLIMIT_NOFILE)[1])):
            with self.subTest(soft=soft, hard=hard):
                out = f"out{hard}"
                code, output, errors = self.runner(
                    ["AirScatteringAlgorithm"] * 40, out, "--jobs", "30",
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
                self.assertEqual(code, 0, tail(output, errors))
                self.assertEqual(columns(self.folder.join(out)), "\n".join(f"{n} 0 yes - ok" for n in range(1, 41)))

    def test_fault_in_a_step(self):
        # A fault planted in a step while its program runs: the program's group is ended and the
        # row says what happened.
        from ppbdose.runner import outfolder, processes, step, stops
        f = self.folder
        out = f.join("out")
        calculations = outfolder.read_list(f.write("list", "Sleeper any.req\n"))
        settings = outfolder.Settings(f.stand_in, 1)
        outfolder.lay_out(out, calculations, settings)

        def faulty(program, *arguments):
            within(30, lambda: os.path.exists(os.path.join(f.marks, "sleeper.1")))
            raise RuntimeError("a planted fault")

        stop = stops.Stop()
        self.addCleanup(stop.close)
        environment = f.environment()
        with mock.patch.dict(os.environ, environment), mock.patch.object(processes.Program, "follow", faulty):
            row, written, moved = step.run_calculation(out, calculations[0], settings, None, stop)
        self.assertTrue(written and moved)
        self.assertEqual(row.line().split("\t")[3:], ["-", "-", "-", "-", "step failed: a planted fault"])
        self.assertEqual(columns_of_row(out), "1 - - - step failed: a planted fault")
        self.assertEqual(processes_left(), [])

    def test_second_attempt_starts_clean(self):
        # The step of calculation 1 stopped midway, with a scratch folder, then run again to its end
        # (a requeued task): the second attempt's result is in OUT/runs/1, the first's files aside.
        f = self.folder
        bin_folder = f.join("bin")
        os.mkdir(bin_folder)
        f.write(os.path.join(bin_folder, "sbatch"), "#!/bin/sh\necho 17\n")
        os.chmod(os.path.join(bin_folder, "sbatch"), 0o755)
        listed = f.write("list", "Flaky any.req\n")
        out = f.join("out")
        code, output, errors = run(["bash", SUBMIT, "--program", f.stand_in, listed, out], f,
                                   PATH=f"{bin_folder}:{os.environ['PATH']}")
        self.assertEqual(code, 0, tail(output, errors))
        local = f.join("local")
        os.mkdir(local)
        first = start(["bash", STEP, "--scratch", local, out, "1"], f)
        if not within(60, lambda: os.path.exists(os.path.join(f.marks, "flaky.1"))):
            first.kill()
            self.fail("the first attempt did not get under way within 60 s")
        first.send_signal(signal.SIGTERM)
        first.communicate(timeout=60)
        self.assertEqual(first.returncode, 0)
        self.assertEqual(columns_of_row(out), "1 10 no - stopped")

        code, output, errors = run(["bash", STEP, "--scratch", local, out, "1"], f)
        self.assertEqual(code, 0, tail(output, errors))
        self.assertEqual(columns_of_row(out), "1 0 yes - ok")
        runs = os.path.join(out, "runs", "1")
        self.assertEqual(sorted(os.listdir(runs)), ["attempt-1", "output.log", "result.pb", "row"])
        self.assertEqual(sorted(os.listdir(os.path.join(runs, "attempt-1"))), ["output.log", "result.pb.bin", "row"])
        with open(os.path.join(runs, "output.log")) as stream:
            self.assertIn("attempt 2: the files of the earlier attempt are set aside in attempt-1", stream.read())
        self.assertEqual(os.listdir(local), [])
        code, output, _ = run(["bash", RUNNER, "--summary", out], f)
        self.assertEqual(code, 0, tail(output))
        wait_for_no_process(self)


class SubmitStopped(unittest.TestCase):
    """submit.sh --wait stopped as a terminal stops it (Ctrl-C): the table so far, a line that says
    the array goes on and how to cancel it, and its own exit code, 3."""

    def test_ctrl_c_while_waiting(self):
        f = Folder()
        self.addCleanup(f.remove)
        f.write("any.req", "")
        bin_folder = f.join("bin")
        os.mkdir(bin_folder)
        f.write(os.path.join(bin_folder, "sbatch"), "#!/bin/sh\necho 17\n")
        f.write(os.path.join(bin_folder, "squeue"), f"#!/bin/sh\ntouch {f.join('asked')}\necho 17\n")
        for name in ("sbatch", "squeue"):
            os.chmod(os.path.join(bin_folder, name), 0o755)
        listed = f.write("list", "AirScatteringAlgorithm any.req\nAirScatteringAlgorithm any.req\n")
        submit = start(["bash", SUBMIT, "--wait", "--program", f.stand_in, listed, f.join("out")], f,
                       PATH=f"{bin_folder}:{os.environ['PATH']}")
        if not within(60, lambda: os.path.exists(f.join("asked"))):
            submit.kill()
            self.fail("submit did not ask squeue within 60 s")
        submit.send_signal(signal.SIGINT)
        output, errors = submit.communicate(timeout=60)
        self.assertEqual(submit.returncode, 3, tail(output, errors))
        self.assertNotIn(b"Traceback", errors)
        self.assertIn(b"2 of 2 calculations not ok (2 no row)", output)
        self.assertIn(b"stop signal: no longer waiting for job 17, which goes on; `scancel 17` cancels it", output)


if __name__ == "__main__":
    main()
