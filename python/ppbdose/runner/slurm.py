"""A list of calculations as a Slurm job array, one task a calculation: lays out OUT as the runner
does, submits the batch script (tools/slurm/run_array.sbatch, which tools/slurm/submit.sh gives)
as an array over it and, with --wait, waits for the array's end and prints the table of how each
calculation ended, from the rows its tasks left.

Exit codes: 0 (with --wait: every calculation ok), 1 (with --wait: one not ok), 2 (nothing was
submitted: a command line or list that cannot be used, sbatch refused), 3 (submitted, but the wait
ended before the array did: squeue missing or failing, or a stop signal; the array goes on)."""
import os
import shlex
import shutil
import subprocess

from .console import complain, say
from .files import write_file
from .names import absolute, describe, escape
from .options import UsageError, not_empty, parse_options, whole_number
from .outfolder import Settings, check_program, lay_out, read_list
from .processes import wait_for
from .table import read_row, report

USAGE = ("usage: bash tools/slurm/submit.sh [--wait] [--threads T] [--at-once M] [--timeout SECONDS] "
         "[--program PATH] [--remove-failed-results] LIST OUT [SBATCH_OPTION...]")
# A controller out of reach for a moment is asked again, but not for ever.
SQUEUE_TRIES = 30
SQUEUE_PAUSE = 2.0
WAIT_ENDED = 3


def shell_word(path):
    """PATH as one word of a shell command line that a reader can copy, without a control
    character or a byte that is not UTF-8 of it raw: $'...' with the escapes where it has any."""
    shown = escape(path)
    if shown == path:
        return shlex.quote(path)
    return "$'" + shown.replace("'", "\\'") + "'"


def _wait_for(job, squeue, stop, summary_command):
    """Until the controller no longer lists the job (or has forgotten it: long ended): True; False
    when squeue failed SQUEUE_TRIES times in a row, could not be run, or a stop came."""
    failures = 0
    while not stop.stopped:
        try:
            listing = subprocess.run([squeue, "-h", "-j", job, "-o", "%i"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        except OSError as error:
            complain(f"squeue could not be run ({describe(error)}): the array's end cannot be seen from here.")
            complain(f"The array may still run; when it has ended: {summary_command}")
            return False
        text = listing.stdout.decode(errors="replace")
        if listing.returncode == 0:
            failures = 0
            if not text.strip():
                return True
        elif "Invalid job id" in text:
            return True
        else:
            failures += 1
            if failures >= SQUEUE_TRIES:
                last = text.rstrip("\n").split("\n")[-1]
                complain(f"squeue failed {SQUEUE_TRIES} times in a row, for a minute at least (last: {escape(last)}): "
                         "the controller is out of reach.")
                complain(f"The array may still run; when it has ended: {summary_command}")
                return False
        wait_for([stop.fd], SQUEUE_PAUSE)
    return False


def submit(argv, stop):
    options, arguments = parse_options(
        argv, {"threads", "at-once", "timeout", "program", "batch-script", "launcher"},
        {"wait", "remove-failed-results"}, USAGE)
    if len(arguments) < 2 or "batch-script" not in options or "launcher" not in options:
        raise UsageError(USAGE)
    list_path, out, sbatch_options = arguments[0], absolute(not_empty("OUT", arguments[1])), arguments[2:]
    threads = whole_number("--threads", options.get("threads", "1"))
    at_once = whole_number("--at-once", options["at-once"]) if "at-once" in options else None
    timeout = whole_number("--timeout", options["timeout"]) if "timeout" in options else None
    # Slurm reads --output as a pattern: "%%" stands for a "%" of the name, and a name with a
    # backslash is not read as a pattern at all, so that "%a" would no longer give each task its file.
    if "\\" in out:
        raise UsageError(f"the output folder {escape(out)} holds a backslash, which Slurm's --output cannot take: "
                         "choose another name")
    sbatch = shutil.which("sbatch")
    if sbatch is None:
        raise UsageError("no sbatch on this machine: Slurm's client commands are missing")
    squeue = shutil.which("squeue")
    if options.get("wait") and squeue is None:
        raise UsageError("--wait needs squeue, which is not on PATH: Slurm's client commands are missing")
    program = absolute(not_empty("--program", options.get("program", "")))
    calculations = read_list(list_path)
    check_program(program)
    settings = Settings(program, threads, timeout, bool(options.get("remove-failed-results")))
    lay_out(out, calculations, settings)
    try:
        os.mkdir(os.path.join(out, "slurm"))
    except OSError as error:
        raise UsageError(f"cannot lay out the output folder {escape(out)}: {describe(error)}") from None
    array = f"1-{len(calculations)}" + (f"%{at_once}" if at_once else "")
    command = [sbatch, "--parsable", f"--array={array}", f"--cpus-per-task={threads}",
               "--output=" + out.replace("%", "%%") + "/slurm/task-%a.out", *sbatch_options,
               options["batch-script"], out, absolute(options["launcher"])]
    submitted = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    # --parsable prints the job number, and the cluster's name after a ';' where there are several.
    job = submitted.stdout.decode(errors="replace").strip().split(";")[0]
    if submitted.returncode != 0 or not job.isdigit():
        complain(f"sbatch submitted nothing (exit code {submitted.returncode})")
        return 2
    try:
        write_file(os.path.join(out, "slurm", "job"), f"{job}\n".encode())
    except OSError as error:
        complain(f"job {job}: its number could not be written to OUT/slurm/job ({describe(error)})")
    say(f"job {job}: {len(calculations)} tasks, one a calculation; results in {escape(os.path.join(out, 'runs'))}")
    summary_command = f"bash tools/run_many/run_many.sh --summary {shell_word(out)}"
    if not options.get("wait"):
        say(f"when it has ended: {summary_command}")
        return 0
    if _wait_for(job, squeue, stop, summary_command):
        return report(out, [read_row(out, c) for c in calculations])
    if stop.stopped:
        # The wait ends; the array does not. The table so far, and how to go on.
        report(out, [read_row(out, c) for c in calculations])
        say(f"stop signal: no longer waiting for job {job}, which goes on; `scancel {job}` cancels it, and when it "
            f"has ended: {summary_command}")
    return WAIT_ENDED


def main(argv, stop):
    try:
        return submit(argv, stop)
    except UsageError as error:
        complain(str(error))
        return 2
