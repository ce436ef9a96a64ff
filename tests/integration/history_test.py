#!/usr/bin/env python3
"""The tile server's history: kept snapshots under their own ids, found by time, the changes
between any two, pushed as events, and kept across a restart.

    history_test.py JAMTILES SERIES_DIR

A series of minutes is fed to `serve --history --history-db`, each with its time:
1. /snapshots lists them newest first with their times; ?at= picks the minute current at
   and between the snapshot times, 404 before the first, 400 for a time that does not parse.
2. Every /s/ID/ answer equals the batch tree of that minute (PNG, .js, @2x, MVT), carries
   the immutable header and today's ETag; its TileJSON names tiles under /s/ID/; an id not
   kept is 404 with a JSON body.
3. /changes?since=A&until=B lists exactly the tiles whose bytes differ between the trees.
4. An /events client sees each new snapshot within a second of it serving; reconnecting
   with Last-Event-ID it gets exactly the events it missed; an unknown id gets reload.
5. After a restart the same ids serve the same bytes and events replay; with a shorter span
   the oldest ids give 404 and leave the file.
6. Through nginx with deploy/nginx-serve.conf: /events arrives unbuffered, /s/ID/ is cached
   with its immutable header.
"""
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server, batch_tree, snapshot_id  # noqa: E402

MINUTES = 6
START = 1798128000  # 2026-12-24T16:00:00Z
TREES = [("png", ["--grid", "3857"]), ("2x", ["--grid", "3857", "--scale", "2"]),
         ("mvt", ["--grid", "3857", "--tiles", "mvt"])]


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def put_minute(source, target, when):
    """A copy of source renamed over target, with the time when."""
    temporary = target + ".new"
    with open(source, "rb") as f, open(temporary, "wb") as out:
        out.write(f.read())
    os.utime(temporary, (when, when))
    os.replace(temporary, target)


class Events:
    """An /events stream read on a thread: (arrival time, id, event, data) of each event,
    but for those of the id skip."""

    def __init__(self, port, last_id=None, skip=None):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        headers = {"Last-Event-ID": last_id} if last_id else {}
        self.connection.request("GET", "/events", headers=headers)
        self.response = self.connection.getresponse()
        self.status = self.response.status
        self.headers = {k.lower(): v for k, v in self.response.getheaders()}
        self.events = []
        self.skip = skip
        self.comments = 0
        self.reader = threading.Thread(target=self.read, daemon=True)
        if self.status == 200:
            self.reader.start()

    def read(self):
        fields = {}
        try:
            while True:
                line = self.response.readline()
                if not line:
                    return
                line = line.decode().rstrip("\n")
                if line == "":
                    if fields and (self.skip is None or fields.get("id") != self.skip):
                        self.events.append((time.time(), fields.get("id"), fields.get("event"),
                                            fields.get("data")))
                    fields = {}
                elif line.startswith(":"):
                    self.comments += 1
                else:
                    name, _, value = line.partition(":")
                    fields[name] = value[1:] if value.startswith(" ") else value
        except Exception:  # the connection closed under the reader
            return

    def wait(self, count, seconds=10):
        until = time.time() + seconds
        while len(self.events) < count and time.time() < until:
            time.sleep(0.01)
        return len(self.events) >= count

    def close(self):
        try:
            self.connection.sock.shutdown(2)
        except OSError:
            pass
        self.connection.close()


def fetch_tree(server, prefix, tree, clients=6):
    """The names of tree whose answer under prefix is not (200, its bytes)."""
    items = sorted(tree.items())

    def work(part):
        connection = server.connection()
        bad = []
        for name, data in part:
            status, _, body = server.get(prefix + name, connection=connection)
            if (status, body) != (200, data):
                bad.append(name)
        connection.close()
        return bad

    wrong = []
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        for bad in pool.map(work, [items[k::clients] for k in range(clients)]):
            wrong += bad
    return wrong


def listed_names(changes):
    return {name for part in ("changed", "removed") for names in changes[part].values() for name in names}


def main():
    binary, series = sys.argv[1], sys.argv[2]
    failures = Failures()
    work = tempfile.mkdtemp(prefix="jamtiles-history-")
    minutes = sorted(os.path.join(series, n) for n in os.listdir(series) if n.endswith(".xml"))[:MINUTES]
    ids = [snapshot_id(m) for m in minutes]
    times = [START + 60 * k for k in range(MINUTES)]
    # minute -> relative name -> bytes, every kind's tree in one.
    trees = []
    for k, minute in enumerate(minutes):
        files = {}
        for kind, options in TREES:
            files.update(batch_tree(binary, minute, os.path.join(work, "trees", str(k), kind), *options))
        trees.append(files)
    path = os.path.join(work, "feed", "snapshot.xml")
    database = os.path.join(work, "history.db")
    os.makedirs(os.path.dirname(path))
    put_minute(minutes[0], path, times[0])
    options = ["--threads", "2", "--history", "1h", "--history-db", database]
    with Server(binary, path, *options) as server:
        failures.check(server.wait_for(ids[0]), "the first minute is not served")
        # The first minute serves before its event is sent (and kept), so a stream opened in
        # between may still receive that event.
        stream = Events(server.port, skip=ids[0])
        failures.check(stream.status == 200 and stream.headers.get("content-type") == "text/event-stream",
                       "/events: %d %s" % (stream.status, stream.headers))
        time.sleep(0.2)
        late = []
        for k in range(1, MINUTES):
            put_minute(minutes[k], path, times[k])
            failures.check(server.wait_for(ids[k]), "minute %d is not served" % k)
            served = time.time()
            if not stream.wait(k, 5):
                failures.append("no event for minute %d" % k)
                continue
            arrival, event_id, name, data = stream.events[k - 1]
            late.append(arrival - served)
            failures.check(event_id == ids[k] and name == "snapshot", "event %d: %s %s" % (k, event_id, name))
            changes = json.loads(data)
            failures.check(changes["id"] == ids[k] and changes["since"] == ids[k - 1] and
                           changes["time"] == iso(times[k]), "event %d data: %s" % (k, data[:200]))
        failures.check(all(delay < 1.0 for delay in late), "events later than a second: %s" % late)
        seen = list(stream.events)
        stream.close()

        # 1. The list and times.
        status, headers, body = server.get("/snapshots")
        listing = json.loads(body)
        failures.check(status == 200 and listing["current"] == ids[-1] and listing["history"] == 3600,
                       "/snapshots: %s" % body[:200])
        failures.check([(s["id"], s["time"]) for s in listing["snapshots"]] ==
                       [(ids[k], iso(times[k])) for k in reversed(range(MINUTES))],
                       "/snapshots lists %s" % listing["snapshots"])
        failures.check(all(s["jams"] > 0 for s in listing["snapshots"]), "/snapshots: jams")
        for k in range(MINUTES):
            for when in (times[k], times[k] + 30, times[k] + 59):
                status, _, body = server.get("/snapshots?at=" + iso(when))
                found = json.loads(body) if status == 200 else {}
                failures.check(status == 200 and found.get("id") == ids[k] and found.get("time") == iso(times[k]),
                               "?at=%s: %d %s" % (iso(when), status, body[:100]))
        status, _, body = server.get("/snapshots?at=" + iso(times[0] - 1))
        failures.check(status == 404 and "error" in json.loads(body), "?at= before the first: %d" % status)
        status, _, body = server.get("/snapshots?at=yesterday")
        failures.check(status == 400, "?at= that does not parse: %d" % status)
        status, _, body = server.get("/snapshots?at=2026-12-24T17:02:30%2B01:00")
        failures.check(status == 200 and json.loads(body).get("id") == ids[2], "?at= with an offset: %s" % body[:100])

        # 2. Every minute's tiles under its id, byte for byte.
        for k in range(MINUTES):
            wrong = fetch_tree(server, "/s/%s/" % ids[k], trees[k])
            failures.check(not wrong, "minute %d: /s/ID/ differs from the batch at %s" % (k, wrong[:5]))
        name = sorted(n for n in trees[0] if n.endswith(".png"))[0]
        status, headers, _ = server.get("/s/%s/%s" % (ids[0], name))
        failures.check(headers.get("cache-control") == "public, max-age=31536000, immutable",
                       "/s/ID/ Cache-Control: %s" % headers.get("cache-control"))
        failures.check(headers.get("x-snapshot") == ids[0], "/s/ID/ X-Snapshot")
        status, current_headers, _ = server.get("/" + name)
        status, pinned_headers, _ = server.get("/s/%s/%s" % (ids[-1], name))
        failures.check(current_headers.get("etag") and current_headers.get("etag") == pinned_headers.get("etag"),
                       "the ETag under /s/ID/ is today's: %s, %s" % (current_headers.get("etag"),
                                                                    pinned_headers.get("etag")))
        status, _, _ = server.get("/s/%s/%s" % (ids[0], name), headers={"If-None-Match": headers.get("etag", "")})
        failures.check(status == 304, "/s/ID/ revalidated: %d" % status)
        for document in ("tiles.json", "tiles@2x.json", "vector.json"):
            status, headers, body = server.get("/s/%s/%s" % (ids[1], document))
            tilejson = json.loads(body) if status == 200 else {}
            failures.check(status == 200 and all("/s/%s/" % ids[1] in url for url in tilejson.get("tiles", [""])) and
                           tilejson.get("jamtiles:snapshot") == ids[1] and
                           headers.get("cache-control") == "public, max-age=31536000, immutable",
                           "/s/ID/%s: %d %s" % (document, status, body[:200]))
        unknown = "0123456789abcdef0123456789abcdef"
        status, headers, body = server.get("/s/%s/%s" % (unknown, name))
        failures.check(status == 404 and headers.get("content-type") == "application/json" and
                       "not kept" in json.loads(body).get("error", ""), "an unknown id: %d %s" % (status, body))

        # 3. The changes between any two kept minutes.
        for a, b in ((0, 3), (1, 2), (4, 1), (0, 5), (2, 2)):
            status, _, body = server.get("/changes?since=%s&until=%s" % (ids[a], ids[b]))
            changes = json.loads(body) if status == 200 else {}
            if status != 200 or "changed" not in changes:
                failures.append("/changes %d..%d: %d %s" % (a, b, status, body[:200]))
                continue
            before, after = trees[a], trees[b]
            differing = {n for n in set(before) | set(after) if before.get(n) != after.get(n)}
            listed = listed_names(changes)
            # A listed name that neither tree has is a tile drawn blank in both; a vector
            # tile follows its records' digest, so it is listed with its changed .js.
            extra = {n for n in listed - differing if (n in before or n in after) and
                     not (n.endswith(".mvt") and n[:-4] + ".js" in differing)}
            failures.check(changes["id"] == ids[b] and changes["since"] == ids[a],
                           "/changes %d..%d names %s" % (a, b, body[:100]))
            failures.check(differing <= listed and not extra,
                           "/changes %d..%d: misses %s, lists unchanged %s" %
                           (a, b, sorted(differing - listed)[:5], sorted(extra)[:5]))
        status, _, body = server.get("/changes?since=" + ids[0])
        changes = json.loads(body)
        failures.check(changes.get("since") == ids[0] and "changed" in changes, "/changes since the first kept")

        # 4. Reconnecting with Last-Event-ID: exactly the events after it.
        again = Events(server.port, ids[2])
        again.wait(MINUTES - 3, 5)
        time.sleep(0.3)
        failures.check([(e[1], e[3]) for e in again.events] == [(e[1], e[3]) for e in seen[2:]],
                       "replay after minute 2: %s" % [e[1] for e in again.events])
        again.close()
        lost = Events(server.port, unknown)
        lost.wait(1, 5)
        failures.check(len(lost.events) == 1 and lost.events[0][2] == "reload" and
                       json.loads(lost.events[0][3]).get("id") == ids[-1], "an unknown Last-Event-ID: %s" % lost.events)
        lost.close()
    # 5. A restart: the same ids, the same bytes, the events kept.
    with Server(binary, path, *options) as server:
        failures.check(server.wait_for(ids[-1]), "the restarted server serves the last minute")
        status, _, body = server.get("/snapshots")
        failures.check([s["id"] for s in json.loads(body)["snapshots"]] == list(reversed(ids)),
                       "after a restart /snapshots: %s" % body[:300])
        for k in (0, 3):
            wrong = fetch_tree(server, "/s/%s/" % ids[k], trees[k])
            failures.check(not wrong, "after a restart minute %d differs at %s" % (k, wrong[:5]))
        again = Events(server.port, ids[0])
        again.wait(MINUTES - 1, 5)
        time.sleep(0.3)
        failures.check([(e[1], e[3]) for e in again.events] == [(e[1], e[3]) for e in seen],
                       "replay after a restart: %s" % [e[1] for e in again.events])
        again.close()
    # A shorter span: minutes older than the newest by more than it leave memory and file.
    with Server(binary, path, "--threads", "2", "--history", "150s", "--history-db", database) as server:
        failures.check(server.wait_for(ids[-1]), "the server with a shorter span serves")
        status, _, body = server.get("/snapshots")
        failures.check([s["id"] for s in json.loads(body)["snapshots"]] == list(reversed(ids[3:])),
                       "a shorter span keeps %s" % body[:300])
        name = sorted(trees[1])[0]
        status, _, body = server.get("/s/%s/%s" % (ids[1], name))
        failures.check(status == 404, "an id past the span: %d" % status)
        wrong = fetch_tree(server, "/s/%s/" % ids[3], trees[3])
        failures.check(not wrong, "the oldest kept minute after the drop differs at %s" % wrong[:5])
    with sqlite3.connect(database) as db:
        kept = [row[0] for row in db.execute("SELECT id FROM snapshots ORDER BY seq")]
    failures.check(kept == ids[3:], "the file keeps %s" % kept)
    # Without --history: the current one only, other ids 404; event streams are bounded.
    with Server(binary, path, "--threads", "2", "--event-streams", "2",
                "--event-heartbeat", "1") as server:
        server.wait_for(ids[-1])
        status, _, body = server.get("/snapshots")
        listing = json.loads(body)
        failures.check(listing["history"] == 0 and [s["id"] for s in listing["snapshots"]] == [ids[-1]],
                       "without --history: %s" % body[:200])
        status, _, _ = server.get("/s/%s/%s" % (ids[3], name))
        failures.check(status == 404, "without --history a past id: %d" % status)
        wrong = fetch_tree(server, "/s/%s/" % ids[-1], trees[-1])
        failures.check(not wrong, "without --history the current one under its id differs at %s" % wrong[:5])
        streams = [Events(server.port), Events(server.port)]
        refused = Events(server.port)
        failures.check([e.status for e in streams] == [200, 200] and refused.status == 503,
                       "streams past the limit: %s, %d" % ([e.status for e in streams], refused.status))
        refused.close()
        streams[0].close()
        until = time.time() + 10
        status = 0
        while time.time() < until and status != 200:
            # A closed stream's place is free once the server finds it gone, at the latest
            # at its next heartbeat.
            third = Events(server.port)
            status = third.status
            third.close()
            if status != 200:
                time.sleep(0.2)
        failures.check(status == 200, "a closed stream's place is not freed: %d" % status)
        failures.check(streams[1].comments >= 2, "heartbeats: %d comments" % streams[1].comments)
        streams[1].close()
    through_nginx(binary, path, minutes[-1], ids, database, trees, failures)
    return failures.report(work)


def through_nginx(binary, path, last, ids, database, trees, failures):
    if shutil.which("nginx") is None and not os.path.exists("/usr/sbin/nginx"):
        print("SKIP nginx is not installed")
        return
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with Server(binary, path, "--threads", "2", "--history", "1h", "--history-db", database) as server:
        failures.check(server.wait_for(ids[-1]), "the server behind nginx serves")
        proxy = subprocess.Popen([sys.executable, os.path.join(root, "scripts", "serve-nginx"), "--proxy",
                                  "127.0.0.1:%d" % server.port], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            port = int(re.search(r"http://127\.0\.0\.1:(\d+)/", proxy.stdout.readline()).group(1))
            stream = Events(port)
            failures.check(stream.status == 200, "/events through nginx: %d" % stream.status)
            time.sleep(0.3)
            # A new minute: its event comes through at once.
            with open(last, "rb") as f:
                data = f.read().replace(b"</jams>", b"<!-- one more minute --></jams>")
            with open(path + ".new", "wb") as out:
                out.write(data)
            os.utime(path + ".new", (START + 60 * MINUTES,) * 2)
            os.replace(path + ".new", path)
            wanted = __import__("hashlib").sha256(data).hexdigest()[:32]
            failures.check(server.wait_for(wanted), "the new minute behind nginx is not served")
            served = time.time()
            got = stream.wait(1, 5)
            failures.check(got and stream.events[0][1] == wanted and stream.events[0][0] - served < 1.0,
                           "the event through nginx: %s" % [(e[0] - served, e[1]) for e in stream.events])
            stream.close()
            name = sorted(trees[3])[0]
            proxied = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            answers = []
            for _ in range(2):
                proxied.request("GET", "/s/%s/%s" % (ids[3], name))
                response = proxied.getresponse()
                answers.append((response.status, response.getheader("Cache-Control"),
                                response.getheader("X-Cache-Status"), response.read()))
            proxied.close()
            failures.check(answers[1][0] == 200 and answers[1][3] == trees[3][name] and
                           answers[1][1] == "public, max-age=31536000, immutable" and answers[1][2] == "HIT",
                           "/s/ID/ through nginx: %s" % [a[:3] for a in answers])
        finally:
            _, errors = proxy.communicate(timeout=30)
        failures.check("[error]" not in errors, "nginx logged errors:\n" + errors)


if __name__ == "__main__":
    sys.exit(main())
