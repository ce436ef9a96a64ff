#!/usr/bin/env python3
"""Slow clients cannot keep the tile server from answering others.

    slow_clients_test.py JAMTILES SAMPLE.xml

1. Default settings: 1,100 connections from one address, each sending one header line a
   second and never finishing its request head (reopened as soon as the server closes
   one): a client from another address is answered within a second, again and again,
   while they go on.
2. --header-timeout 2 --max-connections 61: a kept-alive connection and 60 such
   connections from 60 addresses take every slot. Each is closed 2 s after it opened (not at once, and not never), so a new
   client is answered within a few seconds; a head that comes slowly but whole within the
   bound is answered; a kept-alive connection idle longer than the bound still answers
   its next request.
"""
import os
import resource
import selectors
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server  # noqa: E402


class SlowClients:
    """count connections from the given source addresses (round robin), each sending one
    header line every period seconds; closed ones are noted (and reopened if asked)."""

    def __init__(self, port, addresses, count, period, reopen):
        self.port, self.addresses, self.period, self.reopen = port, addresses, period, reopen
        self.selector = selectors.DefaultSelector()
        self.opened = {}    # socket -> (time opened, source address)
        self.lifetimes = []  # seconds from opening to the server's close
        self.stopping = False
        self.lock = threading.Lock()
        for k in range(count):
            self.open(addresses[k % len(addresses)])
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\0" * 8)
        s.bind((address, 0))
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
        except OSError:
            s.close()
            return
        s.setblocking(False)
        self.opened[s] = (time.monotonic(), address)
        self.selector.register(s, selectors.EVENT_READ)

    def drop(self, s):
        opened, address = self.opened.pop(s)
        self.lifetimes.append(time.monotonic() - opened)
        self.selector.unregister(s)
        s.close()
        return address

    def run(self):
        line = 0
        closed = []
        next_line = time.monotonic() + self.period
        while not self.stopping:
            for key, _ in self.selector.select(0.05):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    closed.append(self.drop(key.fileobj))
            if time.monotonic() >= next_line:
                # Closed ones come back once a period, as a persistent attacker's would.
                if self.reopen:
                    for address in closed:
                        self.open(address)
                closed = []
                line += 1
                for s in list(self.opened):
                    try:
                        s.send(b"X-Slow-%d: %d\r\n" % (line, line))
                    except OSError:
                        pass
                next_line += self.period

    def stop(self):
        self.stopping = True
        self.thread.join()
        for s in list(self.opened):
            s.close()


def answered(port, source="127.0.0.2", timeout=1.0, path="/healthz"):
    """Seconds until a plain request from source has its status line, or None."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as s:
            s.settimeout(max(0.01, timeout - (time.monotonic() - start)))
            s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            if not s.recv(64).startswith(b"HTTP/1.1 "):
                return None
    except OSError:
        return None
    return time.monotonic() - start


def check_one_address_flood(binary, sample, failures):
    with Server(binary, sample) as server:
        if answered(server.port, timeout=20) is None:
            failures.append("flood: the server does not answer at all")
            return
        attack = SlowClients(server.port, ["127.0.0.1"], 1100, 1.0, reopen=True)
        try:
            time.sleep(1.5)
            held = len(attack.opened)
            slow = []
            for _ in range(8):
                seconds = answered(server.port, timeout=1.0)
                if seconds is None:
                    slow.append("unanswered")
                time.sleep(0.5)
            failures.check(not slow, "flood of 1,100 slow connections from one address: "
                           "%d of 8 requests from another address were not answered within "
                           "a second (%d attacking connections open)" % (len(slow), held))
        finally:
            attack.stop()


def check_head_deadline(binary, sample, failures):
    with Server(binary, sample, "--header-timeout", "2", "--max-connections", "61") as server:
        if answered(server.port, timeout=20) is None:
            failures.append("deadline: the server does not answer at all")
            return
        # Kept alive past the head bound, well within the idle timeout.
        kept = server.connection()
        server.get("/healthz", connection=kept)
        addresses = ["127.0.1.%d" % k for k in range(1, 61)]
        attack = SlowClients(server.port, addresses, 60, 0.5, reopen=False)
        try:
            time.sleep(0.3)
            seconds = answered(server.port, timeout=6.0)
            failures.check(seconds is not None and seconds < 4.0,
                           "deadline: a new client while 60 slow connections hold every slot "
                           "was answered after %s s (the slow ones must go at 2 s)" % seconds)
            # A head that trickles in but is whole within the bound.
            with socket.create_connection(("127.0.0.1", server.port), timeout=10,
                                          source_address=("127.0.0.3", 0)) as s:
                for part in (b"GET /healthz HTTP/1.1\r\n", b"Host: x\r\n", b"X-A: 1\r\n", b"\r\n"):
                    s.sendall(part)
                    time.sleep(0.4)
                reply = s.recv(64)
            failures.check(reply.startswith(b"HTTP/1.1 "),
                           "deadline: a head sent in 1.6 s of parts was not answered: %r" % reply[:40])
            until = time.monotonic() + 6
            while attack.opened and time.monotonic() < until:
                time.sleep(0.1)
            failures.check(not attack.opened,
                           "deadline: %d of 60 slow connections still open 6 s after they "
                           "opened (--header-timeout 2)" % len(attack.opened))
            early = [t for t in attack.lifetimes if t < 1.5]
            late = [t for t in attack.lifetimes if t > 3.6]
            failures.check(not early and not late,
                           "deadline: slow connections lived %s s, not about 2 s"
                           % sorted(round(t, 2) for t in early + late)[:10])
        finally:
            attack.stop()
        try:
            status2, _, _ = server.get("/healthz", connection=kept)
        except OSError as error:
            status2 = error
        failures.check(status2 in (200, 503),
                       "deadline: a kept-alive connection idle 8 s (past --header-timeout 2, "
                       "within the idle timeout) was not answered again: %s" % status2)
        kept.close()


def main():
    binary, sample = sys.argv[1], sys.argv[2]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    failures = Failures()
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        check_one_address_flood(binary, sample, failures)
        check_head_deadline(binary, sample, failures)
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())
