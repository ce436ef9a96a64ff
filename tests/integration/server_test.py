#!/usr/bin/env python3
"""The tile server answers what the batch writes, with the headers a cache needs, and
follows its snapshot file.

    server_test.py JAMTILES SAMPLE.xml GENERATE_SNAPSHOT.py SERIES_DIR

1. Every tile of the batch trees (--grid 3857: PNG, @2x, MVT; --grid 3395: PNG and @2x)
   fetched from one server has the tree's bytes, for the sample and a city-sized
   generated snapshot; tiles the trees lack (every neighbour of theirs) answer 204.
   The city's are also those bytes when the polling threads draw the small tiles
   themselves (three polling threads a helper). Drawn in the server's own threads
   (--draw-in threads), the sample's tiles are those
   bytes too, and a tile's records are made only when asked for: a PNG request caches the
   image alone, its .js adds the records, a .js asked for first draws the image with it.
2. Headers: ETag and 304, Cache-Control within the interval and Expires, X-Snapshot, CORS,
   content types, gzip for JSON and vector tiles, HEAD, 405, 404s, 400 for a malformed
   request, the TileJSON documents with absolute URLs.
3. The feed: 503 until a first snapshot exists, a snapshot renamed over the file is
   served, /changes lists every tile whose bytes changed, a truncated snapshot keeps the
   last good one serving (and /snapshot, /metrics say why), SIGHUP reloads, SIGTERM exits 0.
"""
import concurrent.futures
import gzip
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server, batch_tree, replace_file, snapshot_id  # noqa: E402

TREES_3857 = [("png", ["--grid", "3857"]), ("2x", ["--grid", "3857", "--scale", "2"]),
              ("mvt", ["--grid", "3857", "--tiles", "mvt"])]
TREES_3395 = [("png", ["--grid", "3395"]), ("2x", ["--grid", "3395", "--scale", "2"])]


def neighbours(names, web):
    """Names of the tiles beside the trees' tiles, of every kind the trees have."""
    found = set()
    for name in names:
        stem, extension = name.rsplit(".", 1)
        suffix = "@2x" if stem.endswith("@2x") else ""
        stem = stem[:-3] if suffix else stem
        if web:
            zoom, x, y = (int(part) for part in stem.split("/"))
        else:
            zoom, rest = stem.split("/")
            zoom = int(zoom)
            x, y = (int(part) for part in rest.split("_"))
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                tile = ("%d/%d/%d" if web else "%d/%d_%d") % (zoom, x + dx, y + dy)
                found.add(tile + suffix + "." + extension)
    return found - set(names)


def fetch_all(server, items, clients=8):
    """(name, whether the answer is the bytes given, or 204 without a body for None) for
    every (name, bytes), over a few keep-alive connections at once."""
    items = list(items)
    results = []

    def work(part):
        connection = server.connection()
        found = []
        for name, data in part:
            status, _, body = server.get("/" + name, connection=connection)
            found.append((name, (status, body) == ((200, data) if data is not None else (204, b""))))
        connection.close()
        return found

    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        for found in pool.map(work, [items[k::clients] for k in range(clients)]):
            results += found
    return results


def check_identity(binary, snapshot, work, label, failures, prerender=False,
                   threads=("--threads", "8")):
    for grid, trees in (("3857", TREES_3857), ("3395", TREES_3395)):
        expected = {}
        for kind, options in trees:
            expected.update(batch_tree(binary, snapshot, os.path.join(work, label, grid, kind),
                                       *options))
        web = grid == "3857"
        extra_options = ["--prerender"] if prerender else []
        with Server(binary, snapshot, "--grid", grid, *threads, *extra_options) as server:
            failures.check(server.wait_for(snapshot_id(snapshot)), "%s: no snapshot" % label)
            wrong = [name for name, ok in fetch_all(server, expected.items()) if not ok]
            failures.check(not wrong, "%s grid %s: %d of %d tiles differ from the batch: %s"
                           % (label, grid, len(wrong), len(expected), sorted(wrong)[:5]))
            if prerender:
                metrics = server.get("/metrics")[2].decode()
                failures.check("jamtiles_cache_misses_total 0\n" in metrics,
                               "%s grid %s --prerender: tiles were drawn on request" % (label, grid))
            absent = sorted(neighbours(expected, web))
            if web:
                absent = [n for n in absent if "/-" not in n]
            absent = random.Random(1).sample(absent, min(len(absent), 3000))
            extra = [name for name, ok in fetch_all(server, ((n, None) for n in absent)) if not ok]
            failures.check(not extra, "%s grid %s: tiles the batch does not write answer: %s"
                           % (label, grid, extra[:5]))
            failures.check(len(absent) > 0, "%s: no absent tile was asked for" % label)
            code = server.stop()
            failures.check(code == 0, "%s: SIGTERM exits %s" % (label, code))


def check_headers(binary, snapshot, work, failures):
    tree = batch_tree(binary, snapshot, os.path.join(work, "headers"), "--grid", "3857")
    vector = batch_tree(binary, snapshot, os.path.join(work, "headers-mvt"), "--grid", "3857",
                        "--tiles", "mvt")
    png = sorted(n for n in tree if n.endswith(".png"))[len(tree) // 4]
    js = png[:-4] + ".js"
    mvt = sorted(vector)[0]
    ident = snapshot_id(snapshot)
    with Server(binary, snapshot, "--interval", "60") as server:
        failures.check(server.wait_for(ident), "headers: no snapshot")
        status, headers, body = server.get("/" + png)
        failures.check(status == 200 and headers.get("content-type") == "image/png",
                       "PNG: %s %s" % (status, headers.get("content-type")))
        etag = headers.get("etag", "")
        failures.check(etag.startswith('"') and etag.endswith('"') and len(etag) > 4,
                       "strong ETag: %r" % etag)
        failures.check(headers.get("x-snapshot") == ident, "X-Snapshot %r" % headers.get("x-snapshot"))
        failures.check(headers.get("access-control-allow-origin") == "*", "CORS on a tile")
        cache = headers.get("cache-control", "")
        age = int(cache.split("max-age=")[1]) if "max-age=" in cache else -1
        failures.check(cache.startswith("public") and 0 < age <= 60,
                       "Cache-Control %r: a max-age within the interval" % cache)
        failures.check("expires" in headers, "Expires")
        status, headers304, body304 = server.get("/" + png, {"If-None-Match": etag})
        failures.check(status == 304 and body304 == b"" and headers304.get("etag") == etag,
                       "If-None-Match: %d" % status)
        status, _, _ = server.get("/" + png, {"If-None-Match": '"other", W/' + etag})
        failures.check(status == 304, "If-None-Match list with a weak tag: %d" % status)
        status, _, _ = server.get("/" + png, {"If-None-Match": '"other"'})
        failures.check(status == 200, "If-None-Match of another tag: %d" % status)
        status, headers, body = server.get("/" + js, {"Accept-Encoding": "gzip"})
        failures.check(status == 200 and headers.get("content-encoding") == "gzip" and
                       gzip.decompress(body) == tree[js] and
                       headers.get("content-type") == "application/json",
                       "gzip JSON: %s %s" % (status, headers))
        status, headers, body = server.get("/" + js, {"Accept-Encoding": "gzip;q=0, br"})
        failures.check(status == 200 and "content-encoding" not in headers and body == tree[js],
                       "gzip refused by q=0")
        status, headers, body = server.get("/" + mvt, {"Accept-Encoding": "gzip, deflate"})
        failures.check(status == 200 and gzip.decompress(body) == vector[mvt] and
                       headers.get("content-type") == "application/vnd.mapbox-vector-tile",
                       "gzip MVT: %s" % status)
        status, headers, body = server.get("/" + png, method="HEAD")
        failures.check(status == 200 and body == b"" and
                       headers.get("content-length") == str(len(tree[png])),
                       "HEAD: %s %r" % (status, headers.get("content-length")))
        status, headers, _ = server.get("/" + png, method="POST")
        failures.check(status == 405 and "GET" in headers.get("allow", ""), "POST: %d" % status)
        status, _, _ = server.get("/" + png, method="DELETE")
        failures.check(status == 405, "DELETE: %d" % status)
        for path in ("/18/0/0.png", "/8/0/0.png", "/9/512/0.png", "/9/0/512.png", "/09/1/1.png",
                     "/9/01/1.png", "/9/1/1.gif", "/9/1/1@2x.mvt", "/9/1/1@3x.png", "/9/1.png",
                     "/nothing", "/../etc/passwd", "/9/1/1.png/x", "/9/-1/1.png"):
            status, _, _ = server.get(path)
            failures.check(status == 404, "%s: %d, not 404" % (path, status))
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
            raw.sendall(b"NOT A REQUEST\r\n\r\n")
            answer = raw.recv(100)
        failures.check(answer.startswith(b"HTTP/1.1 400"), "malformed request: %r" % answer[:40])
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
            raw.sendall(b"GET /" + png.encode() + b" HTTP/1.1\r\nHost: x\r\nX-Big: " +
                        b"a" * 100000 + b"\r\n\r\n")
            answer = raw.recv(100)
        failures.check(answer[:12] in (b"HTTP/1.1 431", b"HTTP/1.1 413", b"HTTP/1.1 414"),
                       "oversized headers refused: %r" % answer[:40])
        # Idle and slow clients (connections that send nothing, or half a request) hold no
        # thread: a request beside 300 of them is answered at once.
        idle = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(300)]
        for k, raw in enumerate(idle[:100]):
            raw.sendall(b"GET /" + png.encode() + b" HTTP/1.1\r\nHost: slow\r\n")
        started = time.time()
        status, _, body = server.get("/" + png)
        failures.check(status == 200 and body == tree[png] and time.time() - started < 2,
                       "a request beside idle and slow clients: %d in %.2f s" % (status, time.time() - started))
        for raw in idle:
            raw.close()
        # A body is read past: the answer is 405 and the connection goes on serving.
        connection = server.connection()
        connection.request("POST", "/" + png, body=b"x" * 1000)
        response = connection.getresponse()
        response.read()
        failures.check(response.status == 405, "POST with a body: %d" % response.status)
        status, _, _ = server.get("/" + png, connection=connection)
        failures.check(status == 200, "the connection after a POST: %d" % status)
        connection.close()
        for document, extension in (("/tiles.json", ".png"), ("/tiles@2x.json", "@2x.png"),
                                    ("/vector.json", ".mvt")):
            status, headers, body = server.get(document, {"Host": "tiles.example:8443"})
            data = json.loads(body)
            failures.check(status == 200 and data["tilejson"] == "3.0.0" and
                           data["tiles"] == ["http://tiles.example:8443/{z}/{x}/{y}" + extension],
                           "%s: %s" % (document, data.get("tiles")))
            failures.check(("vector_layers" in data) == (extension == ".mvt"),
                           "%s: vector_layers" % document)
        status, _, body = server.get("/tiles.json", {"Host": "evil\"host"})
        failures.check(json.loads(body)["tiles"][0].startswith("http://127.0.0.1:0/"),
                       "a Host header that is not a plain host is not echoed: %r" % body[:120])
        status, headers, body = server.get("/healthz")
        failures.check(status == 200, "/healthz: %d" % status)
    with Server(binary, snapshot, "--public-url", "https://maps.example/live/") as server:
        server.wait_for(ident)
        _, _, body = server.get("/vector.json")
        failures.check(json.loads(body)["tiles"] == ["https://maps.example/live/{z}/{x}/{y}.mvt"],
                       "--public-url: %r" % body[:200])


EMPTY = b'<?xml version="1.0"?>\n<snapshot><other/></snapshot>\n'


def check_refusals(binary, sample, work, failures):
    """--max-tiles refuses a snapshot at load; --allow-empty serves an empty one."""
    with Server(binary, sample, "--max-tiles", "3") as server:
        until = time.time() + 20
        state = {}
        while time.time() < until and not state.get("error"):
            state = json.loads(server.get("/snapshot")[2])
            time.sleep(0.02)
        failures.check("Too many tiles at zoom" in (state.get("error") or "") and state["id"] is None,
                       "--max-tiles: %s" % state)
        failures.check(server.get("/healthz")[0] == 503, "/healthz without a snapshot")
    empty = os.path.join(work, "empty.xml")
    with open(empty, "wb") as f:
        f.write(EMPTY)
    with Server(binary, empty, "--allow-empty") as server:
        failures.check(server.wait_for(snapshot_id(empty)), "--allow-empty: not served")
        failures.check(server.get("/13/5704/2741.png")[0] == 204, "--allow-empty: a tile is not 204")
        failures.check(json.loads(server.get("/snapshot")[2])["jams"] == 0, "--allow-empty: jams")


def metric(text, name):
    """The value of one Prometheus sample without labels, None when absent."""
    found = re.search(rb"^" + name.encode() + rb" (\S+)$", text, re.M)
    return float(found.group(1)) if found else None


def check_made_apart(binary, snapshot, work, failures):
    tree = batch_tree(binary, snapshot, os.path.join(work, "apart"), "--grid", "3857")
    pngs = sorted(n for n in tree if n.endswith(".png") and "@2x" not in n)
    with Server(binary, snapshot, "--draw-in", "threads") as server:
        failures.check(server.wait_for(snapshot_id(snapshot)), "apart: no snapshot")

        def cached():
            text = server.get("/metrics")[2]
            return (metric(text, "jamtiles_cache_entries"), metric(text, "jamtiles_cache_misses_total"),
                    metric(text, "jamtiles_cache_hits_total"))

        # The first: the tile of the largest records, which its PNG request leaves out.
        first = max(pngs, key=lambda n: len(tree[n[:-4] + ".js"]))
        second = pngs[len(pngs) // 3] if pngs[len(pngs) // 3] != first else pngs[0]
        steps = (("/" + first, 1, 1, 0), ("/" + first[:-4] + ".js", 2, 2, 0),
                 ("/" + second[:-4] + ".js", 4, 3, 0), ("/" + second, 4, 3, 1))
        for path, entries, misses, hits in steps:
            status, _, body = server.get(path)
            failures.check(status == 200 and body == tree[path[1:]], "apart: %s %d, not the batch's bytes" % (path, status))
            if path == "/" + first:
                held = metric(server.get("/metrics")[2], "jamtiles_cache_bytes")
                failures.check(held < len(tree[first]) + len(tree[first[:-4] + ".js"]),
                               "apart: a PNG request cached %d bytes, its records too" % held)
            failures.check(cached() == (entries, misses, hits),
                           "apart: after %s the cache holds %s entries, %s misses, %s hits; not %s" %
                           ((path,) + cached() + ((entries, misses, hits),)))
        # Every other PNG and .js, drawn by the request threads.
        wrong = [n for n in sorted(tree) if n.endswith((".png", ".js")) and server.get("/" + n)[2] != tree[n]]
        failures.check(not wrong, "apart: drawn in threads, %d of %d files differ: %s" % (len(wrong), len(tree), wrong[:5]))


def check_feed(binary, series, work, failures):
    minutes = sorted(os.path.join(series, n) for n in os.listdir(series) if n.endswith(".xml"))
    path = os.path.join(work, "feed", "snapshot.xml")
    os.makedirs(os.path.dirname(path))
    trees = [batch_tree(binary, minute, os.path.join(work, "feed-trees", str(k)), "--grid", "3857")
             for k, minute in enumerate(minutes[:3])]
    with Server(binary, path, "--threads", "2") as server:
        status, _, _ = server.get("/healthz")
        failures.check(status == 503, "/healthz before a first snapshot: %d" % status)
        status, headers, _ = server.get("/9/1/1.png")
        failures.check(status == 503 and "retry-after" in headers, "a tile before: %d" % status)
        replace_file(minutes[0], path)
        failures.check(server.wait_for(snapshot_id(minutes[0])), "the first snapshot is not served")
        first = snapshot_id(minutes[0])
        replace_file(minutes[1], path)
        failures.check(server.wait_for(snapshot_id(minutes[1])), "a renamed snapshot is not served")
        # Rewritten in place, as some feeds do.
        with open(minutes[2], "rb") as f, open(path, "wb") as out:
            out.write(f.read())
        failures.check(server.wait_for(snapshot_id(minutes[2])), "a rewritten snapshot is not served")
        status, _, body = server.get("/changes?since=" + first)
        changes = json.loads(body)
        failures.check(status == 200 and changes["id"] == snapshot_id(minutes[2]) and
                       changes["since"] == first, "/changes: %s" % body[:200])
        listed = set(changes["changed"]["png"] + changes["changed"]["js"] +
                     changes["removed"]["png"] + changes["removed"]["js"])
        before, after = trees[0], trees[2]
        differing = {n for n in set(before) | set(after) if before.get(n) != after.get(n)}
        failures.check(differing <= listed, "/changes misses %s" % sorted(differing - listed)[:5])
        failures.check(len(differing) > 0, "the series changed nothing")
        removed = set(changes["removed"]["png"])
        failures.check(all(n not in after for n in removed), "/changes: a removed tile exists")
        # One schema with a tree's change feed (changes.json's "changes" entries), polled
        # conditionally.
        failures.check(sorted(changes) == ["changed", "id", "removed", "since", "time"],
                       "/changes keys: %s" % sorted(changes))
        status, headers, _ = server.get("/changes?since=" + first)
        status, _, _ = server.get("/changes?since=" + first,
                                  headers={"If-None-Match": headers.get("etag", "")})
        failures.check(status == 304, "/changes polled with its ETag: %d" % status)
        status, _, body = server.get("/tiles.json")
        failures.check(json.loads(body).get("jamtiles:snapshot") == snapshot_id(minutes[2]),
                       "/tiles.json names the snapshot")
        status, _, body = server.get("/changes?since=" + snapshot_id(minutes[2]))
        same = json.loads(body)
        failures.check(all(not same[part][kind] for part in ("changed", "removed")
                           for kind in ("png", "js", "mvt")), "/changes since now lists tiles")
        status, _, body = server.get("/changes?since=0123456789abcdef0123456789abcdef")
        failures.check(json.loads(body).get("reload") is True, "an unknown id asks for a reload")
        status, _, _ = server.get("/changes")
        failures.check(status == 400, "/changes without since: %d" % status)

        # A truncated snapshot is refused; the last good one goes on serving. (Whether the
        # server's first look found no file yet depends on timing: count from here.)
        failed_before = metric(server.get("/metrics")[2], "jamtiles_snapshot_load_failures_total")
        with open(minutes[3], "rb") as f:
            data = f.read()
        with open(path + ".new", "wb") as out:
            out.write(data[: len(data) // 2])
        os.replace(path + ".new", path)
        until = time.time() + 20
        state = {}
        while time.time() < until:
            state = json.loads(server.get("/snapshot")[2])
            if state.get("error"):
                break
            time.sleep(0.02)
        failures.check(state.get("error") and state["id"] == snapshot_id(minutes[2]),
                       "a truncated snapshot: %s" % state)
        _, _, metrics = server.get("/metrics")
        failed = metric(metrics, "jamtiles_snapshot_load_failures_total")
        failures.check(failed == failed_before + 1 and
                       metric(metrics, "jamtiles_snapshot_load_error") == 1,
                       "/metrics: the failure (failures %s, then %s; error %s)" %
                       (failed_before, failed, metric(metrics, "jamtiles_snapshot_load_error")))
        status, _, body = server.get("/" + sorted(after)[0])
        failures.check(status == 200 and body == after[sorted(after)[0]],
                       "after a failed load the tiles are the last good snapshot's")
        # Every kind of refused snapshot, as a batch run refuses it, keeps the last good one.
        bad_name = os.path.join(os.path.dirname(series), "..", "e2e", "bad_name_too_long", "input.xml")
        refused = [(EMPTY, "holds no jam"), (open(bad_name, "rb").read(), "longer than 4096 bytes")]
        for data, message in refused:
            with open(path + ".new", "wb") as out:
                out.write(data)
            os.replace(path + ".new", path)
            until = time.time() + 20
            while time.time() < until:
                state = json.loads(server.get("/snapshot")[2])
                if message in (state.get("error") or ""):
                    break
                time.sleep(0.02)
            failures.check(message in (state.get("error") or "") and state["id"] == snapshot_id(minutes[2]),
                           "a snapshot that %s: %s" % (message, state))
        replace_file(minutes[2], path)
        # The same bytes as the served snapshot: not loaded again, but SIGHUP forces it.
        time.sleep(0.3)
        loads = [l for l in server.log if "read and cut" in l]
        server.process.send_signal(signal.SIGHUP)
        until = time.time() + 20
        while time.time() < until and len([l for l in server.log if "read and cut" in l]) == len(loads):
            time.sleep(0.02)
        failures.check(len([l for l in server.log if "read and cut" in l]) == len(loads) + 1,
                       "SIGHUP reloads the snapshot")
        state = json.loads(server.get("/snapshot")[2])
        failures.check(state["error"] is None, "a good load clears the error: %s" % state)
        failures.check(all(str(z) in state["tiles"] for z in range(9, 18)), "/snapshot tiles per level")
        _, _, metrics = server.get("/metrics")
        for name in (b"jamtiles_requests_total{kind=\"",
                     b"jamtiles_request_seconds_bucket{le=\"+Inf\"}", b"jamtiles_cache_hits_total",
                     b"jamtiles_cache_misses_total", b"jamtiles_snapshot_age_seconds",
                     b"jamtiles_snapshot_load_seconds"):
            failures.check(name in metrics, "/metrics lacks %s" % name.decode())
        code = server.stop()
        failures.check(code == 0, "SIGTERM exits %s" % code)
        failures.check(any("was not loaded" in l for l in server.log), "the failed load is logged")


def main():
    binary, sample, generator, series = sys.argv[1:5]
    failures = Failures()
    work = tempfile.mkdtemp(prefix="jamtiles-server-")
    city = os.path.join(work, "city.xml")
    with open(city, "w") as out:
        # Smaller under a sanitizer, which slows every drawing several times.
        jams = "400" if os.environ.get("JAMTILES_TEST_SANITIZED") else "2000"
        subprocess.run([sys.executable, generator, "--jams", jams, "--regions", "4", "--seed", "7"],
                       stdout=out, check=True)
    check_identity(binary, sample, work, "sample", failures)
    check_identity(binary, sample, work, "sample-prerendered", failures, prerender=True)
    check_identity(binary, city, work, "city", failures)
    # Three polling threads a helper: they draw the small tiles themselves, waiting for the
    # helpers, and hand the large ones (and the vector tiles) to the drawing threads.
    check_identity(binary, city, work, "city-pollers", failures,
                   threads=("--threads", "2", "--http-threads", "6"))
    check_headers(binary, sample, work, failures)
    check_made_apart(binary, sample, work, failures)
    check_refusals(binary, sample, work, failures)
    check_feed(binary, series, work, failures)
    return failures.report(work)


if __name__ == "__main__":
    sys.exit(main())
