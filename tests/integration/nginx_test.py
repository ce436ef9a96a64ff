#!/usr/bin/env python3
"""deploy/nginx-site.conf in a real nginx, serving a tree that --sync runs keep current.

    nginx_test.py JAMTILES SERIES_DIR

Types, gzip, CORS and caching headers; a tile that a later --sync run leaves alone answers
a conditional request with 304, a changed one with its new content; a missing tile is 204,
hidden files are never served, and nginx logs no error. A PMTiles archive in the tree is
served by byte ranges with CORS (also the preflight for Range), never gzipped, and a new
archive put in its place gets a new ETag.
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def get(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def check_archive(url, archive):
    failures = []
    with open(archive, "rb") as f:
        data = f.read()
    status, headers, body = get(url + "tiles/jams.pmtiles",
                                {"Range": "bytes=0-16383", "Accept-Encoding": "gzip"})
    if status != 206 or body != data[:16384]:
        failures.append("archive range: %d, %d bytes" % (status, len(body)))
    expected = {"Content-Type": "application/vnd.pmtiles", "Access-Control-Allow-Origin": "*",
                "Content-Range": "bytes 0-16383/%d" % len(data)}
    for name, value in expected.items():
        if headers.get(name) != value:
            failures.append("archive %s: %r" % (name, headers.get(name)))
    if "Content-Encoding" in headers or "ETag" not in headers:
        failures.append("archive encoding or ETag: %s" % headers)
    if "Content-Range" not in headers.get("Access-Control-Expose-Headers", ""):
        failures.append("archive does not expose Content-Range")
    whole = urllib.request.Request(url + "tiles/jams.pmtiles", method="HEAD")
    with urllib.request.urlopen(whole, timeout=10) as response:
        if response.headers.get("Accept-Ranges") != "bytes":
            failures.append("archive without Accept-Ranges: %s" % dict(response.headers))
    middle = get(url + "tiles/jams.pmtiles", {"Range": "bytes=20000-20099"})
    if middle[0] != 206 or middle[2] != data[20000:20100]:
        failures.append("archive middle range")
    request = urllib.request.Request(url + "tiles/jams.pmtiles", method="OPTIONS", headers={
        "Origin": "http://example.org", "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "range"})
    with urllib.request.urlopen(request, timeout=10) as response:
        if response.status != 204 or "Range" not in response.headers.get(
                "Access-Control-Allow-Headers", ""):
            failures.append("archive preflight: %d %s" % (response.status, dict(response.headers)))
    return failures


def main():
    binary, series = sys.argv[1], sys.argv[2]
    minutes = sorted(glob.glob(os.path.join(series, "minute-*.xml")))
    work = tempfile.mkdtemp(prefix="jamtiles-nginx-test-")
    os.chmod(work, 0o755)
    tree = os.path.join(work, "tiles")
    os.mkdir(tree)
    os.chmod(tree, 0o755)
    sync = [binary, "--sync", "--changes", "--grid", "3857", "--expired",
            os.path.join(work, "expired"), "13-15"]
    subprocess.run(sync + [minutes[0], tree], check=True, stdout=subprocess.DEVNULL)
    archive = os.path.join(tree, "jams.pmtiles")
    pmtiles = [binary, "--grid", "3857", "--format", "pmtiles", "13-15"]
    subprocess.run(pmtiles + [minutes[0], archive], check=True, stdout=subprocess.DEVNULL)
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "serve-nginx"), tree],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    failures = []
    try:
        line = server.stdout.readline()
        url = re.search(r"http://127\.0\.0\.1:\d+/", line).group(0)
        pngs = sorted(os.path.relpath(p, tree) for p in glob.glob(os.path.join(tree, "*", "*", "*.png")))
        first = {name: get(url + "tiles/" + name) for name in pngs}
        status, headers, body = first[pngs[0]]
        if status != 200 or headers.get("Content-Type") != "image/png":
            failures.append("png: %s %s" % (status, headers.get("Content-Type")))
        for header in ("ETag", "Last-Modified", "Cache-Control", "Access-Control-Allow-Origin"):
            if header not in headers:
                failures.append("png without %s" % header)
        status, headers, body = get(url + "tiles/" + pngs[0].replace(".png", ".js"),
                                    {"Accept-Encoding": "gzip"})
        if headers.get("Content-Type") != "application/json" or headers.get("Access-Control-Allow-Origin") != "*":
            failures.append("js headers: %s" % headers)
        if headers.get("Content-Encoding") != "gzip" and len(body) > 200:
            failures.append("js not gzipped")
        # Caching that follows the feed: tiles for half a minute, then revalidated; the feed
        # revalidated at every poll (304 while unchanged); the document briefly.
        if headers.get("Cache-Control") != "public, max-age=30, must-revalidate":
            failures.append("tile Cache-Control: %s" % headers.get("Cache-Control"))
        status, headers, body = get(url + "tiles/changes.json?since=0")
        if status != 200 or headers.get("Cache-Control") != "no-cache" or \
                json.loads(body)["changes"][0]["since"] is not None:
            failures.append("changes.json: %s %s" % (status, headers))
        elif get(url + "tiles/changes.json?since=1", {"If-None-Match": headers["ETag"]})[0] != 304:
            failures.append("an unchanged changes.json is not answered 304")
        status, headers, body = get(url + "tiles/tiles.json")
        if headers.get("Cache-Control") != "public, max-age=10, must-revalidate" or \
                json.loads(body).get("jamtiles:changes") != "changes.json":
            failures.append("tiles.json: %s %s" % (headers.get("Cache-Control"), body[:300]))
        if get(url + "tiles/13/1/1.png")[0] != 204:
            failures.append("a missing tile is not 204")
        if get(url + "tiles/.jamtiles-lock-13")[0] != 404:
            failures.append("a lock file is served")
        # Hidden files with a tile's extension, inside hidden directories or beside tiles.
        os.makedirs(os.path.join(tree, ".git"), exist_ok=True)
        for hidden in (".git/x.json", ".git/x.png", "13/.hidden.png", ".jams.pmtiles",
                       pngs[0].rsplit("/", 1)[0] + "/.5.js"):
            with open(os.path.join(tree, hidden), "w") as f:
                f.write("secret")
            os.chmod(os.path.join(tree, hidden), 0o644)
            status = get(url + "tiles/" + hidden)[0]
            if status != 404:
                failures.append("hidden %s answers %d" % (hidden, status))

        failures += check_archive(url, archive)
        etag = get(url + "tiles/jams.pmtiles", {"Range": "bytes=0-126"})[1].get("ETag")
        subprocess.run(pmtiles + [minutes[1], archive], check=True, stdout=subprocess.DEVNULL)
        if get(url + "tiles/jams.pmtiles", {"Range": "bytes=0-126"})[1].get("ETag") == etag:
            failures.append("a new archive kept the old ETag")

        before = {name: os.stat(os.path.join(tree, name)).st_mtime_ns for name in pngs}
        subprocess.run(sync + [minutes[1], tree], check=True, stdout=subprocess.DEVNULL)
        unchanged = changed = 0
        for name in pngs:
            etag = first[name][1]["ETag"]
            status, _, _ = get(url + "tiles/" + name, {"If-None-Match": etag})
            path = os.path.join(tree, name)
            if os.path.exists(path) and os.stat(path).st_mtime_ns == before[name]:
                unchanged += 1
                if status != 304:
                    failures.append("unchanged %s answered %d, not 304" % (name, status))
            elif os.path.exists(path):
                changed += 1
                if status != 200:
                    failures.append("changed %s answered %d, not 200" % (name, status))
        if unchanged == 0 or changed == 0:
            failures.append("the series should keep some tiles and change others (%d, %d)" %
                            (unchanged, changed))
        print("after the next minute: %d tiles answered 304, %d changed" % (unchanged, changed))
    finally:
        _, errors = server.communicate(timeout=30)  # closing its input stops nginx
        subprocess.run(["rm", "-rf", work])
    if "error" in errors:
        failures.append("nginx logged errors:\n" + errors)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
