"""What the tile server's tests share: a `jamtiles serve` process on a free port, its log,
keep-alive requests, snapshot ids, and batch trees to compare with."""
import hashlib
import http.client
import os
import re
import signal
import subprocess
import sys
import threading
import time


def snapshot_id(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:32]


def tree_files(root):
    """relative name -> bytes of every tile file of a batch tree (not its documents)."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            if name.endswith((".png", ".js", ".mvt")):
                path = os.path.join(directory, name)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, root)] = f.read()
    return files


def batch_tree(binary, snapshot, root, *options):
    os.makedirs(root, exist_ok=True)
    subprocess.run([binary, *options, "9-17", snapshot, root], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return tree_files(root)


def replace_file(source, target):
    """Puts a copy of source at target by rename, as a feed does."""
    temporary = target + ".new"
    with open(source, "rb") as f, open(temporary, "wb") as out:
        out.write(f.read())
    os.replace(temporary, target)


class Server:
    """jamtiles serve on a free port of 127.0.0.1; stopped with SIGTERM at the end."""

    def __init__(self, binary, snapshot, *options):
        self.process = subprocess.Popen(
            [binary, "serve", "--listen", "127.0.0.1:0", *options, snapshot],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.log = []
        self.port = None
        ready = threading.Event()

        def read():
            for line in self.process.stderr:
                self.log.append(line)
                found = re.search(r"listening on .*:(\d+)$", line.strip())
                if found:
                    self.port = int(found.group(1))
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(20) or self.port is None:
            raise RuntimeError("the server did not start: %s" % "".join(self.log))

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def get(self, path, headers=None, method="GET", connection=None):
        """(status, headers as a dict of lower-case names, body)."""
        own = connection is None
        connection = connection or self.connection()
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            body = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, body
        finally:
            if own:
                connection.close()

    def wait_for(self, wanted_id, seconds=30):
        """Waits until /snapshot serves wanted_id; returns whether it did."""
        import json
        until = time.time() + seconds
        while time.time() < until:
            try:
                status, _, body = self.get("/snapshot")
                if status == 200 and json.loads(body)["id"] == wanted_id:
                    return True
            except OSError:
                pass
            time.sleep(0.02)
        return False

    def stop(self, seconds=10):
        """SIGTERM; the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.reader.join(5)
        return code

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        code = self.stop()
        if kind is not None:
            # What the server said tells a crash from a test's fault.
            sys.stderr.write("the server exited with %s; the end of its log:\n%s" %
                             (code, "".join(self.log[-40:])))
