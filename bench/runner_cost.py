"""What the runner costs a run beyond the program: N stand-in calculations (/bin/true as the
program) through the runner (bash tools/run_many/run_many.sh), through a plain shell loop that does
what a caller's own loop does for each (a work folder, the request copied in, the program run with
its output to a file, a line of a table), and through a shell loop that only starts the program,
side by side in one run, with a bare start of the runner's interpreter for scale. CPU is user plus
system time of each command and everything it waited for.

    python3 bench/runner_cost.py [--runs N] [--jobs J] [--cores C] [--repeat R] [--runner PATH]

--runner PATH measures another tree's tools/run_many/run_many.sh (an earlier version, say) in place
of this tree's. --cores C pins every command to the first C cores this process may use (1 by default, where the
runner and the loop cannot hide work on another core); each command runs R times (3) and the
fastest counts."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.path.join(SOURCE, "tools", "run_many", "run_many.sh")
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else shutil.which("python3")
LOOP = r"""
set -e
n=0
while IFS=' ' read -r algorithm request; do
  n=$((n + 1))
  mkdir "$1/runs/$n"
  cp "$request" "$1/runs/$n/request.pb"
  code=0
  OMP_NUM_THREADS=1 "$2" "$algorithm" "$1/runs/$n" request.pb result.pb >"$1/runs/$n/output.log" 2>&1 || code=$?
  rm "$1/runs/$n/request.pb"
  printf '%s\t%s\t%s\t%s\n' "$n" "$algorithm" "$request" "$code" >>"$1/summary.tsv"
done <"$3"
"""


def measured(command, cores):
    """CPU seconds (user plus system, of the command and all it waited for) and wall seconds."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    _, _, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    process.returncode = 0
    return usage.ru_utime + usage.ru_stime, wall


def fastest(repeat, make_command, cores):
    results = []
    for trial in range(repeat):
        results.append(measured(make_command(trial), cores))
    return min(results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--cores", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--runner", default=RUNNER)
    options = parser.parse_args()
    cores = set(sorted(os.sched_getaffinity(0))[:options.cores])
    work = tempfile.mkdtemp(prefix="ppb-runner-cost-")
    try:
        request = os.path.join(work, "any.req")
        with open(request, "wb") as stream:
            stream.write(b"\0" * 64)
        listed = os.path.join(work, "list")
        with open(listed, "w") as stream:
            stream.write("AirScatteringAlgorithm any.req\n" * options.runs)

        def runner(trial):
            return ["bash", options.runner, "--jobs", str(options.jobs), "--program", "/bin/true", listed,
                    os.path.join(work, f"runner{trial}")]

        def loop(trial):
            out = os.path.join(work, f"loop{trial}")
            os.makedirs(os.path.join(out, "runs"))
            absolute = os.path.join(work, f"absolute{trial}")
            with open(absolute, "w") as stream:
                stream.write(f"AirScatteringAlgorithm {request}\n" * options.runs)
            return ["bash", "-c", LOOP, "loop", out, "/bin/true", absolute]

        starts = 20
        bare = fastest(options.repeat, lambda trial: ["bash", "-c", f'for i in $(seq {starts}); do "$0" -I -c pass; done',
                                                      PYTHON], cores)
        runner_cpu, runner_wall = fastest(options.repeat, runner, cores)
        loop_cpu, loop_wall = fastest(options.repeat, loop, cores)
        alone_cpu, alone_wall = fastest(options.repeat, lambda trial: [
            "bash", "-c", f'for i in $(seq {options.runs}); do "$0" AirScatteringAlgorithm . any.req result.pb; done',
            "/bin/true"], cores)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    n = options.runs
    start_cpu, start_wall = bare[0] / starts * 1000, bare[1] / starts * 1000
    print(f"{n} runs of /bin/true, --jobs {options.jobs}, on {len(cores)} core(s), fastest of {options.repeat}; "
          f"{PYTHON} {sys.version.split()[0]}")
    print(f"{'per run, ms':<34}{'CPU':>8}{'wall':>8}")
    print(f"{'runner':<34}{runner_cpu / n * 1000:>8.2f}{runner_wall / n * 1000:>8.2f}")
    print(f"{'shell loop':<34}{loop_cpu / n * 1000:>8.2f}{loop_wall / n * 1000:>8.2f}")
    print(f"{'the program alone':<34}{alone_cpu / n * 1000:>8.2f}{alone_wall / n * 1000:>8.2f}")
    print(f"{'runner beyond the program':<34}{(runner_cpu - alone_cpu) / n * 1000:>8.2f}"
          f"{(runner_wall - alone_wall) / n * 1000:>8.2f}")
    print(f"{'runner beyond the loop':<34}{(runner_cpu - loop_cpu) / n * 1000:>8.2f}"
          f"{(runner_wall - loop_wall) / n * 1000:>8.2f}")
    print(f"{'a bare interpreter start':<34}{start_cpu:>8.2f}{start_wall:>8.2f}")


if __name__ == "__main__":
    main()
