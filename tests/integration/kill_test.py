#!/usr/bin/env python3
"""Runs killed at random moments leave the tree correct after one more complete run.

    kill_test.py JAMTILES SNAPSHOT.xml

A tree is rendered, then re-rendered by runs with eight workers that are killed at random
moments: SIGTERM (after which no temporary file may exist at all: the program removes its
own) and SIGKILL (which can leave one between a link and a rename). One complete run
afterwards must leave no temporary file and a tree equal, file for file and byte for byte,
to a run into an empty directory.
"""
import filecmp
import os
import random
import signal
import subprocess
import sys
import tempfile
import time


def temporaries(root):
    found = []
    for directory, _, names in os.walk(root):
        found += [os.path.join(directory, n) for n in names if n.startswith(".")]
    return found


def tree(root):
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, _, names in os.walk(root) for n in names)


def run(binary, snapshot, out):
    subprocess.run([binary, "9-17", snapshot, out], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, JAMTILES_THREADS="8"))


def live_members(group):
    """The processes of the group that still run (an ended one may wait to be reaped by
    whoever inherited it)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] not in ("Z", "X"):
            members.append(int(entry))
    return members


def group_ends(group, seconds=2.0):
    """Whether every process of the group has ended within the time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not live_members(group):
            return True
        time.sleep(0.01)
    return False


def main():
    binary, snapshot = sys.argv[1], sys.argv[2]
    rng = random.Random(int(os.environ.get("KILL_TEST_SEED", "7")))
    work = tempfile.mkdtemp(prefix="jamtiles-kill-")
    out, fresh = os.path.join(work, "out"), os.path.join(work, "fresh")
    os.mkdir(out)
    os.mkdir(fresh)
    start = time.monotonic()
    run(binary, snapshot, fresh)
    duration = time.monotonic() - start
    run(binary, snapshot, out)

    failures = []
    left_by_kill = 0
    for attempt in range(40):
        signum = signal.SIGTERM if attempt % 2 == 0 else signal.SIGKILL
        before = set(temporaries(out))
        # A session of its own, so that its helper processes can be found by their group.
        process = subprocess.Popen([binary, "9-17", snapshot, out], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True,
                                   env=dict(os.environ, JAMTILES_THREADS="8"))
        time.sleep(rng.uniform(0, duration * 1.2))
        process.send_signal(signum)
        process.wait()
        if not group_ends(process.pid):
            failures.append("helper processes outlived a run ended by signal %d" % signum)
        # A killed run's successor removes what it left in the levels it reaches.
        left = set(temporaries(out)) - before
        if signum == signal.SIGTERM and left:
            failures.append("SIGTERM left %s" % sorted(left))
        if signum == signal.SIGKILL:
            left_by_kill += len(left)

    run(binary, snapshot, out)
    if temporaries(out):
        failures.append("after a complete run: %s" % temporaries(out))
    if tree(out) != tree(fresh):
        failures.append("file lists differ")
    else:
        _, mismatch, errors = filecmp.cmpfiles(out, fresh, tree(fresh), shallow=False)
        if mismatch or errors:
            failures.append("files differ: %s" % (mismatch + errors)[:5])
    print("temporary files left by SIGKILL before the last run: %d" % left_by_kill)
    subprocess.run(["rm", "-rf", work])
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
