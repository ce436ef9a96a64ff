#!/usr/bin/env python3
"""The tile server as deployed: deploy/jamtiles-serve.service and nginx with
deploy/nginx-serve.conf in front of it.

    serve_deploy_test.py JAMTILES SERIES_DIR

The unit passes systemd-analyze; its ExecStart, run with this build and a work directory,
serves; its ExecReload (SIGHUP) reads the snapshot again; its KillSignal stops it with exit
code 0. Through nginx: a tile fetched twice comes the second time from nginx's cache; once
its lifetime is over (the snapshot interval) and the snapshot has changed, an unchanged
tile comes back with its bytes, drawn by nobody (the server's cache), under the new
snapshot's X-Snapshot (also to a browser's If-None-Match, as a 304), and a changed tile
with its new bytes; /snapshot is never cached.

The proxy cannot be poisoned: a document asked for with `Host: evil.example` leaves no
evil URL in the next plain request's answer, behind the unit's server (--public-url) and
behind a server without --public-url. A browser's lifetime of an answer from nginx's
cache ends when the next snapshot is expected: it shrinks while nginx holds the answer
(no max-age passed on without Age).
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
from email.utils import parsedate_to_datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server, batch_tree, replace_file, snapshot_id  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(ROOT, "deploy", "jamtiles-serve.service")


def get(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, {k.lower(): v for k, v in response.headers.items()}, response.read()
    except urllib.error.HTTPError as error:
        return error.code, {k.lower(): v for k, v in error.headers.items()}, error.read()


DOCUMENTS = ("tiles.json", "tiles@2x.json", "vector.json")


def lifetime(headers):
    """The seconds a browser may use the answer without asking again (RFC 9111 4.2.1):
    max-age less Age when Cache-Control gives it, else Expires less Date; None if neither."""
    control = headers.get("cache-control", "")
    found = re.search(r"max-age=(\d+)", control)
    if found:
        return int(found.group(1)) - int(headers.get("age", "0"))
    if "expires" in headers and "date" in headers:
        return (parsedate_to_datetime(headers["expires"]) -
                parsedate_to_datetime(headers["date"])).total_seconds()
    return None


def start_proxy(port):
    """nginx with deploy/nginx-serve.conf in front of 127.0.0.1:port: (process, its URL)."""
    proxy = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "serve-nginx"), "--proxy",
                              "127.0.0.1:%d" % port], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    return proxy, re.search(r"http://127\.0\.0\.1:\d+/", proxy.stdout.readline()).group(0)


def unpoisoned(url, failures, label):
    """Each document asked for with a foreign Host, then plainly: no foreign URL in the
    plain answer, nor in a second plain one from the cache."""
    for document in DOCUMENTS:
        status, _, _ = get(url + document, {"Host": "evil.example"})
        failures.check(status == 200, "%s: %s with a foreign Host: %d" % (label, document, status))
        for attempt in (1, 2):
            status, headers, body = get(url + document)
            failures.check(status == 200 and b"evil.example" not in body,
                           "%s: %s after a foreign Host (%s, %s): %s" % (
                               label, document, headers.get("x-cache-status"), attempt, body[:300]))


def without_public_url(binary, snapshot, tile, failures):
    """A server without --public-url behind the shipped proxy: not poisoned; a cached
    tile's lifetime shrinks as it ages in nginx's cache."""
    with Server(binary, snapshot, "--interval", "30") as server:
        failures.check(server.wait_for(snapshot_id(snapshot)), "the second server loads no snapshot")
        proxy, url = start_proxy(server.port)
        try:
            unpoisoned(url, failures, "without --public-url")
            _, first, _ = get(url + tile)
            time.sleep(2.2)
            _, second, _ = get(url + tile)
            cached, fresh = lifetime(second), lifetime(first)
            failures.check(second.get("x-cache-status") == "HIT", "%s again: %s" % (
                tile, second.get("x-cache-status")))
            failures.check(fresh is not None and cached is not None and 0 < cached <= fresh - 1,
                           "a tile 2.2 s in nginx's cache keeps its lifetime: %s s, then %s s (%s)"
                           % (fresh, cached, second))
        finally:
            _, errors = proxy.communicate(timeout=30)
        failures.check("[error]" not in errors, "nginx logged errors:\n" + errors)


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


def metric(direct, name):
    text = get(direct + "metrics")[2].decode()
    found = re.search(r"^%s (\d+)" % re.escape(name), text, re.M)
    return int(found.group(1)) if found else None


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
    with open(os.path.join(ROOT, "deploy", "kubernetes", "serve.yaml")) as f:
        manifest = f.read()
    failures.check(re.search(r'"--public-url",\s*"https://', manifest) is not None,
                   "deploy/kubernetes/serve.yaml serves without --public-url")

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
    proxy, url = start_proxy(port)
    try:
        direct = "http://127.0.0.1:%d/" % port
        until = time.time() + 20
        while time.time() < until and get(direct + "healthz")[0] != 200:
            time.sleep(0.05)
        failures.check(get(url + "healthz")[0] == 200, "/healthz through nginx")
        public = command[command.index("--public-url") + 1] if "--public-url" in command else None
        failures.check(public is not None and public.startswith("https://"),
                       "the unit's server has no --public-url: %s" % command)
        unpoisoned(url, failures, "the unit's server")
        if public:
            document = json.loads(get(url + "tiles.json")[2])
            failures.check(document["tiles"][0].startswith(public + "/"),
                           "the unit's tiles.json: %s" % document["tiles"])
        names = sorted(n for n in trees[0] if n.endswith(".png"))
        changed = [n for n in names if n in trees[1] and trees[1][n] != trees[0][n]]
        # Unchanged: the image and its records (the server's cache keeps a tile by both).
        unchanged = [n for n in names if trees[1].get(n) == trees[0][n] and
                     trees[1].get(n[:-4] + ".js") == trees[0].get(n[:-4] + ".js")]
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
        new_id = snapshot_id(minutes[1])
        for name in changed[:3]:
            status, headers, body = get(url + name)
            cache = headers.get("x-cache-status")
            failures.check(status == 200 and body == trees[1][name] and cache in ("EXPIRED", "MISS"),
                           "changed %s after the swap: %s %s" % (name, status, cache))
        misses = metric(direct, "jamtiles_cache_misses_total")
        for name in unchanged[:3]:
            status, headers, body = get(url + name)
            cache = headers.get("x-cache-status")
            failures.check(status == 200 and body == trees[0][name] and cache in ("EXPIRED", "MISS"),
                           "unchanged %s after the swap: %s %s" % (name, status, cache))
            failures.check(headers.get("x-snapshot") == new_id,
                           "unchanged %s after the swap says snapshot %s, not %s" % (
                               name, headers.get("x-snapshot"), new_id))
            # A browser that holds the tile asks again with its ETag.
            status, again, _ = get(url + name, {"If-None-Match": headers.get("etag", "")})
            failures.check(status == 304 and again.get("x-snapshot") == new_id,
                           "unchanged %s revalidated by a browser: %d, snapshot %s" % (
                               name, status, again.get("x-snapshot")))
            left = lifetime(again)
            failures.check(left is not None and 0 <= left <= 3,
                           "unchanged %s revalidated: a lifetime of %s s past the next snapshot" % (
                               name, left))
        failures.check(metric(direct, "jamtiles_cache_misses_total") == misses,
                       "the server drew unchanged tiles again")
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
    without_public_url(binary, minutes[0], picked[0] if picked else "13/5715/3003.png", failures)
    return failures.report(work)


if __name__ == "__main__":
    sys.exit(main())
