#!/usr/bin/env python3
"""deploy/nginx-site.conf in a real nginx, serving a tree that --sync runs keep current.

    nginx_test.py JAMTILES SERIES_DIR

Types, gzip, CORS and caching headers; a tile that a later --sync run leaves alone answers
a conditional request with 304, a changed one with its new content; a missing tile is 204,
hidden files are never served, and nginx logs no error.
"""
import glob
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


def main():
    binary, series = sys.argv[1], sys.argv[2]
    minutes = sorted(glob.glob(os.path.join(series, "minute-*.xml")))
    work = tempfile.mkdtemp(prefix="jamtiles-nginx-test-")
    os.chmod(work, 0o755)
    tree = os.path.join(work, "tiles")
    os.mkdir(tree)
    os.chmod(tree, 0o755)
    sync = [binary, "--sync", "--grid", "3857", "--expired", os.path.join(work, "expired"),
            "13-15"]
    subprocess.run(sync + [minutes[0], tree], check=True, stdout=subprocess.DEVNULL)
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
        if get(url + "tiles/13/1/1.png")[0] != 204:
            failures.append("a missing tile is not 204")
        if get(url + "tiles/.jamtiles-lock-13")[0] != 404:
            failures.append("a lock file is served")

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
