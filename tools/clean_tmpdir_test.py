#!/usr/bin/env python3
"""clean_tmpdir.sh, which runs the test suite in a temporary folder that it must leave empty: the
command's exit code kept, what it leaves named (and then a failure), and the folder removed however
the run ends, under a TMPDIR of a hostile name."""

import os
import resource
import signal
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clean_tmpdir.sh")
# Every character a careless script mistakes: blanks, quotes, a command substitution, a newline, a
# leading dash.
HOSTILE = "-base 'q\" $(touch pwned) \n\tend"


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def session_processes(session):
    """The ids of the processes of the session, but zombies."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            found.append(int(entry))
    return found


class CleanTmpdir(unittest.TestCase):
    def setUp(self):
        self.outer = tempfile.TemporaryDirectory()
        self.base = os.path.join(self.outer.name, HOSTILE)
        os.mkdir(self.base)

    def tearDown(self):
        self.outer.cleanup()

    def run_script(self, command, **options):
        environment = dict(os.environ, TMPDIR=options.pop("tmpdir", self.base))
        return subprocess.run(["bash", SCRIPT, *command], env=environment, cwd=self.outer.name,
                              capture_output=True, text=True, timeout=60, **options)

    def assert_base_empty(self):
        self.assertEqual(os.listdir(self.base), [])
        self.assertFalse(os.path.exists(os.path.join(self.outer.name, "pwned")))

    def test_a_command_that_leaves_nothing_keeps_its_exit_code_in_a_new_empty_folder(self):
        for code in (0, 3):
            with self.subTest(code=code):
                result = self.run_script(["sh", "-c", 'printf %s "$TMPDIR"; ls -A "$TMPDIR"; '
                                          'touch "$TMPDIR/x"; rm "$TMPDIR/x"; exit ' + str(code)])
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertEqual(os.path.dirname(result.stdout), self.base)
                self.assertTrue(os.path.basename(result.stdout).startswith("ppb-tests."))
                self.assert_base_empty()

    def test_what_is_left_is_named_and_fails_a_run_that_succeeded(self):
        leave = ('mkdir "$TMPDIR/ppb-test-1" "$TMPDIR/locked"; touch "$TMPDIR/ppb-test-1/logger.config" '
                 '"$TMPDIR/-a b\n  forged line"; chmod 0 "$TMPDIR/locked"; exit ')
        for code, expected in ((0, 1), (5, 5)):
            with self.subTest(code=code):
                result = self.run_script(["sh", "-c", leave + str(code)])
                self.assertEqual(result.returncode, expected, result.stderr)
                lines = result.stderr.splitlines()
                self.assertTrue(lines[0].startswith("clean_tmpdir.sh: the command left these in its temporary "
                                                    "folder "), result.stderr)
                self.assertEqual(sorted(lines[1:]), ["  $'-a b\\n  forged line'", "  locked", "  ppb-test-1",
                                                     "  ppb-test-1/logger.config"])
                self.assert_base_empty()

    def test_many_left_are_counted_beyond_the_first_fifty(self):
        result = self.run_script(["sh", "-c", 'for i in $(seq 60); do touch "$TMPDIR/$i"; done'])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.stderr.splitlines()), 52, result.stderr)
        self.assertEqual(result.stderr.splitlines()[-1], "  and 10 more")
        self.assert_base_empty()

    def test_a_command_that_removes_its_folder_fails(self):
        result = self.run_script(["sh", "-c", 'rm -r "$TMPDIR"'])
        self.assertEqual(result.returncode, 1)
        self.assertIn("the command removed its temporary folder", result.stderr)
        self.assert_base_empty()

    def test_no_folder_no_run(self):
        result = self.run_script(["touch", os.path.join(self.outer.name, "ran")],
                                 tmpdir=os.path.join(self.outer.name, "missing"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("no temporary folder could be made", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.outer.name, "ran")))

    def test_a_relative_tmpdir_is_made_absolute(self):
        result = self.run_script(["sh", "-c", 'printf %s "$TMPDIR"'], tmpdir=HOSTILE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.path.dirname(result.stdout), self.base)
        self.assert_base_empty()

    def test_a_caller_that_stopped_reading_still_gets_the_folder_removed(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = subprocess.run(["bash", SCRIPT, "sh", "-c", 'touch "$TMPDIR/left"'],
                                    env=dict(os.environ, TMPDIR=self.base), stdout=writer, stderr=writer,
                                    timeout=60)
        finally:
            os.close(writer)
        self.assertEqual(result.returncode, 1)
        self.assert_base_empty()

    def test_a_stop_signal_to_every_process_of_the_session_removes_the_folder(self):
        for number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                script = subprocess.Popen(
                    ["bash", SCRIPT, "sh", "-c", 'touch "$TMPDIR/left"; echo ready; exec sleep 60'],
                    env=dict(os.environ, TMPDIR=self.base), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True, start_new_session=True, preexec_fn=no_core_files)
                try:
                    self.assertEqual(script.stdout.readline(), "ready\n")
                    for pid in session_processes(script.pid):
                        os.kill(pid, number)
                    script.wait(timeout=10)
                finally:
                    if script.poll() is None:
                        os.killpg(script.pid, signal.SIGKILL)
                        script.wait()
                    script.stdout.close()
                    script.stderr.close()
                self.assertEqual(script.returncode, 128 + number)
                self.assertEqual(session_processes(script.pid), [])
                self.assert_base_empty()

    def test_a_stop_signal_to_the_script_alone_takes_effect_once_the_command_has_ended(self):
        ended = os.path.join(self.outer.name, "ended")
        script = subprocess.Popen(["bash", SCRIPT, "sh", "-c", 'echo ready; sleep 1; touch "$TMPDIR/left" "$1"',
                                   "sh", ended],
                                  env=dict(os.environ, TMPDIR=self.base), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(script.stdout.readline(), "ready\n")
            script.send_signal(signal.SIGTERM)
            script.wait(timeout=10)
        finally:
            if script.poll() is None:
                script.kill()
                script.wait()
            script.stdout.close()
            script.stderr.close()
        self.assertTrue(os.path.exists(ended))
        self.assertEqual(script.returncode, 143)
        self.assert_base_empty()


if __name__ == "__main__":
    unittest.main()
