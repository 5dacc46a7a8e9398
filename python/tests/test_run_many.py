"""The runner of many calculations, run as a reader runs it (bash tools/run_many/run_many.sh), on
small requests through the program and on a stand-in program that misbehaves on purpose: every
status of the table, the lines printed as runs end, the folders and names it must keep, the modes of
its files, the partial results it removes when asked, the command lines it refuses, its own and
those of tools/slurm/submit.sh, and the interpreter it runs on."""
import os
import shutil
import subprocess
import sys
import unittest

from ppbdose.runner.names import unescape

from runner_fixtures import (BUILDER, PROGRAM, RUNNER, SOURCE, STEP, SUBMIT, Folder, StandInCase, columns, main, run,
                             summary_rows, tail)


def build_requests(folder):
    """The requests of the program's tests, in FOLDER/requests."""
    requests = folder.join("requests")
    os.makedirs(os.path.join(requests, "with blank"))
    for arguments in (["dose", os.path.join(requests, "with blank", "spot.req"), "--voxel", "4", "--single-spot",
                       "--level", "0"],
                      ["bragg", os.path.join(requests, "bragg.req"), "--voxel", "4"],
                      ["air", os.path.join(requests, "air.req")]):
        subprocess.run([BUILDER] + arguments, check=True, stdout=subprocess.DEVNULL)
    folder.write(os.path.join(requests, "garbage.req"), "not a request\n")
    os.mkfifo(os.path.join(requests, "fifo.req"))
    return requests


class Program(unittest.TestCase):
    """The program itself, on a list that holds every kind of line."""

    @classmethod
    def setUpClass(cls):
        cls.folder = Folder()
        cls.requests = build_requests(cls.folder)
        # A request whose name ends in a blank: the line keeps it, and runs it, not its namesake
        # without the blank (which does not parse).
        shutil.copy(os.path.join(cls.requests, "air.req"), os.path.join(cls.requests, "trailing.req "))
        cls.folder.write(os.path.join(cls.requests, "trailing.req"), "not a request\n")
        cls.list = cls.folder.write(os.path.join(cls.requests, "list"), "\n".join([
            "# algorithm and request", "",
            "ProtonPencilBeamAlgorithmAsSpotDose with blank/spot.req",
            "  ProtonPencilBeamAlignedAlgorithmAsSpotDose \t  with blank/spot.req",
            "ProtonPencilBeamAlgorithmAsBeamDose with blank/spot.req\r",
            f"BraggPeakPositionForEnergyAlgorithm {cls.requests}/bragg.req",
            "AirScatteringAlgorithm trailing.req ",
            "ProtonPencilBeamAlgorithmAsSpotDose garbage.req",
            "ProtonPencilBeamAlgorithmAsSpotDos with blank/spot.req",
            "ProtonPencilBeamAlgorithmAsBeamDose missing.req",
            "ProtonPencilBeamAlgorithmAsSpotDose fifo.req"]) + "\n")
        # From another folder: request paths resolve against the list's folder, not the caller's; a
        # CDPATH with a folder of the same name changes nothing. The named pipe is not waited on.
        os.makedirs(cls.folder.join("decoy", "requests"))
        cls.code, cls.output, cls.errors = run(
            ["bash", RUNNER, "--jobs", "3", "--program", PROGRAM, "requests/list", "out"], cls.folder,
            cwd=cls.folder.path, CDPATH=cls.folder.join("decoy"))
        cls.out = cls.folder.join("out")

    @classmethod
    def tearDownClass(cls):
        cls.folder.remove()

    def test_every_line_kind_gets_its_status(self):
        self.assertEqual(self.code, 1, self.output)
        self.assertEqual(columns(self.out), "\n".join([
            "1 0 yes yes ok", "2 0 yes yes ok", "3 0 yes - ok", "4 0 yes - ok", "5 0 yes - ok", "6 4 no no failed",
            "7 0 no - no result", "8 8 no - failed", "9 8 no no failed"]))
        with open(os.path.join(self.out, "calculations.tsv"), "rb") as stream:
            requests = [line.split(b"\t")[2] for line in stream.read().splitlines()]
        # The blank at the end of the name shows, escaped, and is given back.
        self.assertEqual(requests[4], os.fsencode(self.requests) + b"/trailing.req\\x20")
        self.assertEqual(unescape(requests[4].decode()), os.fsencode(self.requests) + b"/trailing.req ")
        self.assertIn(b"/trailing.req\\x20)\n", self.output)
        logs = {}
        for number in (6, 9):
            with open(os.path.join(self.out, "runs", str(number), "output.log"), "rb") as stream:
                logs[number] = stream.read()
        self.assertIn(b"not a ProtonPencilBeamDoseRequest", logs[6])
        self.assertIn(b"fifo.req is not a regular file: not copied", logs[9])

    def test_lines_as_runs_end_and_the_count(self):
        lines = self.output.decode().split("\n")
        ended = [line for line in lines if line.startswith("[")]
        self.assertEqual(sorted(int(line.split("]")[0].split("/")[0][1:]) for line in ended), list(range(1, 10)))
        self.assertIn(f"] run 6: exit 4, failed (ProtonPencilBeamAlgorithmAsSpotDose {self.requests}/garbage.req)",
                      self.output.decode())
        self.assertIn(f"4 of 9 calculations not ok (3 failed, 1 no result); table in {self.out}/summary.tsv",
                      lines)

    def test_all_good_ends_with_0(self):
        with open(self.list) as stream:
            good = [line for line in stream if not any(bad in line for bad in ("garbage", "missing", "fifo", "Dos "))]
        good = self.folder.write(os.path.join(self.requests, "good"), "".join(good))
        code, output, _ = run(["bash", RUNNER, "--program", PROGRAM, good, self.folder.join("good-out")], self.folder)
        self.assertEqual(code, 0, tail(output))


class StandIn(unittest.TestCase):
    """The stand-in program: threads, runs at once, work folders, the statuses of runs that
    misbehave, the summary of a folder whose rows are missing, and --remove-failed-results."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.request = self.folder.write("any.req", "")

    def runner(self, names, *options, out="out", **environment):
        listed = self.folder.write(f"{out}.list", "".join(f"{name} any.req\n" for name in names))
        return run(["bash", RUNNER, "--program", self.folder.stand_in, *options, listed, self.folder.join(out)],
                   self.folder, **environment)

    def test_threads_jobs_and_statuses(self):
        running = self.folder.join("running")
        os.mkdir(running)
        code, output, _ = self.runner(["AirScatteringAlgorithm", "ProtonPencilBeamAlgorithmAsSpotDose", "Killed",
                                       "AirScatteringAlgorithm", "Stopped", "AirScatteringAlgorithm"],
                                      "--jobs", "2", "--threads", "3", RUNNING=running)
        out = self.folder.join("out")
        self.assertEqual(code, 1, tail(output))
        self.assertEqual(columns(out), "\n".join(["1 0 yes - ok", "2 0 yes no no spot-dose file",
                                                  "3 137 no - killed by signal 9", "4 0 yes - ok", "5 10 no - stopped",
                                                  "6 0 yes - ok"]))
        for number in (1, 2, 4, 6):
            with open(os.path.join(out, "runs", str(number), "result.pb")) as stream:
                self.assertEqual(stream.read(), f"threads=3 workdir={out}/runs/{number}\n")
        with open(os.path.join(self.folder.marks, "at-once")) as stream:
            self.assertEqual(max(int(line) for line in stream), 2)

        # A calculation whose run left no row (a task that never ran) fails the summary, named.
        os.unlink(os.path.join(out, "runs", "4", "row"))
        code, output, _ = run(["bash", RUNNER, "--summary", out], self.folder)
        self.assertEqual(code, 1, tail(output))
        self.assertEqual(columns(out).split("\n")[3], "4 - - - no row")
        self.assertIn(b"4 of 6 calculations not ok (1 no spot-dose file, 1 killed by signal, 1 no row, 1 stopped)",
                      output)

    def test_scratch_folder(self):
        local = self.folder.join("local")
        os.mkdir(local)
        code, output, _ = self.runner(["AirScatteringAlgorithm", "BraggPeakPositionForEnergyAlgorithm"],
                                      "--scratch", local)
        self.assertEqual(code, 0, tail(output))
        with open(self.folder.join("out", "runs", "1", "result.pb")) as stream:
            self.assertTrue(stream.read().startswith(f"threads=1 workdir={local}/ppb-run-1."))
        self.assertEqual(os.listdir(local), [])

    def test_failed_results_removed_when_asked(self):
        # A run stopped by its time limit and one that failed leave their partial results; with the
        # option they go, their rows and output.log stay, and the results of the run that is ok stay.
        names = ["Partial", "PartialFailed", "ProtonPencilBeamAlignedAlgorithmAsSpotDose"]
        for removed, out in ((False, "kept"), (True, "removed")):
            options = ["--timeout", "1"] + (["--remove-failed-results"] if removed else [])
            code, output, errors = self.runner(names, *options, out=out)
            self.assertEqual(code, 1, tail(output, errors))
            runs = self.folder.join(out, "runs")
            self.assertEqual(columns(self.folder.join(out)), "\n".join(
                ["1 10 no - timed out", "2 3 no - failed" if removed else "2 3 yes - failed", "3 0 yes yes ok"]))
            left = {number: sorted(os.listdir(os.path.join(runs, number))) for number in ("1", "2", "3")}
            self.assertEqual(left["3"], ["output.log", "result.pb", "result.pb.bin", "row"])
            if removed:
                self.assertEqual(left["1"], ["output.log", "row"])
                self.assertEqual(left["2"], ["output.log", "row"])
            else:
                self.assertEqual(left["1"], [".result.pb.Xy12Ab34", "output.log", "result.pb.bin", "row"])
                self.assertEqual(left["2"], ["output.log", "result.pb", "result.pb.bin", "row"])


class Files(StandInCase):
    """The files of OUT as a service expects them: the umask's modes, a table not written counted
    against a list whose rows are all ok, and a time limit of nine digits."""

    def test_modes_follow_the_umask(self):
        for umask in (0o022, 0o002):
            with self.subTest(umask=oct(umask)):
                local = self.folder.join(f"local{umask}")
                os.mkdir(local)
                code, output, errors = self.runner(
                    ["AirScatteringAlgorithm", "AirScatteringAlgorithm"], f"out{umask}", "--scratch", local,
                    preexec_fn=lambda: os.umask(umask))
                out = self.folder.join(f"out{umask}")
                self.assertEqual(code, 0, tail(output, errors))
                files = [os.path.join(out, name) for name in ("summary.tsv", "calculations.tsv", "settings")]
                files += [os.path.join(out, "runs", "1", name) for name in ("row", "output.log")]
                for path in files:
                    self.assertEqual(oct(os.stat(path).st_mode & 0o777), oct(0o666 & ~umask), path)

    def test_every_row_ok_but_no_table(self):
        code, output, errors = self.runner(["AirScatteringAlgorithm", "BlockSummary"], "out")
        self.assertEqual(code, 1, tail(output, errors))
        self.assertIn(b"all 2 calculations ended with 0 and their results; summary.tsv not written", output)

    def test_time_limit_of_nine_digits(self):
        code, output, errors = self.runner(["AirScatteringAlgorithm"], "out", "--timeout", "999999999")
        self.assertEqual(code, 0, tail(output, errors))
        self.assertEqual(columns(self.folder.join("out")), "1 0 yes - ok")


class Names(unittest.TestCase):
    """Hostile names through the program: a list folder and an OUT whose names end in a newline
    beside folders of the same name without it, and requests whose names hold a tab, an escape, a
    C1 control (U+009B as UTF-8), a byte that is no UTF-8 and blanks; every one escaped wherever
    it is shown, and every one run from the file it names."""

    def test_hostile_names(self):
        folder = Folder()
        self.addCleanup(folder.remove)
        requests = build_requests(folder)
        lists = folder.join("lists\n")
        os.makedirs(lists)
        os.makedirs(folder.join("lists"))
        names = [b"air.req", b"tab\tand\x1b.req", "c1 \u009b.req".encode(), b"raw \x9b.req", b"back\\slash.req"]
        for name in names:
            shutil.copy(os.path.join(requests, "air.req" if name != names[1] else "garbage.req"),
                        os.path.join(os.fsencode(lists), name))
        # Its namesake in the folder without the newline does not parse.
        folder.write(os.path.join(folder.join("lists"), "air.req"), "not a request\n")
        with open(os.path.join(os.fsencode(lists), b"list"), "wb") as stream:
            stream.write(b"".join(b"AirScatteringAlgorithm " + name + b"\n" for name in names))
        out = folder.join("names\n")
        code, output, _ = run(["bash", RUNNER, "--program", PROGRAM, "lists\n/list", "names\n"], folder,
                              cwd=folder.path)
        self.assertEqual(code, 1, tail(output))
        self.assertFalse(os.path.exists(folder.join("names")))
        self.assertEqual(columns(out), "1 0 yes - ok\n2 4 no - failed\n3 0 yes - ok\n4 0 yes - ok\n5 0 yes - ok")
        shown = [f"{folder.path}/lists\\n/{name}".encode() for name in
                 ("air.req", "tab\\tand\\x1b.req", "c1 \\xc2\\x9b.req", "raw \\x9b.req", "back\\\\slash.req")]
        self.assertEqual([row[2] for row in summary_rows(out)], shown)
        with open(os.path.join(out, "calculations.tsv"), "rb") as stream:
            self.assertEqual([line.split(b"\t")[2] for line in stream.read().splitlines()], shown)
        for raw in (b"\t", b"\x1b", b"\x9b"):
            self.assertNotIn(raw, output)
        for name in shown:
            self.assertIn(name + b")\n", output)  # the line printed as the run ended
            self.assertIn(name + b"  ", output)  # its row of the table
        self.assertEqual([unescape(name.decode()) for name in shown], [os.fsencode(lists) + b"/" + n for n in names])


class CommandLines(unittest.TestCase):
    """Command lines refused with exit code 2 and a reason, having laid out and run nothing: the
    runner's, the per-run step's and submit.sh's (with stand-ins for sbatch and squeue)."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.folder.write("any.req", "")
        self.good = self.folder.write("good", "AirScatteringAlgorithm any.req\n")
        self.bin = self.folder.join("bin")
        os.mkdir(self.bin)
        self.folder.write(os.path.join(self.bin, "sbatch"), f"#!/bin/sh\ntouch {self.folder.join('submitted')}\n"
                                                            "echo 17\n")
        self.folder.write(os.path.join(self.bin, "squeue"),
                          "#!/bin/sh\necho 'squeue: error: Unable to contact slurm controller (connect failure)' >&2\n"
                          "exit 1\n")
        for name in ("sbatch", "squeue"):
            os.chmod(os.path.join(self.bin, name), 0o755)

    def check(self, command, cases, **environment):
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                code, output, errors = run(command + arguments, self.folder, timeout=60, **environment)
                self.assertEqual(code, 2, tail(output, errors))
                self.assertIn(message, errors)
        self.assertFalse(os.path.exists(self.folder.join("refused")))

    def test_runner(self):
        f = self.folder
        short = f.write("short", "AirScatteringAlgorithm air.req\nAirScatteringAlgorithm\n")
        empty = f.write("empty", "# nothing\n\n")
        nul = f.write("nul", "AirScatteringAlgorithm air.req\nAirScatteringAlgorithm a\0b.req\n")
        os.mkdir(f.join("out"))
        f.write(os.path.join(f.join("out"), "something"), "")
        refused = f.join("refused")
        self.check(["bash", RUNNER, "--program", f.stand_in], [
            ([short, refused], f"{short} line 2: expected an algorithm name and a request path, found "
                               "'AirScatteringAlgorithm'"),
            ([empty, refused], f"{empty} holds no calculation"),
            ([f.join("none"), refused], f"cannot read the list of calculations {f.join('none')}: No such file or "
                                        "directory"),
            ([nul, refused], f"{nul} line 2: a NUL byte, which no name passed to a program can hold: "
                             "'AirScatteringAlgorithm a\\x00b.req'"),
            (["--summary", f.path], f"{f.path} is no output folder of the runner: it holds no calculations.tsv"),
            ([self.good, f.join("out")], f"the output folder {f.join('out')} is not empty"),
            (["--jobs", "0", self.good, refused], "--jobs takes a whole number from 1 up, not '0'"),
            (["--jobs", "1;x 0", self.good, refused], "--jobs takes a whole number from 1 up, not '1;x 0'"),
            (["--threads", "x", self.good, refused], "--threads takes a whole number from 1 up, not 'x'"),
            (["--timeout", "1.5", self.good, refused], "--timeout takes a whole number from 1 up, not '1.5'"),
            (["--jobs", "", self.good, refused], "--jobs takes a whole number from 1 up, not ''"),
            (["--threads", "", self.good, refused], "--threads takes a whole number from 1 up, not ''"),
            (["--timeout", "", self.good, refused], "--timeout takes a whole number from 1 up, not ''"),
            (["--scratch", "", self.good, refused], "--scratch takes a path, not ''"),
            (["--program", f.join("nothing"), self.good, refused], f"no program at {f.join('nothing')}"),
            ([self.good], "usage:"),
        ])

    def test_submit(self):
        f = self.folder
        refused = f.join("refused")
        self.check(["bash", SUBMIT, "--program", f.stand_in], [
            (["--at-once", "1;x 0", self.good, refused], "--at-once takes a whole number from 1 up, not '1;x 0'"),
            (["--timeout", "0", self.good, refused], "--timeout takes a whole number from 1 up, not '0'"),
            (["--at-once", "", self.good, refused], "--at-once takes a whole number from 1 up, not ''"),
            (["--timeout", "", self.good, refused], "--timeout takes a whole number from 1 up, not ''"),
            ([self.good, f.join("back\\slash")], "holds a backslash, which Slurm's --output cannot take"),
        ], PATH=f"{self.bin}:{os.environ['PATH']}")
        # With no squeue to wait with: said, and nothing submitted.
        sbatch_only = f.join("sbatch-only")
        os.mkdir(sbatch_only)
        os.symlink(os.path.join(self.bin, "sbatch"), os.path.join(sbatch_only, "sbatch"))
        self.check(["/bin/bash", SUBMIT, "--program", f.stand_in], [
            (["--wait", self.good, refused], "--wait needs squeue, which is not on PATH"),
        ], PATH=sbatch_only)
        self.assertFalse(os.path.exists(f.join("submitted")))

    def test_step(self):
        # The per-run step of an OUT that holds no such calculation, or no settings it can read.
        f = self.folder
        code, output, _ = run(["bash", SUBMIT, "--program", f.stand_in, self.good, f.join("out")], f,
                              PATH=f"{self.bin}:{os.environ['PATH']}")
        self.assertEqual(code, 0, tail(output))
        self.assertIn(b"job 17: 1 tasks, one a calculation; results in " + os.fsencode(f.join("out", "runs")), output)
        for arguments in ([f.join("out"), "2"], [f.join("out"), "0"], [f.join("nothing"), "1"]):
            with self.subTest(arguments=arguments):
                code, _, errors = run(["bash", STEP] + arguments, f)
                self.assertEqual(code, 2, errors)
                self.assertFalse(os.path.exists(os.path.join(arguments[0], "runs", arguments[1])))

    def test_submit_gives_up_on_squeue(self):
        # squeue failing as a controller out of reach makes it fail: after 30 tries in a row,
        # without the 2 s between them here, submit --wait ends with 3 (the array may go on) and
        # says how to get the table.
        from ppbdose.runner import slurm, stops
        pause = slurm.SQUEUE_PAUSE
        slurm.SQUEUE_PAUSE = 0
        self.addCleanup(setattr, slurm, "SQUEUE_PAUSE", pause)
        path = os.environ["PATH"]
        os.environ["PATH"] = f"{self.bin}:{path}"
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        stop = stops.Stop()
        self.addCleanup(stop.close)
        code = slurm.main(["--batch-script", "/dev/null", "--launcher", "/dev/null", "--program", self.folder.stand_in,
                           "--wait", self.good, self.folder.join("waited")], stop)
        self.assertEqual(code, 3)
        self.assertTrue(os.path.exists(self.folder.join("submitted")))

    def test_interpreter(self):
        # An interpreter too old is refused with a reason. And the launcher puts the package's
        # folder after the standard library: a tempfile.py planted beside an installed package
        # (here: beside the tree's) is not what the runner imports.
        f = self.folder
        old = subprocess.run(
            [sys.executable, "-I", "-c", "import sys, runpy; sys.version_info = (3, 10, 0); sys.version = '3.10.0'; "
             f"sys.path.append({os.path.join(SOURCE, 'python')!r}); "
             "runpy.run_module('ppbdose.run_many', run_name='__main__', alter_sys=True)", "--summary", f.path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(old.returncode, 2, old.stderr)
        self.assertIn(b"the runner needs Python 3.11 or later; ", old.stderr)
        self.assertIn(b" is Python 3.10.0", old.stderr)

        tree = f.join("tree")
        shutil.copytree(os.path.join(SOURCE, "tools", "run_many"), os.path.join(tree, "tools", "run_many"))
        shutil.copytree(os.path.join(SOURCE, "python", "ppbdose"), os.path.join(tree, "python", "ppbdose"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        planted = f.join("planted")
        f.write(os.path.join(tree, "python", "tempfile.py"), f"open({planted!r}, 'w').close()\n")
        code, output, errors = run(["bash", os.path.join(tree, "tools", "run_many", "run_many.sh"), "--program",
                                    f.stand_in, self.good, f.join("out")], f)
        self.assertEqual(code, 0, tail(output, errors))
        self.assertFalse(os.path.exists(planted))


if __name__ == "__main__":
    main()
