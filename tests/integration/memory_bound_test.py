#!/usr/bin/env python3
"""The run's memory is bounded, not only its tile count.

    memory_bound_test.py JAMTILES GENERATOR

- A small snapshot of long jams, whose zoom 17 would need gigabytes of tiles, is refused
  with a message that names the bound, before any tile is written in the update mode, and
  the process never grows far past the bound.
- Many jams: with a bound that holds few copies of them, four workers cut fewer levels
  ahead, and take about the memory of one worker, not four times the snapshot.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from checks import Failures  # noqa: E402

failures = Failures()
check = failures.check
# Under a sanitizer the process's size is mostly shadow memory: only the messages count.
SANITIZED = os.environ.get("JAMTILES_TEST_SANITIZED") == "1"


def measured(command):
    """Exit code, standard error and peak resident memory (MiB) of one run."""
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(process.pid, 0)
        errors.seek(0)
        return os.waitstatus_to_exitcode(status), errors.read().decode(), usage.ru_maxrss / 1024


def long_jams(path):
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<jams>\n')
        for k in range(60):
            lat = 40 + k * 0.2
            f.write('<jam speed="20" maxSpeed="60"><from>A</from><to>B</to><region>R</region>'
                    '<geometry><polyline><p lat="%.4f" lon="40.0"/><p lat="%.4f" lon="100.0"/>'
                    '</polyline></geometry></jam>\n' % (lat, lat + 0.1))
        f.write("</jams>\n")


def main():
    binary, generator = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="jamtiles-memory-")
    try:
        snapshot = os.path.join(work, "long.xml")
        long_jams(snapshot)
        out = os.path.join(work, "tree")
        os.mkdir(out)
        code, errors, peak = measured([binary, "--grid", "3857", "--sync", "--threads", "4",
                                       "--max-memory", "128", "9-17", snapshot, out])
        check(code == 1 and "needs more memory than --max-memory 128 MiB allows" in errors,
              "long jams: %d %s" % (code, errors[-300:]))
        check(SANITIZED or peak < 320, "long jams took %.0f MiB under a bound of 128" % peak)
        check(not [n for n in os.listdir(out) if not n.startswith(".")],
              "the refused update wrote %s" % os.listdir(out))
        print("long jams: refused at %.0f MiB: %s" % (peak, errors.strip().splitlines()[-1]))

        if not SANITIZED:  # what follows measures sizes only
            many = os.path.join(work, "many.xml")
            with open(many, "w") as f:
                subprocess.run([sys.executable, generator, "--jams", "120000", "--regions", "4",
                                "--seed", "3"], stdout=f, check=True)
            peaks = {}
            for threads in ("1", "4"):
                tree = os.path.join(work, "many-" + threads)
                os.mkdir(tree)
                code, errors, peaks[threads] = measured(
                    [binary, "--grid", "3857", "--threads", threads, "--band-workers", "threads",
                     "--max-memory", "400", "9-11", many, tree])
                check(code == 0, "many jams, %s worker(s): %s" % (threads, errors[-300:]))
            check(peaks["4"] < 1.4 * peaks["1"],
                  "many jams: %.0f MiB with four workers, %.0f with one" % (peaks["4"], peaks["1"]))
            print("many jams: %.0f MiB with one worker, %.0f with four" % (peaks["1"], peaks["4"]))
    finally:
        code = failures.report(work)
    return code


if __name__ == "__main__":
    sys.exit(main())
