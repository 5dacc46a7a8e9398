"""The runner on full and read-only disks: results stay whole where they are and the row says
where, the table is printed from what the runner knows whatever the disk does, and the exit code is
never 0 when the books could not be written. The file systems are mounted in a mount namespace of
the test's own, which vanishes with it."""
import os
import unittest

from runner_fixtures import (RUNNER, Folder, columns, in_private_mounts, main, printed_rows, run, summary_rows, tail,
                             tmpfs)


class Disks(unittest.TestCase):
    """Full and read-only disks: results stay whole where they are and the row says where, the
    table is printed from what the runner knows whatever the disk does, and the exit code is never
    0 when the books could not be written."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.folder.write("any.req", "")
        self.local = self.folder.join("local")
        os.mkdir(self.local)

    def runner(self, names, out, *options):
        listed = self.folder.write("list", "".join(f"{name} any.req\n" for name in names))
        return run(["bash", RUNNER, "--jobs", "1", "--program", self.folder.stand_in, *options, listed, out],
                   self.folder, PPB_TEST_OUT=out)

    def check_not_moved(self, out, number, whole_size=None):
        status = next(row[7] for row in summary_rows(out) if row[0] == str(number).encode()).decode()
        prefix = f"not moved, results in {self.local}/ppb-run-{number}."
        self.assertTrue(status.startswith(prefix), status)
        work = status[len("not moved, results in "):]
        self.assertTrue(os.path.isfile(os.path.join(work, "result.pb")) and
                        os.path.isfile(os.path.join(work, "output.log")), os.listdir(work))
        if whole_size is not None:
            self.assertEqual(os.path.getsize(os.path.join(work, "result.pb.bin")), whole_size)

    def test_results_in_the_way(self):
        out = self.folder.join("out")
        code, output, _ = self.runner(["Blocked", "AirScatteringAlgorithm"], out, "--scratch", self.local)
        self.assertEqual(code, 1, tail(output))
        self.check_not_moved(out, 1)
        self.assertTrue(os.path.isdir(os.path.join(out, "runs", "1", "result.pb")))
        self.assertEqual(columns(out).split("\n")[1], "2 0 yes - ok")
        self.assertEqual(len(os.listdir(self.local)), 1)

    def test_results_larger_than_out(self):
        out = self.folder.join("out")
        with tmpfs(out, "256k"):
            code, output, _ = self.runner(["Big", "AirScatteringAlgorithm"], out, "--scratch", self.local)
            self.assertEqual(code, 1, tail(output))
            self.check_not_moved(out, 1, whole_size=512 * 1024)
            self.assertEqual(os.listdir(os.path.join(out, "runs", "1")), ["row"])
            self.assertEqual(columns(out).split("\n")[1], "2 0 yes - ok")
            self.assertEqual(len(os.listdir(self.local)), 1)

    def test_out_full_at_the_end(self):
        # The last run fills OUT: its row and summary.tsv cannot be written. The table still shows
        # every run, the failed one too, marks the row not written, and the exit code is not 0.
        out = self.folder.join("out")
        with tmpfs(out, "1m"):
            code, output, errors = self.runner(["AirScatteringAlgorithm", "PartialFailed", "Fill"], out)
        self.assertEqual(code, 1, tail(output, errors))
        self.assertEqual(printed_rows(output), "\n".join(["1 0 yes - ok", "2 3 yes - failed",
                                                          "3 0 yes - ok, row not written"]))
        self.assertIn(b"2 of 3 calculations not ok (1 failed, 1 row not written); summary.tsv not written "
                      b"(No space left on device", output)

    def test_out_read_only_at_the_end(self):
        # A read-only mount over OUT, on a file system of its own: modes do not stop the superuser.
        out = self.folder.join("out")
        os.mkdir(out)
        with tmpfs(out, "1m"):
            code, output, errors = self.runner(["PartialFailed", "ReadOnly"], out)
        self.assertEqual(code, 1, tail(output, errors))
        self.assertEqual(printed_rows(output), "\n".join(["1 3 yes - failed", "2 0 yes - ok, row not written"]))
        self.assertIn(b"2 of 2 calculations not ok (1 failed, 1 row not written); summary.tsv not written", output)

    def test_scratch_full(self):
        # A request larger than the scratch folder: its copy is cut short, and the program must not
        # get it. The row says so and gives no exit code, and output.log reaches OUT.
        scratch = self.folder.join("small")
        request = self.folder.write("large.req", os.urandom(200 * 1024))
        listed = self.folder.write("list", "Checked large.req\nChecked large.req\n")
        out = self.folder.join("out")
        with tmpfs(scratch, "64k"):
            code, output, errors = run(["bash", RUNNER, "--jobs", "1", "--scratch", scratch, "--program",
                                        self.folder.stand_in, listed, out], self.folder, PPB_TEST_REQUEST=request)
            self.assertEqual(os.listdir(scratch), [])
        self.assertEqual(code, 1, tail(output, errors))
        self.assertEqual([name for name in os.listdir(self.folder.marks) if name.startswith("checked")], [])
        for row in summary_rows(out):
            self.assertEqual(row[3:7], [b"-", b"-", b"-", b"-"], row)
            self.assertTrue(row[7].startswith(b"not started, request not copied: No space left on device"), row)
            with open(os.path.join(out, "runs", row[0].decode(), "output.log"), "rb") as stream:
                self.assertIn(b"No space left on device", stream.read())
        self.assertIn(b"2 of 2 calculations not ok (2 not started)", output)


if __name__ == "__main__":
    in_private_mounts()
    main()
