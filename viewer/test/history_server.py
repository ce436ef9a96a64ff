#!/usr/bin/env python3
"""A stand-in for `jamtiles serve --history` that the time bar's browser test runs when the
binary has no --history: the same routes (/tiles.json, tiles, /s/ID/..., /snapshots,
/changes, /events), each snapshot's tiles taken from a batch tree that the binary writes
for it.

    history_server.py JAMTILES_BINARY SNAPSHOT.xml

Watches SNAPSHOT.xml (its modification time is the snapshot's time, as for the real server)
and keeps every snapshot it sees. Says "listening on 127.0.0.1:PORT" and, for each
snapshot, "snapshot ID read and cut" on standard error, as the real server does.
"""
import datetime
import hashlib
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

BINARY, SNAPSHOT = sys.argv[1], sys.argv[2]
WORK = tempfile.mkdtemp(prefix="jamtiles-history-")
kept = []  # {id, time, jams, tree}, oldest first
changed = threading.Condition()


def iso(seconds):
    return datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse(text):
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc).timestamp()
    except ValueError:
        return None


def files(tree):
    """Tile name -> bytes of a batch tree."""
    found = {}
    for directory, _, names in os.walk(tree):
        for name in names:
            if re.fullmatch(r"\d+\.(png|js)", name):
                path = os.path.join(directory, name)
                with open(path, "rb") as handle:
                    found[os.path.relpath(path, tree)] = handle.read()
    return found


def read(path):
    data = open(path, "rb").read()
    ident = hashlib.sha256(data).hexdigest()[:32]
    if any(s["id"] == ident for s in kept):
        return
    tree = os.path.join(WORK, ident)
    os.mkdir(tree)
    subprocess.run([BINARY, "--grid", "3857", "--threads", "2", "13-14", path, tree], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    snapshot = {"id": ident, "time": iso(os.stat(path).st_mtime), "jams": data.count(b"<jam "),
                "files": files(tree)}
    with changed:
        kept.append(snapshot)
        changed.notify_all()
    print("history_server: snapshot %s read and cut" % ident, file=sys.stderr, flush=True)


def watch():
    seen = None
    while True:
        try:
            stamp = os.stat(SNAPSHOT).st_mtime_ns, os.stat(SNAPSHOT).st_ino
            if stamp != seen:
                seen = stamp
                read(SNAPSHOT)
        except OSError:
            pass
        time.sleep(0.05)


def find(ident):
    return next((s for s in kept if s["id"] == ident), None)


def change(before, after):
    """The /changes JSON from snapshot before (or None) to after."""
    old, new = (before or {"files": {}})["files"], after["files"]
    lists = {"changed": {"png": [], "js": [], "mvt": []}, "removed": {"png": [], "js": [], "mvt": []}}
    for name in sorted(set(old) | set(new)):
        kind = name.rsplit(".", 1)[1]
        if name not in new:
            lists["removed"][kind].append(name)
        elif old.get(name) != new[name]:
            lists["changed"][kind].append(name)
    return dict({"id": after["id"], "time": after["time"], "since": before["id"] if before else None}, **lists)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, kind="application/json", cache="no-cache"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", cache)
        if body is not None:
            self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def tilejson(self, snapshot, prefix):
        base = "http://%s/%s" % (self.headers.get("Host"), prefix)
        return {"tilejson": "3.0.0", "tiles": [base + "{z}/{x}/{y}.png"], "jamtiles:json": [base + "{z}/{x}/{y}.js"],
                "minzoom": 13, "maxzoom": 14, "scheme": "xyz", "tileSize": 256,
                "jamtiles:snapshot": snapshot["id"], "jamtiles:time": snapshot["time"],
                "jamtiles:changes": "http://%s/changes" % self.headers.get("Host")}

    def tile(self, snapshot, rest, cache, prefix):
        if rest == "tiles.json":
            return self.send(200, self.tilejson(snapshot, prefix), cache=cache)
        if not re.fullmatch(r"\d+/\d+/\d+\.(png|js)", rest):
            return self.send(404, {"error": "no such route"})
        body = snapshot["files"].get(rest)
        kind = "image/png" if rest.endswith(".png") else "application/json"
        return self.send(200, body, kind, cache) if body is not None else self.send(204, None, cache=cache)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        args = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        with changed:
            current = kept[-1] if kept else None
        match = re.fullmatch(r"/s/([0-9a-f]{32})/(.*)", path)
        if match:
            snapshot = find(match[1])
            if not snapshot:
                return self.send(404, {"error": "snapshot %s is not kept" % match[1]})
            return self.tile(snapshot, match[2], "public, max-age=31536000, immutable", "s/%s/" % snapshot["id"])
        if path == "/snapshots":
            listed = [{"id": s["id"], "time": s["time"], "jams": s["jams"]} for s in reversed(kept)]
            if "at" not in args:
                return self.send(200, {"current": current["id"], "history": 3600, "snapshots": listed})
            at = parse(args["at"].replace("%3A", ":"))
            if at is None:
                return self.send(400, {"error": "not a time"})
            found = next((s for s in listed if parse(s["time"]) <= at), None)
            return self.send(200, found) if found else self.send(404, {"error": "no snapshot kept at " + args["at"]})
        if path == "/changes":
            since, until = find(args.get("since", "")), find(args.get("until", current["id"]))
            if not since or not until:
                return self.send(200, {"id": current["id"], "time": current["time"], "since": args.get("since"), "reload": True})
            return self.send(200, change(since, until))
        if path == "/events":
            return self.events()
        return self.tile(current, path[1:], "public, max-age=30", "")

    def events(self):
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        last = self.headers.get("Last-Event-ID")
        with changed:
            ids = [s["id"] for s in kept]
            sent = ids.index(last) + 1 if last in ids else len(kept)
        try:
            if last and last not in ids:
                self.wfile.write(('event: reload\ndata: {"id": "%s", "time": "%s"}\n\n' % (ids[-1], kept[-1]["time"])).encode())
            while True:
                with changed:
                    changed.wait_for(lambda: len(kept) > sent, timeout=15)
                    fresh = [(kept[k - 1] if k else None, kept[k]) for k in range(sent, len(kept))]
                    sent = len(kept)
                for before, after in fresh:
                    self.wfile.write(("id: %s\nevent: snapshot\ndata: %s\n\n" % (after["id"], json.dumps(change(before, after)))).encode())
                if not fresh:
                    self.wfile.write(b": heartbeat\n\n")
                self.wfile.flush()
        except OSError:
            pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=watch, daemon=True).start()
    while not kept:
        time.sleep(0.05)
    print("history_server: listening on 127.0.0.1:%d" % server.server_address[1], file=sys.stderr, flush=True)
    server.serve_forever()


main()
