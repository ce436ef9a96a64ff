#!/usr/bin/env python3
"""The tile server as deployed: deploy/jamtiles-serve.service and nginx with
deploy/nginx-serve.conf in front of it.

    serve_deploy_test.py JAMTILES SERIES_DIR

The unit passes systemd-analyze; its ExecStart, run with this build and a work directory,
serves; its ExecReload (SIGHUP) reads the snapshot again; its KillSignal stops it with exit
code 0. Through nginx: a tile fetched twice comes the second time from nginx's cache; once
its lifetime is over (the snapshot interval) and the snapshot has changed, a revalidation
brings an unchanged tile back as 304 from the server (REVALIDATED) and a changed tile with
its new bytes; /snapshot is never cached.
"""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import batch_tree, replace_file, snapshot_id  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(ROOT, "deploy", "jamtiles-serve.service")


def get(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, {k.lower(): v for k, v in response.headers.items()}, response.read()
    except urllib.error.HTTPError as error:
        return error.code, {k.lower(): v for k, v in error.headers.items()}, error.read()


def unit_command(binary, snapshot):
    """The unit's ExecStart with this build, a free port and the test's snapshot."""
    with open(UNIT) as f:
        line = next(l for l in f if l.startswith("ExecStart="))
    words = shlex.split(line[len("ExecStart="):])
    failures = []
    if words[0] != "/usr/local/bin/jamtiles" or words[1] != "serve" or words[-1] != "/var/lib/jamtiles/snapshot.xml":
        failures.append("ExecStart is not jamtiles serve on /var/lib/jamtiles/snapshot.xml: %s" % words)
    words[0] = binary
    words[-1] = snapshot
    words[words.index("--listen") + 1] = "127.0.0.1:0"
    # The feed of the test changes every few seconds, not every minute.
    words[words.index("--interval") + 1] = "2"
    return words, failures


def main():
    binary, series = sys.argv[1:3]
    failures = Failures()
    work = tempfile.mkdtemp(prefix="jamtiles-serve-deploy-")
    minutes = sorted(os.path.join(series, n) for n in os.listdir(series) if n.endswith(".xml"))

    if shutil.which("systemd-analyze"):
        units = os.path.join(work, "units")
        os.mkdir(units)
        with open(UNIT) as f:
            text = f.read().replace("/usr/local/bin/jamtiles", os.path.abspath(binary))
        with open(os.path.join(units, "jamtiles-serve.service"), "w") as f:
            f.write(text)
        result = subprocess.run(["systemd-analyze", "verify", "--man=no", "./jamtiles-serve.service"],
                                cwd=units, capture_output=True, text=True)
        complaints = [l for l in result.stderr.splitlines() if "jamtiles-serve.service" in l]
        failures.check(result.returncode == 0 and not complaints,
                       "systemd-analyze verify: %s" % result.stderr)
    with open(UNIT) as f:
        unit = f.read()
    failures.check("ExecReload=/bin/kill -HUP $MAINPID" in unit, "the unit reloads with SIGHUP")
    failures.check("KillSignal=SIGTERM" in unit, "the unit stops with SIGTERM")

    snapshot = os.path.join(work, "snapshot.xml")
    replace_file(minutes[0], snapshot)
    trees = [batch_tree(binary, minute, os.path.join(work, "tree-%d" % k), "--grid", "3857")
             for k, minute in enumerate(minutes[:2])]
    command, problems = unit_command(binary, snapshot)
    failures.extend(problems)
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    log = []
    port = None
    while port is None:
        line = server.stderr.readline()
        if not line:
            break
        log.append(line)
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        port = int(found.group(1)) if found else None
    import threading
    threading.Thread(target=lambda: log.extend(server.stderr), daemon=True).start()
    proxy = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "serve-nginx"), "--proxy",
                              "127.0.0.1:%d" % port], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        url = re.search(r"http://127\.0\.0\.1:\d+/", proxy.stdout.readline()).group(0)
        direct = "http://127.0.0.1:%d/" % port
        until = time.time() + 20
        while time.time() < until and get(direct + "healthz")[0] != 200:
            time.sleep(0.05)
        failures.check(get(url + "healthz")[0] == 200, "/healthz through nginx")
        names = sorted(n for n in trees[0] if n.endswith(".png"))
        changed = [n for n in names if n in trees[1] and trees[1][n] != trees[0][n]]
        unchanged = [n for n in names if trees[1].get(n) == trees[0][n]]
        failures.check(changed and unchanged, "the series should change some tiles and keep others")
        picked = changed[:3] + unchanged[:3]
        for name in picked:
            first = get(url + name)
            second = get(url + name)
            failures.check(first[0] == 200 and first[2] == trees[0][name], "%s through nginx" % name)
            failures.check(second[1].get("x-cache-status") == "HIT" and second[2] == first[2],
                           "%s fetched twice: %s" % (name, second[1].get("x-cache-status")))
        replace_file(minutes[1], snapshot)
        until = time.time() + 20
        while time.time() < until:
            state = json.loads(get(url + "snapshot")[2])
            if state.get("id") == snapshot_id(minutes[1]):
                break
            time.sleep(0.05)
        failures.check(state.get("id") == snapshot_id(minutes[1]), "/snapshot through nginx is not cached")
        time.sleep(2.5)  # the cached tiles' lifetime (--interval 2) is over
        for name in picked:
            status, headers, body = get(url + name)
            cache = headers.get("x-cache-status")
            if name in changed:
                failures.check(status == 200 and body == trees[1][name] and cache in ("EXPIRED", "MISS"),
                               "changed %s after the swap: %s %s" % (name, status, cache))
            else:
                failures.check(status == 200 and body == trees[0][name] and cache == "REVALIDATED",
                               "unchanged %s after the swap: %s %s" % (name, status, cache))
        failures.check(get(url + "metrics")[0] == 200, "/metrics from the local host")
        status = get(url + names[0], {"Content-Type": "x"})[0]
        failures.check(status == 200, "a GET through nginx: %d" % status)
        request = urllib.request.Request(url + names[0], data=b"x", method="POST")
        try:
            urllib.request.urlopen(request, timeout=10)
            failures.append("POST through nginx was accepted")
        except urllib.error.HTTPError as error:
            failures.check(error.code == 405, "POST through nginx: %d" % error.code)

        loads = sum("read and cut" in l for l in log)
        server.send_signal(signal.SIGHUP)
        until = time.time() + 20
        while time.time() < until and sum("read and cut" in l for l in log) == loads:
            time.sleep(0.05)
        failures.check(sum("read and cut" in l for l in log) == loads + 1, "ExecReload reads the snapshot")
    finally:
        _, errors = proxy.communicate(timeout=30)  # closing its input stops nginx
        server.send_signal(signal.SIGTERM)
        try:
            code = server.wait(15)
        except subprocess.TimeoutExpired:
            server.kill()
            code = "none within TimeoutStopSec"
    failures.check(code == 0, "KillSignal: exit %s" % code)
    failures.check("[error]" not in errors, "nginx logged errors:\n" + errors)
    return failures.report(work)


if __name__ == "__main__":
    sys.exit(main())
