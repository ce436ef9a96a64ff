#!/usr/bin/env python3
"""The server's memory is bounded as a whole, and SIGTERM does not wait for a load.

    server_memory_test.py JAMTILES SAMPLE GENERATOR

- Snapshots whose levels together need more than --max-memory (its default, and a small
  bound with a small cache) are refused with the batch's message while the sample goes on
  serving; /snapshot and /metrics say why, and the process's resident size (VmHWM) stays
  under the bound.
- SIGTERM during the read, the cut or the prerender of a large snapshot: the server exits 0
  within a second.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from checks import Failures  # noqa: E402
from served import Server, replace_file, snapshot_id  # noqa: E402

failures = Failures()


def check(condition, message):
    failures.check(condition, message)
    return condition


def web_tile(lat, lon, zoom):
    n = 2 ** zoom
    y = (1 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2 * n
    return "/%d/%d/%d.png" % (zoom, int((lon + 180) / 360 * n), int(y))
# Under a sanitizer the process's size is mostly shadow memory: only the messages count.
SANITIZED = os.environ.get("JAMTILES_TEST_SANITIZED") == "1"


def long_jams(path, count, west, east, first_lat=40.0, step=0.5):
    """count straight jams along parallels from west to east (degrees)."""
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<jams>\n')
        for k in range(count):
            lat = first_lat + k * step
            f.write('<jam speed="20" maxSpeed="60"><from>A</from><to>B</to><region>R</region>'
                    '<geometry><polyline><p lat="%.4f" lon="%.4f"/><p lat="%.4f" lon="%.4f"/>'
                    '</polyline></geometry></jam>\n' % (lat, west, lat, east))
        f.write("</jams>\n")


def status_mib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0


def wait_for_failure(server, refused_id, seconds=120):
    """The /snapshot document once it reports a failed load, or serves refused_id (or None)."""
    until = time.time() + seconds
    while time.time() < until:
        status, _, body = server.get("/snapshot")
        try:
            document = json.loads(body)
        except ValueError:
            document = {}
        if status in (200, 503) and (document.get("error") or document.get("id") == refused_id):
            return document
        if server.process.poll() is not None:
            return None
        time.sleep(0.05)
    return None


# name, the big snapshot's jams (count, west, east), whether the sample serves first,
# options, the bound's name in messages
MEMORY_CASES = [
    # 40 jams across most of the globe: zoom 17 alone needs gigabytes.
    ("default bound", (40, -85.0, 85.0), True, ["--threads", "2"], "--max-memory 1536 MiB", 1536),
    # Each level fits the bound on its own (zoom 17: 260,000 tiles); all of them together
    # do not.
    ("levels together", (13, 30.0, 85.0), False,
     ["--threads", "1", "--max-memory", "256", "--cache-mb", "16"], "--max-memory 256 MiB", 256),
]


def memory_case(binary, sample, work, name, jams, sample_first, options, bound_text, bound_mib):
    served = os.path.join(work, name.replace(" ", "-") + ".xml")
    big = os.path.join(work, "big.xml")
    long_jams(big, *jams)
    shutil.copyfile(sample if sample_first else big, served)
    with Server(binary, served, *options) as server:
        if sample_first:
            if not check(server.wait_for(snapshot_id(sample), 60), "%s: the sample was not served" % name):
                return
            replace_file(big, served)
        document = wait_for_failure(server, snapshot_id(big))
        if not check(document is not None, "%s: no failure reported: %s" % (name, "".join(server.log)[-600:])):
            return
        error = document["error"] or "served %s" % document["id"]
        check("needs more memory than %s allows" % bound_text in error, "%s: %s" % (name, error))
        if sample_first:
            check(document["id"] == snapshot_id(sample), "%s: the sample no longer serves" % name)
            status, _, _ = server.get(web_tile(51.1481162, 71.4224726, 12))
            check(status == 200, "%s: a tile of the sample: %d" % (name, status))
        _, _, metrics = server.get("/metrics")
        metrics = metrics.decode()
        check("jamtiles_snapshot_load_error 1" in metrics, "%s: /metrics: %s" % (name, metrics))
        check("jamtiles_snapshot_load_memory_refused 1" in metrics, "%s: /metrics: %s" % (name, metrics))
        check("jamtiles_memory_bound_bytes %d" % (bound_mib << 20) in metrics,
              "%s: /metrics: %s" % (name, metrics))
        peak = status_mib(server.process.pid, "VmHWM")
        check(SANITIZED or peak < bound_mib, "%s: %.0f MiB resident at most, bound %d" % (name, peak, bound_mib))
        print("%s: refused at a peak of %.0f MiB: %s" % (name, peak, error))


def sigterm_case(binary, generator, work):
    large = os.path.join(work, "large.xml")
    with open(large, "w") as f:
        subprocess.run([sys.executable, generator, "--jams", "300000", "--regions", "4", "--seed", "5"],
                       stdout=f, check=True)
    medium = os.path.join(work, "medium.xml")
    with open(medium, "w") as f:
        subprocess.run([sys.executable, generator, "--jams", "40000", "--regions", "4", "--seed", "5"],
                       stdout=f, check=True)
    cut = "read and cut in"
    # name, snapshot, options, the log line to wait for (or None), then seconds to wait
    moments = [
        ("during the read", large, [], None, 0.3),
        ("during the cut", large, [], None, 1.5),
        ("during the prerender", medium, ["--prerender", "--cache-mb", "64"], cut, 0.3),
    ]
    for name, snapshot, options, line, seconds in moments:
        server = Server(binary, snapshot, "--threads", "2", *options)
        try:
            until = time.time() + 60
            while line and time.time() < until and not any(line in l for l in server.log):
                time.sleep(0.02)
            time.sleep(seconds)
            status, _, _ = server.get("/snapshot")
            check(status == 503, "SIGTERM %s: the load had ended (%d): make it larger" % (name, status))
            started = time.time()
            code = server.stop(30)
            took = time.time() - started
            check(code == 0, "SIGTERM %s: exit %d" % (name, code))
            # A sanitized server is several times slower at everything, its stop too; the
            # load it abandons would take it 15 s and more.
            limit = 3.0 if SANITIZED else 1.0
            check(took < limit, "SIGTERM %s: exited after %.2f s" % (name, took))
            print("SIGTERM %s: exit %d after %.2f s" % (name, code, took))
        finally:
            if server.process.poll() is None:
                server.process.kill()
                server.process.wait()


def main():
    binary, sample, generator = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="jamtiles-server-memory-")
    try:
        for case in MEMORY_CASES:
            memory_case(binary, sample, work, *case)
        sigterm_case(binary, generator, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())
