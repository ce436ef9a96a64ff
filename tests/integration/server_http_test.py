#!/usr/bin/env python3
"""The tile server's answers as HTTP asks them to be, seen on the wire.

    server_http_test.py JAMTILES SAMPLE.xml

1. An HTTP/1.1 request without Host is answered 400 (RFC 9112 3.2); HTTP/1.0 needs none.
2. A 304 carries no Content-Length but the 200's (RFC 9110 8.6): the tile's length where
   the server holds the tile, none (and the connection closes) where it does not; the
   connection goes on serving after a 304 with a length.
3. The gzip and the plain bodies of `.js`, `.mvt` and /changes have distinct strong ETags
   and Vary: Accept-Encoding; If-None-Match is compared with the representation asked for.
   A PNG has one.
4. /changes is gzip-compressed for a client that takes it.
"""
import gzip
import os
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server, batch_tree, snapshot_id  # noqa: E402


def exchange(port, request, timeout=10, linger=0.05):
    """Sends raw request bytes; (status, [(name lower-cased, value)], body, closed): the
    first response, its body read by its Content-Length, and whether the server closed
    the connection within linger seconds after it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        raw.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = raw.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = [(n.strip().lower(), v.strip()) for n, _, v in (l.partition(":") for l in lines[1:])]
        lengths = [int(v) for n, v in headers if n == "content-length"]
        if lengths and status not in (204, 304):
            while len(rest) < lengths[0]:
                chunk = raw.recv(65536)
                if not chunk:
                    break
                rest += chunk
        body, extra = (rest[: lengths[0]], rest[lengths[0]:]) if lengths and status not in (204, 304) else (b"", rest)
        raw.settimeout(linger)
        try:
            more = raw.recv(65536)
            closed = more == b""
            extra += more
        except socket.timeout:
            closed = False
        if extra:
            # Bytes past the response: a body where none may be.
            headers.append(("x-test-trailing-bytes", repr(extra[:40])))
        return status, headers, body, closed


def get(path, headers=(), version="HTTP/1.1", host="127.0.0.1"):
    lines = ["GET %s %s" % (path, version)]
    if host is not None:
        lines.append("Host: " + host)
    lines += ["%s: %s" % pair for pair in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def header(headers, name):
    values = [v for n, v in headers if n == name]
    return values[0] if values else None


def check_host(port, failures):
    cases = [("HTTP/1.1", None, 400), ("HTTP/1.1", "127.0.0.1", 200), ("HTTP/1.0", None, 200),
             ("HTTP/1.0", "127.0.0.1", 200)]
    for version, host, expected in cases:
        for path in ("/tiles.json", "/healthz", "/nothing"):
            status = exchange(port, get(path, version=version, host=host))[0]
            want = expected if not (path == "/nothing" and expected == 200) else 404
            failures.check(status == want, "%s %s, Host %r: %d, not %d" % (path, version, host, status, want))


def check_304(port, cold_port, png, js, failures):
    """A 304's Content-Length: the 200's or none, never 0."""
    for name in (png, js):
        for encoding in ((), (("Accept-Encoding", "gzip"),)):
            status, headers, body, _ = exchange(port, get("/" + name, encoding))
            etag = header(headers, "etag")
            failures.check(status == 200 and etag, "%s %s: %d" % (name, encoding, status))
            status, headers304, _, closed = exchange(port, get("/" + name, encoding + (("If-None-Match", etag),)),
                                                     linger=1)
            lengths = [v for n, v in headers304 if n == "content-length"]
            failures.check(status == 304 and lengths == [str(len(body))] and not closed and
                           header(headers304, "x-test-trailing-bytes") is None,
                           "%s %s: a 304 of a tile the server holds: %d, Content-Length %s (the 200's: "
                           "%d), closed %s, %s" % (name, encoding, status, lengths, len(body), closed,
                                                   header(headers304, "x-test-trailing-bytes")))
            # A server that has not drawn the tile (its cache is its own) draws nothing
            # for a 304: no length at all.
            status, headers304, _, closed = exchange(cold_port, get("/" + name, encoding + (("If-None-Match", etag),)))
            lengths = [v for n, v in headers304 if n == "content-length"]
            failures.check(status == 304 and lengths == [] and
                           header(headers304, "transfer-encoding") is None and
                           header(headers304, "x-test-trailing-bytes") is None,
                           "%s %s: a 304 of a tile not drawn yet: %d, Content-Length %s, "
                           "Transfer-Encoding %s, %s" % (name, encoding, status, lengths,
                                                         header(headers304, "transfer-encoding"),
                                                         header(headers304, "x-test-trailing-bytes")))


def check_validators(port, ident, png, js, mvt, failures):
    """Per path: whether gzip is a representation of its own."""
    cases = [("/" + js, True), ("/" + mvt, True), ("/changes?since=" + ident, True),
             ("/" + png, False)]
    plain_headers = (("Accept-Encoding", "identity"),)
    gzip_headers = (("Accept-Encoding", "gzip"),)
    for path, compressible in cases:
        status, plain, plain_body, _ = exchange(port, get(path, plain_headers))
        status_gz, zipped, zipped_body, _ = exchange(port, get(path, gzip_headers))
        plain_tag, gzip_tag = header(plain, "etag"), header(zipped, "etag")
        failures.check(status == status_gz == 200 and plain_tag and gzip_tag and
                       not plain_tag.startswith("W/") and not gzip_tag.startswith("W/"),
                       "%s: %d %d, strong ETags %s %s" % (path, status, status_gz, plain_tag, gzip_tag))
        if compressible:
            failures.check(plain_tag != gzip_tag, "%s: one ETag %s for gzip and plain" % (path, plain_tag))
            failures.check(header(zipped, "content-encoding") == "gzip" and
                           gzip.decompress(zipped_body) == plain_body and
                           header(plain, "content-encoding") is None,
                           "%s: gzip %s, plain %s" % (path, header(zipped, "content-encoding"),
                                                      header(plain, "content-encoding")))
            failures.check("Accept-Encoding" in (header(plain, "vary") or "") and
                           "Accept-Encoding" in (header(zipped, "vary") or ""),
                           "%s: Vary %s / %s" % (path, header(plain, "vary"), header(zipped, "vary")))
        else:
            failures.check(plain_tag == gzip_tag and plain_body == zipped_body and
                           header(zipped, "content-encoding") is None,
                           "%s: one representation: %s %s" % (path, plain_tag, gzip_tag))
        # (request headers, tag sent, expected status)
        conditional = [(plain_headers, plain_tag, 304), (gzip_headers, gzip_tag, 304),
                       (plain_headers, "W/" + plain_tag, 304)]
        if compressible:
            conditional += [(gzip_headers, plain_tag, 200), (plain_headers, gzip_tag, 200)]
        for asked, tag, expected in conditional:
            status, headers, _, _ = exchange(port, get(path, asked + (("If-None-Match", tag),)))
            failures.check(status == expected, "%s %s If-None-Match %s: %d, not %d"
                           % (path, asked, tag, status, expected))
            if status == 304:
                failures.check(header(headers, "etag") == (gzip_tag if asked == gzip_headers else plain_tag),
                               "%s: the 304's ETag %s" % (path, header(headers, "etag")))


def main():
    binary, sample = sys.argv[1:3]
    failures = Failures()
    work = tempfile.mkdtemp(prefix="jamtiles-server-http-")
    tree = batch_tree(binary, sample, os.path.join(work, "png"), "--grid", "3857")
    vector = batch_tree(binary, sample, os.path.join(work, "mvt"), "--grid", "3857", "--tiles", "mvt")
    png = sorted(n for n in tree if n.endswith(".png"))[len(tree) // 4]
    js = png[:-4] + ".js"
    mvt = sorted(vector)[0]
    ident = snapshot_id(sample)
    with Server(binary, sample) as server, Server(binary, sample) as cold:
        failures.check(server.wait_for(ident) and cold.wait_for(ident), "no snapshot")
        check_host(server.port, failures)
        check_304(server.port, cold.port, png, js, failures)
        check_validators(server.port, ident, png, js, mvt, failures)
        # /changes answers 304 without computing its body: no length.
        status, headers, _, _ = exchange(server.port, get("/changes?since=" + ident))
        status, headers304, _, _ = exchange(server.port, get("/changes?since=" + ident,
                                                              (("If-None-Match", header(headers, "etag")),)))
        failures.check(status == 304 and header(headers304, "content-length") is None and
                       header(headers304, "x-test-trailing-bytes") is None,
                       "/changes 304: %d, Content-Length %s" % (status, header(headers304, "content-length")))
    return failures.report(work)


if __name__ == "__main__":
    sys.exit(main())
