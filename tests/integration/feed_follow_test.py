#!/usr/bin/env python3
"""The tile server follows its snapshot file however the feed publishes it.

    feed_follow_test.py JAMTILES SERIES_DIR

A table of publishers: each case sets up the file, starts the server, then publishes two
new snapshots one after the other; /snapshot must serve each within a few seconds. The
cases that inotify reports run with --poll 0 (inotify alone), the one it cannot see with
--poll 1. The server runs as nobody when the test runs as root, so that a file's mode
matters. Then /healthz: 200 with the snapshot's age, 503 once no snapshot came for three
--interval s, 200 again after the next one.
"""
import hashlib
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server  # noqa: E402


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def rename_into(path, data, mode=0o644):
    write(path + ".new", data, mode)
    os.replace(path + ".new", path)


# Each case: (name, setup(root, first bytes) -> path given to the server,
#             publish(root, bytes, k) for the k-th new snapshot, server options).

def plain_setup(root, data):
    os.makedirs(root + "/d")
    write(root + "/d/snapshot.xml", data)
    return root + "/d/snapshot.xml"


def renamed(root, data, k):
    rename_into(root + "/d/snapshot.xml", data)


def rewritten(root, data, k):
    with open(root + "/d/snapshot.xml", "r+b") as f:
        f.truncate(0)
        f.write(data)


def symlink_setup(root, data):
    os.makedirs(root + "/d")
    os.makedirs(root + "/real")
    write(root + "/real/current.xml", data)
    os.symlink(root + "/real/current.xml", root + "/d/snapshot.xml")
    return root + "/d/snapshot.xml"


def target_replaced(root, data, k):
    rename_into(root + "/real/current.xml", data)


def volume_setup(root, data):
    # A Kubernetes volume: the file is a symlink into ..data, itself a symlink to a
    # directory of the version; an update writes a new version and renames a new ..data.
    os.makedirs(root + "/d/..v0")
    write(root + "/d/..v0/snapshot.xml", data)
    os.symlink("..v0", root + "/d/..data")
    os.symlink("..data/snapshot.xml", root + "/d/snapshot.xml")
    return root + "/d/snapshot.xml"


def volume_swapped(root, data, k):
    version = "..v%d" % k
    os.makedirs(root + "/d/" + version)
    write(root + "/d/" + version + "/snapshot.xml", data)
    os.symlink(version, root + "/d/..data_tmp")
    os.replace(root + "/d/..data_tmp", root + "/d/..data")
    shutil.rmtree(root + "/d/..v%d" % (k - 1))


def directory_replaced(root, data, k):
    os.rename(root + "/d", root + "/d.old%d" % k)
    os.makedirs(root + "/d")
    rename_into(root + "/d/snapshot.xml", data)


def relinked(root, data, k):
    write(root + "/d/.incoming", data)
    os.remove(root + "/d/snapshot.xml")
    os.link(root + "/d/.incoming", root + "/d/snapshot.xml")
    os.remove(root + "/d/.incoming")


def created_in_place(root, data, k):
    # Removed, then written under its name by a writer that takes its time: never read
    # half-written (no load fails).
    os.remove(root + "/d/snapshot.xml")
    with open(root + "/d/snapshot.xml", "wb") as f:
        half = len(data) // 2
        f.write(data[:half])
        f.flush()
        time.sleep(0.15)
        f.write(data[half:])
    os.chmod(root + "/d/snapshot.xml", 0o644)


def unreadable_then_fixed(root, data, k):
    rename_into(root + "/d/snapshot.xml", data, mode=0)
    time.sleep(1.0)  # the read fails: the old snapshot goes on serving
    os.chmod(root + "/d/snapshot.xml", 0o644)


def deep_setup(root, data):
    os.makedirs(root + "/p/d")
    write(root + "/p/d/snapshot.xml", data)
    return root + "/p/d/snapshot.xml"


def grandparent_replaced(root, data, k):
    # Two levels up: no watch of the server sees it, as none sees a write on NFS made by
    # another machine; the periodic identity check does.
    os.rename(root + "/p", root + "/p.old%d" % k)
    os.makedirs(root + "/p/d")
    rename_into(root + "/p/d/snapshot.xml", data)


CASES = [
    ("renamed over", plain_setup, renamed, ["--poll", "0"]),
    ("rewritten in place", plain_setup, rewritten, ["--poll", "0"]),
    ("symlink whose target is renamed over", symlink_setup, target_replaced, ["--poll", "0"]),
    ("volume ..data symlink swap", volume_setup, volume_swapped, ["--poll", "0"]),
    ("directory replaced (mv d d.old; mkdir d)", plain_setup, directory_replaced, ["--poll", "0"]),
    ("removed and linked anew", plain_setup, relinked, ["--poll", "0"]),
    ("removed and written anew in place", plain_setup, created_in_place, ["--poll", "0"]),
    ("unreadable, then chmod", plain_setup, unreadable_then_fixed, ["--poll", "0"]),
    ("a change no watch sees, found by --poll", deep_setup, grandparent_replaced, ["--poll", "1"]),
]


def server_binary(binary, work):
    """The binary, or as root a wrapper that runs it as nobody."""
    if os.geteuid() != 0:
        return binary
    wrapper = os.path.join(work, "as-nobody")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups "%s" "$@"\n' % binary)
    os.chmod(wrapper, 0o755)
    return wrapper


def check_case(binary, series, work, case, failures):
    name, setup, publish, options = case
    root = os.path.join(work, "case%d" % CASES.index(case))
    os.makedirs(root)
    os.chmod(root, 0o755)
    path = setup(root, series[0])
    for directory, directories, _ in os.walk(root):
        for entry in directories:
            os.chmod(os.path.join(directory, entry), 0o755)
    with Server(binary, path, *options) as server:
        if not server.wait_for(snapshot_id_of(series[0]), 20):
            failures.append("%s: the first snapshot is not served: %s" % (name, "".join(server.log)[-400:]))
            return
        for k in (1, 2):
            publish(root, series[k], k)
            for directory, directories, _ in os.walk(root):
                for entry in directories:
                    os.chmod(os.path.join(directory, entry), 0o755)
            if not server.wait_for(snapshot_id_of(series[k]), 6):
                failures.append("%s: snapshot %d of the feed is not served 6 s after it was "
                                "published" % (name, k))
                break
        if "unreadable" not in name:
            _, _, metrics = server.get("/metrics")
            failures.check(b"jamtiles_snapshot_load_failures_total 0\n" in metrics,
                           "%s: a load failed (a file read before it was whole?): %s" %
                           (name, "".join(line for line in server.log if "not loaded" in line)[-300:]))
        code = server.stop()
        failures.check(code == 0, "%s: exit code %s" % (name, code))


def snapshot_id_of(data):
    return hashlib.sha256(data).hexdigest()[:32]


def check_age(binary, series, work, failures):
    root = os.path.join(work, "age")
    os.makedirs(root)
    path = plain_setup(root, series[0])
    with Server(binary, path, "--interval", "1") as server:
        server.wait_for(snapshot_id_of(series[0]), 20)
        status, _, body = server.get("/healthz")
        failures.check(status == 200 and body.startswith(b"ok: snapshot age "),
                       "/healthz of a fresh snapshot: %d %r" % (status, body))
        time.sleep(4.2)
        status, _, body = server.get("/healthz")
        failures.check(status == 503 and body.startswith(b"stale: snapshot age "),
                       "/healthz after 4 s without a snapshot at --interval 1: %d %r" % (status, body))
        # The same bytes published again: the feed goes on, with nothing to load.
        rename_into(path, series[0])
        time.sleep(0.6)
        status, _, body = server.get("/healthz")
        failures.check(status == 200, "/healthz once the feed publishes again: %d %r" % (status, body))
        rename_into(path, series[1])
        server.wait_for(snapshot_id_of(series[1]), 6)
        status, _, body = server.get("/healthz")
        failures.check(status == 200, "/healthz after a new snapshot: %d %r" % (status, body))


def main():
    binary, series_dir = sys.argv[1], sys.argv[2]
    series = []
    for name in sorted(os.listdir(series_dir)):
        if name.endswith(".xml"):
            with open(os.path.join(series_dir, name), "rb") as f:
                series.append(f.read())
    failures = Failures()
    work = tempfile.mkdtemp(prefix="feed-follow-")
    os.chmod(work, 0o755)
    try:
        runner = server_binary(binary, work)
        for case in CASES:
            check_case(runner, series, work, case, failures)
        check_age(binary, series, work, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())
