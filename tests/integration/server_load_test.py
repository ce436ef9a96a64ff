#!/usr/bin/env python3
"""The tile server under load while its snapshot changes.

    server_load_test.py JAMTILES SERIES_DIR [SERVER_OPTION ...]

32 clients on keep-alive connections fetch random tiles (PNG, .js, @2x, vector tiles)
while the snapshot file is replaced by the next minute of the series ten times, and once
by a truncated file: no 5xx, no connection error, and every 200 body is the batch output
of the snapshot its X-Snapshot names (a 204 names a tile that snapshot's batch lacks); the
truncated snapshot leaves the last good one serving. Then SIGTERM during the load: the
server exits 0.
"""
import http.client
import os
import random
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server, batch_tree, replace_file, snapshot_id  # noqa: E402

CLIENTS = 32


def main():
    binary, series = sys.argv[1:3]
    server_options = sys.argv[3:]
    failures = Failures()
    work = tempfile.mkdtemp(prefix="jamtiles-load-")
    minutes = sorted(os.path.join(series, n) for n in os.listdir(series) if n.endswith(".xml"))[:11]
    expected = {}
    for k, minute in enumerate(minutes):
        files = {}
        for label, options in (("png", ["--grid", "3857"]), ("2x", ["--grid", "3857", "--scale", "2"]),
                               ("mvt", ["--grid", "3857", "--tiles", "mvt"])):
            files.update(batch_tree(binary, minute, os.path.join(work, str(k), label), *options))
        expected[snapshot_id(minute)] = files
    names = sorted(set().union(*expected.values()))
    path = os.path.join(work, "feed", "snapshot.xml")
    os.makedirs(os.path.dirname(path))
    replace_file(minutes[0], path)

    server = Server(binary, path, "--threads", "4", "--cache-mb", "4", *server_options)
    failures.check(server.wait_for(snapshot_id(minutes[0])), "no first snapshot")
    stop = threading.Event()
    lock = threading.Lock()
    seen = {"requests": 0, "by_status": {}, "snapshots": set(), "per_snapshot": {}}
    problems = []

    def client(seed):
        rng = random.Random(seed)
        connection = server.connection()
        while not stop.is_set():
            name = rng.choice(names)
            try:
                connection.request("GET", "/" + name)
                response = connection.getresponse()
                body = response.read()
            except (OSError, http.client.HTTPException) as error:
                with lock:
                    problems.append("%s: %r" % (name, error))
                connection.close()
                connection = server.connection()
                continue
            ident = response.getheader("X-Snapshot")
            with lock:
                seen["requests"] += 1
                seen["by_status"][response.status] = seen["by_status"].get(response.status, 0) + 1
                seen["snapshots"].add(ident)
                seen["per_snapshot"][ident] = seen["per_snapshot"].get(ident, 0) + 1
                files = expected.get(ident)
                if response.status >= 500:
                    problems.append("%s: %d" % (name, response.status))
                elif files is None:
                    problems.append("%s: X-Snapshot %r is none of the series" % (name, ident))
                elif response.status == 200 and files.get(name) != body:
                    problems.append("%s: 200 is not the batch bytes of %s" % (name, ident))
                elif response.status == 204 and name in files:
                    problems.append("%s: 204, but the batch of %s has it" % (name, ident))
                elif response.status not in (200, 204):
                    problems.append("%s: %d" % (name, response.status))
        connection.close()

    threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for minute in minutes[1:]:
        replace_file(minute, path)
        failures.check(server.wait_for(snapshot_id(minute)), "%s is not served" % minute)
        # Each snapshot answers a few dozen requests before the next (however slow the
        # build: a sanitizer's is).
        until = time.time() + 20
        while time.time() < until and seen["per_snapshot"].get(snapshot_id(minute), 0) < 50:
            time.sleep(0.02)
    last = snapshot_id(minutes[-1])
    with open(minutes[0], "rb") as f:
        data = f.read()
    with open(path + ".new", "wb") as out:
        out.write(data[: len(data) // 3])
    os.replace(path + ".new", path)
    time.sleep(1.0)
    failures.check(server.wait_for(last, 1), "a truncated snapshot replaced the last good one")
    stop.set()
    for thread in threads:
        thread.join()
    failures.check(not problems, "%d bad answers, e.g. %s" % (len(problems), problems[:5]))
    failures.check(seen["requests"] >= 500, "only %d requests" % seen["requests"])
    failures.check(len(seen["snapshots"]) >= 5, "answers came from %d snapshots" % len(seen["snapshots"]))
    print("%d requests, by status %s, from %d snapshots" %
          (seen["requests"], seen["by_status"], len(seen["snapshots"])))

    # SIGTERM while the clients go on: in-flight requests finish, the server exits 0.
    stop.clear()
    problems.clear()
    threads = [threading.Thread(target=client, args=(100 + k,)) for k in range(CLIENTS)]
    for thread in threads:
        thread.start()
    time.sleep(0.5)
    code = server.stop(10)
    stop.set()
    for thread in threads:
        thread.join()
    failures.check(code == 0, "SIGTERM under load exits %s; the server's last words:\n%s" %
                   (code, "".join(server.log[-80:])))
    return failures.report(work)


if __name__ == "__main__":
    sys.exit(main())
