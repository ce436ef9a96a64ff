#!/usr/bin/env python3
"""The tile server's HTTP side is sized by its threads: as many polling threads as
--threads (or --http-threads), whatever the machine's cores, and tiles drawn on request
and answered from the cache alike have the batch tree's bytes.

    server_threads_test.py JAMTILES SAMPLE.xml
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server, batch_tree, snapshot_id  # noqa: E402


def pollers(pid):
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
            names.append(f.read().strip())
    return sum(1 for name in names if name.startswith("MHD")), len(names)


def main():
    binary, sample = sys.argv[1], sys.argv[2]
    failures = Failures()
    with tempfile.TemporaryDirectory() as work:
        tree = batch_tree(binary, sample, os.path.join(work, "tree"), "--grid", "3857")
        names = sorted(name for name in tree if name.endswith(".png"))[:40]
        for options, wanted in ((["--threads", "2"], 2), (["--threads", "3", "--http-threads", "1"], 1),
                                (["--threads", "1", "--http-threads", "5"], 5),
                                (["--threads", "2", "--busy-poll", "0"], 2)):
            with Server(binary, sample, *options) as server:
                server.wait_for(snapshot_id(sample))
                connection = server.connection()
                # Each tile twice: drawn for the first request, from the cache for the second.
                wrong = [name for name in names + names
                         if server.get("/" + name, connection=connection)[::2] != (200, tree[name])]
                connection.close()
                failures.check(not wrong, "%s: tiles unlike the tree's: %s" % (" ".join(options), wrong[:3]))
                found, every = pollers(server.process.pid)
                failures.check(found == wanted,
                               "%s: %d polling threads (of %d threads), not %d" %
                               (" ".join(options), found, every, wanted))
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())
