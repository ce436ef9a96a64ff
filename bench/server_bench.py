"""The tile server's benchmark, run by bench/run --server on each input:

(a) warm tiles: wrk, 64 keep-alive connections, over the snapshot's real PNG tile paths,
    every tile in the server's cache: requests/s against nginx serving the batch tree from
    disk with deploy/nginx-site.conf (one worker process per core), p50 and p99 latency;
(b) cold: every PNG tile of the snapshot requested once over 32 keep-alive connections (wrk
    walking the list once, walk_once) right after a load: tiles/s against the batch run's with
    every worker on the web grid;
(c) from the rename of a new snapshot over the file to /snapshot showing it;
(d) the server's peak RSS, the swap included;
(e) warm tiles on the same cores: the server (--threads T, --prerender) and nginx (T
    workers) each pinned to cores 0..T-1 with taskset, wrk pinned to the next four cores,
    for T = 4 and 8; five pairs of runs, alternating, medians: requests/s, p99, CPU time
    and voluntary context switches per request, and the medians of each pair's ratios.

    python3 bench/server_bench.py --warm JAMTILES SNAPSHOT.xml [--threads 4,8] [--runs 5] [--seconds 5]

runs (e) alone.
(f) on country.xml, serve --history over 240 minutes of it made with evolve.py (history_bench).

(g) cold against the batch at 4 and 15 threads (cold()), both ways of drawing of the server
    (--draw-in processes, its default, and threads) side by side with the batch at the same
    threads, each with its CPU time a tile (the server's helpers included, and its client's:
    the batch has every core to itself, the server shares them with wrk), and memory: the RSS per jam after a load, the peak during a swap against it,
    and what the drawing helpers hold.

    python3 bench/server_bench.py [--cold] [--rounds N] BINARY SNAPSHOT.xml
    (--cold: (g) only, with N rounds, default 3)
"""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WARM = """
local paths = {}
local at = 0
function init(args)
  for line in io.lines(args[1]) do paths[#paths + 1] = line end
  at = math.random(#paths)
end
function request()
  at = at % #paths + 1
  return wrk.format("GET", paths[at])
end
"""

def wrk(url, script, paths, connections, threads, seconds, extra=()):
    """wrk's output and its wall-clock seconds."""
    start = time.monotonic()
    result = subprocess.run(["wrk", "-c", str(connections), "-t", str(threads), "-d", "%ds" % seconds,
                             "--latency", "-s", script, url, "--", paths, *extra],
                            capture_output=True, text=True, check=True)
    return result.stdout, time.monotonic() - start


def rate_of(output):
    return float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))


def latency_of(output, percent):
    found = re.search(r"^\s+%d%%\s+([\d.]+)(us|ms|s)\s*$" % percent, output, re.M)
    value, unit = float(found.group(1)), found.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def errors_of(output):
    found = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    socket_errors = re.search(r"Socket errors: (.*)", output)
    return (int(found.group(1)) if found else 0), (socket_errors.group(1) if socket_errors else "none")


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) / 1024.0


class Server:
    def __init__(self, binary, snapshot, threads, cache_mb=4096, extra=()):
        # The cache is at most a quarter of the memory bound: a larger cache raises the bound.
        bound = ("--max-memory", str(4 * cache_mb)) if 4 * cache_mb > 1536 else ()
        self.process = subprocess.Popen([binary, "serve", "--listen", "127.0.0.1:0", "--threads",
                                         str(threads), "--cache-mb", str(cache_mb), *bound, *extra,
                                         snapshot],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        self.url = "http://127.0.0.1:%s" % re.search(r":(\d+)$", line.strip()).group(1)
        self.log = []
        import threading
        threading.Thread(target=lambda: self.log.extend(self.process.stderr), daemon=True).start()

    def snapshot(self):
        try:
            with urllib.request.urlopen(self.url + "/snapshot", timeout=5) as response:
                return json.loads(response.read())
        except OSError:
            return {}

    def wait_for(self, ident, timeout=120):
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            if self.snapshot().get("id") == ident:
                return time.monotonic()
            time.sleep(0.005)
        raise RuntimeError("the server did not load %s: %s" % (ident, "".join(self.log)))

    def stop(self):
        self.process.terminate()
        self.process.wait(20)


def tree_usage(root):
    """(CPU seconds, voluntary context switches) of root and every process below it, all
    their threads."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    pids, at = [root], 0
    while at < len(pids):
        pids += children.get(pids[at], [])
        at += 1
    ticks = os.sysconf("SC_CLK_TCK")
    cpu, switches = 0.0, 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / ticks
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                    switches += int(re.search(r"voluntary_ctxt_switches:\s+(\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            pass
    return cpu, switches


def pinned(cores, command):
    """command on the given cores (first, last)."""
    return ["taskset", "-c", "%d-%d" % cores] + command


def warm_pinned(binary, path, work, counts=(4, 8), runs=5, seconds=5, tree=None, names=None):
    """(e): per thread count T, the medians of (requests/s, p99 ms) of the server and of nginx
    on the same T cores, printed with their ratios."""
    cpus = os.cpu_count()
    os.chmod(work, 0o755)
    if tree is None:
        tree = os.path.join(work, "served-tree")
        os.mkdir(tree)
        os.chmod(tree, 0o755)
        subprocess.run([binary, "--grid", "3857", "9-17", path, tree], check=True,
                       stdout=subprocess.DEVNULL)
        names = sorted(os.path.relpath(os.path.join(d, n), tree)
                       for d, _, files in os.walk(tree) for n in files if n.endswith(".png"))
    paths = os.path.join(work, "warm-paths")
    with open(paths, "w") as f:
        f.write("".join("/%s\n" % n for n in names))
    nginx_paths = os.path.join(work, "warm-nginx-paths")
    with open(nginx_paths, "w") as f:
        f.write("".join("/tiles/%s\n" % n for n in names))
    script = os.path.join(work, "warm-pinned.lua")
    with open(script, "w") as f:
        f.write(WARM)
    feed = os.path.join(work, "warm-feed.xml")
    shutil.copyfile(path, feed)
    results = {}
    for threads in counts:
        if threads + 4 > cpus:
            print("   warm pinned, %d threads: needs %d cores, this machine has %d" % (threads, threads + 4, cpus))
            continue
        servers = (0, threads - 1)
        load = (threads, threads + 3)

        def run_server():
            process = subprocess.Popen(pinned(servers, [binary, "serve", "--listen", "127.0.0.1:0",
                                                        "--threads", str(threads), "--prerender",
                                                        "--cache-mb", "4096", "--max-memory", "16384", feed]),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            url = "http://127.0.0.1:%s" % re.search(r":(\d+)$", process.stderr.readline().strip()).group(1)
            import threading
            threading.Thread(target=lambda: process.stderr.read(), daemon=True).start()
            ident = snapshot_id(feed)
            until = time.monotonic() + 300
            while time.monotonic() < until:
                try:
                    with urllib.request.urlopen(url + "/snapshot", timeout=5) as response:
                        if json.loads(response.read()).get("id") == ident:
                            break
                except OSError:
                    pass
                time.sleep(0.05)
            try:
                wrk(url, script, paths, 64, 4, 2, ())  # every connection warm
                before = tree_usage(process.pid)
                output, _ = wrk_pinned(load, url, script, paths, seconds)
                after = tree_usage(process.pid)
            finally:
                process.terminate()
                process.wait(20)
            return output, after[0] - before[0], after[1] - before[1]

        def run_nginx():
            nginx = subprocess.Popen(pinned(servers, [sys.executable, os.path.join(ROOT, "scripts", "serve-nginx"),
                                                      "--workers", str(threads), tree]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                url = re.search(r"(http://127\.0\.0\.1:\d+)/", nginx.stdout.readline()).group(1)
                wrk(url, script, nginx_paths, 64, 4, 2, ())
                before = tree_usage(nginx.pid)
                output, _ = wrk_pinned(load, url, script, nginx_paths, seconds)
                after = tree_usage(nginx.pid)
            finally:
                nginx.communicate(timeout=30)
            return output, after[0] - before[0], after[1] - before[1]

        mine, theirs = [], []
        for run in range(runs):
            # Pairs in alternating order, so that a drift of the machine's other load
            # falls on both alike; the ratios are those of each pair.
            order = ((run_server, mine), (run_nginx, theirs))
            for runner, into in (order if run % 2 == 0 else order[::-1]):
                output, cpu, switches = runner()
                bad, socket_errors = errors_of(output)
                answered = int(re.search(r"(\d+) requests in", output).group(1))
                into.append((rate_of(output), latency_of(output, 50), latency_of(output, 99), bad,
                             socket_errors, 1e6 * cpu / answered, switches / answered))

        def median(rows, k):
            return sorted(row[k] for row in rows)[len(rows) // 2]

        def median_ratio(k):
            ratios = sorted(a[k] / b[k] for a, b in zip(mine, theirs))
            return ratios[len(ratios) // 2]

        rate, p50, p99 = median(mine, 0), median(mine, 1), median(mine, 2)
        nginx_rate, nginx_p50, nginx_p99 = median(theirs, 0), median(theirs, 1), median(theirs, 2)
        cpu, nginx_cpu = median(mine, 5), median(theirs, 5)
        switches, nginx_switches = median(mine, 6), median(theirs, 6)
        results[threads] = (median_ratio(0), median_ratio(2))
        print("   warm pinned, %d threads (servers on cores %d-%d, wrk on %d-%d, 64 connections, "
              "%d tile paths, medians of %d pairs): server %.0f requests/s, p50 %.2f ms, p99 %.2f ms; "
              "nginx %.0f requests/s, p50 %.2f ms, p99 %.2f ms; ratio %.2f (goal >= 1.1), p99 "
              "ratio %.2f (goal <= 2) (the medians of the pairs' ratios); CPU per request %.1f us against nginx's %.1f us (%.2fx), "
              "voluntary context switches per request %.3f against %.3f; non-2xx %s, socket "
              "errors %s" %
              (threads, servers[0], servers[1], load[0], load[1], len(names), runs, rate, p50, p99,
               nginx_rate, nginx_p50, nginx_p99, median_ratio(0), median_ratio(2),
               cpu, nginx_cpu, median_ratio(5), switches, nginx_switches,
               sum(row[3] for row in mine), ", ".join(sorted(set(row[4] for row in mine)))))
    return results


def wrk_pinned(cores, url, script, paths, seconds):
    start = time.monotonic()
    result = subprocess.run(pinned(cores, ["wrk", "-c", "64", "-t", "4", "-d", "%ds" % seconds,
                                           "--latency", "-s", script, url, "--", paths]),
                            capture_output=True, text=True, check=True)
    return result.stdout, time.monotonic() - start


def snapshot_id(path):
    import hashlib
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:32]


def rss_mib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"%s:\s+(\d+) kB" % field, f.read()).group(1)) / 1024.0


def children_rss_mib(pid):
    """The summed proportional set size of a process's children (the drawing helpers) and
    how many there are."""
    total = 0.0
    try:
        children = open("/proc/%d/task/%d/children" % (pid, pid)).read().split()
    except OSError:
        return 0.0, 0
    for child in children:
        try:
            with open("/proc/%s/smaps_rollup" % child) as f:
                total += int(re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M).group(1)) / 1024.0
        except (OSError, AttributeError):
            pass
    return total, len(children)


# The cold walk: every path of a list once, shared out among wrk's threads, each connection
# asking its next path when its last answer came. Each thread writes when it sent its first
# request and when its last answer came (CLOCK_MONOTONIC, through LuaJIT's FFI) and how many
# answers were not 2xx; the paths past a thread's share ask for /healthz and are not counted.
WALK = """
local ffi = require("ffi")
ffi.cdef[[
typedef struct { long tv_sec; long tv_nsec; } walk_timespec;
int clock_gettime(int clock, walk_timespec* t);
]]
local function now()
  local t = ffi.new("walk_timespec")
  ffi.C.clock_gettime(1, t)
  return tonumber(t.tv_sec) * 1e9 + tonumber(t.tv_nsec)
end
local count = 0
function setup(thread)
  thread:set("id", count)
  count = count + 1
end
local paths, at, answered, bad, began = {}, 0, 0, 0, nil
function init(args)
  local k = 0
  for line in io.lines(args[1]) do
    if k % tonumber(args[2]) == id then paths[#paths + 1] = line end
    k = k + 1
  end
end
function request()
  if began == nil then began = now() end
  at = at + 1
  if at > #paths then return wrk.format("GET", "/healthz") end
  return wrk.format("GET", paths[at])
end
function response(status, headers, body)
  answered = answered + 1
  if answered <= #paths and (status < 200 or status > 299) then bad = bad + 1 end
  if answered == #paths then
    io.write(string.format("walked %d %.0f %.0f %d\\n", #paths, began, now(), bad))
    io.flush()
    wrk.thread:stop()
  end
end
"""

COLD_CONNECTIONS = 32
COLD_CLIENT_THREADS = 4


def walk_once(url, names, work):
    """Every name asked for once over COLD_CONNECTIONS keep-alive connections (wrk, on
    COLD_CLIENT_THREADS threads): (seconds from the first request to the last answer, answers
    not 2xx, the client's CPU seconds)."""
    script = os.path.join(work, "cold-walk.lua")
    with open(script, "w") as f:
        f.write(WALK)
    shuffled = list(names)
    random.Random(1).shuffle(shuffled)  # as many clients at once ask, not level by level
    paths = os.path.join(work, "cold-paths")
    with open(paths, "w") as f:
        f.write("".join("/%s\n" % name for name in shuffled))
    before = os.times()
    client = subprocess.Popen(["wrk", "-c", str(COLD_CONNECTIONS), "-t", str(COLD_CLIENT_THREADS),
                               "-d", "3600s", "-s", script, url, "--", paths, str(COLD_CLIENT_THREADS)],
                              stdout=subprocess.PIPE, text=True)
    walked = []
    for line in client.stdout:
        if line.startswith("walked"):
            walked.append([float(x) for x in line.split()[1:]])
            if len(walked) == COLD_CLIENT_THREADS:
                break
    client.send_signal(2)  # SIGINT: wrk ends its (long) run and prints its summary
    client.communicate(timeout=30)
    after = os.times()
    if len(walked) < COLD_CLIENT_THREADS:
        raise RuntimeError("the cold walk ended early: %s" % walked)
    seconds = (max(w[2] for w in walked) - min(w[1] for w in walked)) / 1e9
    bad = int(sum(w[3] for w in walked)) + len(names) - int(sum(w[0] for w in walked))
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return seconds, bad, cpu


def cold_run(binary, feed, names, threads, draw_in, work):
    """Every PNG asked for once right after a load: (tiles/s, answers not 2xx, the server's
    CPU seconds (its helpers included), the client's CPU seconds)."""
    server = Server(binary, feed, threads, 256, extra=("--draw-in", draw_in))
    try:
        server.wait_for(snapshot_id(feed))
        before = tree_usage(server.process.pid)[0]
        seconds, bad, client_cpu = walk_once(server.url, names, work)
        server_cpu = tree_usage(server.process.pid)[0] - before
        return len(names) / seconds, bad, server_cpu, client_cpu
    finally:
        server.stop()


def cold(binary, path, work, rounds=3):
    """(g): cold tiles/s against the batch's at 4 and 15 threads, medians of rounds taken
    in turn (batch, processes, threads), and the memory of a load and a swap. The batch has
    the machine's cores to itself; the server shares them with its client (wrk), whose CPU
    time is printed beside the server's."""
    tree = os.path.join(work, "cold-tree")
    feed = os.path.join(work, "cold-feed.xml")
    shutil.copyfile(path, feed)
    names = None
    for threads in (4, 15):
        rates = {"batch": [], "processes": [], "threads": []}
        cpus = {"batch": [], "processes": [], "threads": []}
        clients = {"processes": [], "threads": []}
        bad = 0
        for _ in range(rounds):
            shutil.rmtree(tree, ignore_errors=True)
            os.mkdir(tree)
            start = time.monotonic()
            before = os.times()
            subprocess.run([binary, "--grid", "3857", "--threads", str(threads), "9-17", path, tree],
                           check=True, stdout=subprocess.DEVNULL)
            seconds = time.monotonic() - start
            after = os.times()
            if names is None:
                names = sorted(os.path.relpath(os.path.join(d, n), tree)
                               for d, _, files in os.walk(tree) for n in files if n.endswith(".png"))
            rates["batch"].append(len(names) / seconds)
            cpus["batch"].append((after.children_user - before.children_user) +
                                 (after.children_system - before.children_system))
            for draw_in in ("processes", "threads"):
                rate, failed, server_cpu, client_cpu = cold_run(binary, feed, names, threads, draw_in, work)
                rates[draw_in].append(rate)
                cpus[draw_in].append(server_cpu)
                clients[draw_in].append(client_cpu)
                bad += failed
        median = {key: sorted(values)[len(values) // 2] for key, values in rates.items()}

        def per_tile(values):
            return 1e6 * sorted(values)[len(values) // 2] / len(names)

        print("   server cold, %2d threads: %d PNG tiles each once by %d connections (wrk, %d "
              "threads) right after a load; the batch %.0f tiles/s (%.0f us CPU a tile, its read "
              "and cut included); drawn in helper processes %.0f tiles/s (%.2fx the batch, goal "
              ">= 1.0; the server %.0f us CPU a tile, its client %.0f us on the same cores); in the "
              "server's threads %.0f tiles/s (%.2fx; %.0f us, client %.0f us); medians of %d taken "
              "in turn; non-2xx %d" %
              (threads, len(names), COLD_CONNECTIONS, COLD_CLIENT_THREADS, median["batch"],
               per_tile(cpus["batch"]), median["processes"], median["processes"] / median["batch"],
               per_tile(cpus["processes"]), per_tile(clients["processes"]), median["threads"],
               median["threads"] / median["batch"], per_tile(cpus["threads"]),
               per_tile(clients["threads"]), rounds, bad))
    shutil.rmtree(tree, ignore_errors=True)
    memory(binary, path, work)


def memory(binary, path, work, extra=()):
    """The RSS after a load (per jam), the load's peak and the peak while a second snapshot
    of the same jams is read and swapped in."""
    feed = os.path.join(work, "memory-feed.xml")
    shutil.copyfile(path, feed)
    with open(path, "rb") as f:
        data = f.read()
    jams = data.count(b"<jam ") + data.count(b"<jam>")
    server = Server(binary, feed, os.cpu_count(), cache_mb=256, extra=extra)
    try:
        server.wait_for(snapshot_id(feed), timeout=600)
        time.sleep(0.5)
        loaded = rss_mib(server.process.pid)
        load_peak = rss_mib(server.process.pid, "VmHWM")
        helpers, helper_count = children_rss_mib(server.process.pid)
        with urllib.request.urlopen(server.url + "/metrics", timeout=5) as response:
            held = int(re.search(r"^jamtiles_snapshot_held_bytes (\d+)", response.read().decode(),
                                 re.M).group(1)) / 2**20
        staged = feed + ".new"
        with open(staged, "wb") as f:
            f.write(data + b"\n<!-- the next minute -->\n")
        os.replace(staged, feed)
        server.wait_for(snapshot_id(feed), timeout=600)
        swap_peak = rss_mib(server.process.pid, "VmHWM")
    finally:
        server.stop()
    print("   server memory (%d jams, no tile cached): RSS after a load %.1f MiB, %.2f KB per jam "
          "(goal <= 4); the load's peak %.1f MiB (%.2fx what it leaves, goal <= 1.5); peak with "
          "a swap %.1f MiB (%.2fx); the snapshot counts %.1f MiB held (%.2f KB per jam); the "
          "%d drawing helpers (%d threads) hold %.1f MiB (PSS)" %
          (jams, loaded, loaded * 1024 / jams, load_peak, load_peak / loaded, swap_peak,
           swap_peak / loaded, held, held * 1024 / jams, helper_count, os.cpu_count(), helpers))


def bench(binary, path, work):
    cold(binary, path, work)
    threads = os.cpu_count()
    tree = os.path.join(work, "served-tree")
    os.mkdir(tree)
    os.chmod(work, 0o755)
    os.chmod(tree, 0o755)
    start = time.monotonic()
    subprocess.run([binary, "--grid", "3857", "--threads", str(threads), "9-17", path, tree],
                   check=True, stdout=subprocess.DEVNULL)
    batch_seconds = time.monotonic() - start
    names = sorted(os.path.relpath(os.path.join(d, n), tree)
                   for d, _, files in os.walk(tree) for n in files if n.endswith(".png"))
    batch_rate = len(names) / batch_seconds
    paths = os.path.join(work, "paths")
    with open(paths, "w") as f:
        f.write("".join("/%s\n" % n for n in names))
    nginx_paths = os.path.join(work, "nginx-paths")
    with open(nginx_paths, "w") as f:
        f.write("".join("/tiles/%s\n" % n for n in names))
    warm_script = os.path.join(work, "warm.lua")
    with open(warm_script, "w") as f:
        f.write(WARM)

    feed = os.path.join(work, "feed.xml")
    shutil.copyfile(path, feed)
    server = Server(binary, feed, threads)
    try:
        server.wait_for(snapshot_id(feed))
        # (b) cold, right after the load: every tile once over 32 connections.
        seconds, bad, client_cpu = walk_once(server.url, names, work)
        cold_rate = len(names) / seconds
        print("   server cold: %d tiles, each once by %d connections right after a load: %.3f s, "
              "%.0f tiles/s (the client %.2f s CPU); the batch (%d workers, web grid): %.0f "
              "tiles/s; ratio %.2f (goal >= 0.8); non-2xx %d" %
              (len(names), COLD_CONNECTIONS, seconds, cold_rate, client_cpu, threads, batch_rate,
               cold_rate / batch_rate, bad))
        # (a) warm: every tile cached now.
        output, _ = wrk(server.url, warm_script, paths, 64, 4, 10)
        server_rate = rate_of(output)
        server_p50, server_p99 = latency_of(output, 50), latency_of(output, 99)
        bad, socket_errors = errors_of(output)
        # (c) a new snapshot renamed over the file: the same jams, other bytes.
        with open(path, "rb") as f:
            data = f.read()
        staged = feed + ".new"
        with open(staged, "wb") as f:
            f.write(data + b"\n<!-- the next minute -->\n")
        swap_start = time.monotonic()
        os.replace(staged, feed)
        shown = server.wait_for(snapshot_id(feed))
        swap = shown - swap_start
        # (d) the peak, the swap included.
        rss = peak_rss_mib(server.process.pid)
        with urllib.request.urlopen(server.url + "/metrics", timeout=5) as response:
            cached = int(re.search(rb"jamtiles_cache_bytes (\d+)", response.read()).group(1)) / 2**20
    finally:
        server.stop()
    # (d) again with the default cache (256 MiB), full: every tile asked for once, then a swap.
    shutil.copyfile(path, feed)
    server = Server(binary, feed, threads, 256)
    try:
        server.wait_for(snapshot_id(feed))
        walk_once(server.url, names, work)
        with open(staged, "wb") as f:
            f.write(data + b"\n<!-- the next minute -->\n")
        os.replace(staged, feed)
        server.wait_for(snapshot_id(feed))
        default_rss = peak_rss_mib(server.process.pid)
    finally:
        server.stop()

    nginx = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "serve-nginx"),
                              "--workers", str(threads), tree],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = re.search(r"(http://127\.0\.0\.1:\d+)/", nginx.stdout.readline()).group(1)
        output, _ = wrk(url, warm_script, nginx_paths, 64, 4, 10)
        nginx_rate = rate_of(output)
        nginx_p50, nginx_p99 = latency_of(output, 50), latency_of(output, 99)
    finally:
        nginx.communicate(timeout=30)
    print("   server warm (wrk, 64 connections, %d real tile paths): %.0f requests/s, p50 %.2f ms, "
          "p99 %.2f ms; nginx from disk: %.0f requests/s, p50 %.2f ms, p99 %.2f ms; ratio %.2f "
          "(goal >= 0.5); non-2xx %d, socket errors %s" %
          (len(names), server_rate, server_p50, server_p99, nginx_rate, nginx_p50, nginx_p99,
           server_rate / nginx_rate, bad, socket_errors))
    print("   server swap: rename to /snapshot showing the new id %.3f s (goal <= 1.5; the batch "
          "run: %.3f s); peak RSS with the swap %.0f MiB with %.0f MiB of tiles cached, %.0f MiB "
          "with the default cache (256 MiB) full (goal <= 1536)" %
          (swap, batch_seconds, rss, cached, default_rss))
    warm_pinned(binary, path, work, tree=tree, names=names)
    shutil.rmtree(tree)


def history_bench(binary, path, work, minutes=240):
    """(f) serve --history over a series of minutes of path made with evolve.py beside it: the
    history's bytes in memory and in its file, the first tile of a past snapshot not yet cut
    (15 clients at once), and the current snapshot's warm tiles with and without the history."""
    evolve = os.path.join(os.path.dirname(os.path.abspath(path)), "evolve.py")
    if not os.path.exists(evolve):
        print("   server history: no evolve.py beside %s, skipped" % path)
        return
    threads = os.cpu_count()
    series = os.path.join(work, "history-series")
    os.makedirs(series, exist_ok=True)
    subprocess.run([sys.executable, evolve, path, os.path.join(series, "minute"), "--minutes",
                    str(minutes - 1), "--seed", "1"], check=True, stdout=subprocess.DEVNULL)
    files = sorted(os.path.join(series, n) for n in os.listdir(series) if n.endswith(".xml"))
    start_time = 1798128000
    feed = os.path.join(work, "history-feed.xml")
    database = os.path.join(work, "history.db")

    def put(k):
        with open(files[k], "rb") as f:
            data = f.read()
        with open(feed + ".new", "wb") as out:
            out.write(data)
        os.utime(feed + ".new", (start_time + 60 * k,) * 2)
        os.replace(feed + ".new", feed)
        return hashlib_id(data)

    put(0)
    history = subprocess.Popen([binary, "serve", "--listen", "127.0.0.1:0", "--threads", str(threads),
                                "--history", "4h", "--history-db", database, feed],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    url = "http://127.0.0.1:%s" % re.search(r":(\d+)$", history.stderr.readline().strip()).group(1)
    import threading
    threading.Thread(target=lambda: [None for _ in history.stderr], daemon=True).start()
    # The same feed without a history, beside it: both have served the same minutes when
    # their warm tiles are compared.
    plain = Server(binary, feed, threads, 256)
    try:
        def served(base):
            try:
                with urllib.request.urlopen(base + "/snapshot", timeout=5) as response:
                    return json.loads(response.read()).get("id")
            except OSError:
                return None

        def wait(base, ident):
            until = time.monotonic() + 120
            while served(base) != ident and time.monotonic() < until:
                time.sleep(0.01)
            if served(base) != ident:
                raise RuntimeError("the server did not load %s" % ident)

        feed_start = time.monotonic()
        ids = []
        for k in range(len(files)):
            ids.append(put(k))
            wait(url, ids[-1])
            plain.wait_for(ids[-1])
        feed_seconds = time.monotonic() - feed_start
        # The last one is kept just after it serves.
        until = time.monotonic() + 10
        while True:
            with urllib.request.urlopen(url + "/metrics", timeout=5) as response:
                metrics = response.read().decode()
            kept = int(re.search(r"^jamtiles_history_snapshots (\d+)", metrics, re.M).group(1))
            if kept >= len(files) or time.monotonic() > until:
                break
            time.sleep(0.05)
        memory = int(re.search(r"^jamtiles_history_bytes (\d+)", metrics, re.M).group(1)) / 2**20
        on_disk = sum(os.path.getsize(database + suffix) for suffix in ("", "-wal")
                      if os.path.exists(database + suffix)) / 2**20
        history_rss = peak_rss_mib(history.pid)
        # The tiles of the current snapshot, from its batch tree.
        tree = os.path.join(work, "history-tree")
        os.makedirs(tree, exist_ok=True)
        subprocess.run([binary, "--grid", "3857", "--threads", str(threads), "9-17", files[-1], tree],
                       check=True, stdout=subprocess.DEVNULL)
        names = sorted(os.path.relpath(os.path.join(d, n), tree)
                       for d, _, found in os.walk(tree) for n in found if n.endswith(".png"))
        shutil.rmtree(tree)
        # (e1) the first tile of past snapshots not yet cut, 15 clients at once, each its own tile.
        import concurrent.futures
        firsts = []
        rng = random.Random(2)
        for k in sorted({len(ids) * part // 24 for part in (1, 6, 12, 20)}):
            chosen = rng.sample(names, 15)

            def one(name, ident=ids[k]):
                begin = time.monotonic()
                with urllib.request.urlopen("%s/s/%s/%s" % (url, ident, name), timeout=60) as response:
                    response.read()
                return time.monotonic() - begin

            with concurrent.futures.ThreadPoolExecutor(15) as pool:
                firsts.append(max(pool.map(one, chosen)))
        # (e2) the current snapshot's warm tiles with the full history and without one.
        paths = os.path.join(work, "history-paths")
        with open(paths, "w") as f:
            f.write("".join("/%s\n" % n for n in names))
        script = os.path.join(work, "history-warm.lua")
        with open(script, "w") as f:
            f.write(WARM)
        for base in (url, plain.url):
            # Every tile drawn once: warm.
            config = os.path.join(work, "history-warm.cfg")
            with open(config, "w") as f:
                for name in names:
                    f.write('url = "%s/%s"\noutput = "/dev/null"\n' % (base, name))
            subprocess.run(["curl", "-s", "-Z", "--parallel-max", "32", "-K", config], capture_output=True)
        rates = {url: [], plain.url: []}
        for _ in range(5):
            for base in (url, plain.url):
                output, _ = wrk(base, script, paths, 64, 4, 5)
                rates[base].append(rate_of(output))
        with_history = sorted(rates[url])[2]
        without = sorted(rates[plain.url])[2]
        plain_rss = peak_rss_mib(plain.process.pid)
    finally:
        history.terminate()
        history.wait(20)
        plain.stop()
    print("   server history: %d minutes fed in %.0f s, %d kept: %.1f MiB in memory, %.1f MiB in "
          "--history-db (goal <= 300 each); peak RSS %.0f MiB with it, %.0f MiB without (both fed "
          "at once)" %
          (len(files), feed_seconds, kept, memory, on_disk, history_rss, plain_rss))
    print("   server history: the first tile of a past snapshot not yet cut, 15 clients at once: "
          "%s s (goal <= 1.5)" % ", ".join("%.3f" % s for s in firsts))
    print("   server history: the current snapshot's warm tiles (wrk, 64 connections, medians of "
          "five, alternating): %.0f requests/s with the full history, %.0f without; ratio %.3f (goal >= 0.97)" %
          (with_history, without, with_history / without))
    shutil.rmtree(series)


def hashlib_id(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()[:32]


if __name__ == "__main__":
    import argparse
    parser = argparse.ArgumentParser(description="The tile server's benchmark on one snapshot: "
                                     "(e) with --warm, (f) with --history, (g) with --cold, else "
                                     "all but (e) and (f)")
    parser.add_argument("--warm", action="store_true", help="only warm tiles against nginx")
    parser.add_argument("--cold", action="store_true", help="only cold tiles and memory")
    parser.add_argument("--memory", action="store_true", help="only the memory of a load and a swap")
    parser.add_argument("--max-memory", help="MiB: the server's --max-memory (with --memory)")
    parser.add_argument("--history", action="store_true",
                        help="(f) alone: serve --history over 240 minutes of SNAPSHOT.xml")
    parser.add_argument("--minutes", type=int, default=240)
    parser.add_argument("--threads", default="4,8")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the cold measurement")
    parser.add_argument("binary")
    parser.add_argument("snapshot")
    options = parser.parse_args()
    if options.history:
        with tempfile.TemporaryDirectory() as directory:
            history_bench(os.path.abspath(options.binary), os.path.abspath(options.snapshot), directory,
                          options.minutes)
        sys.exit(0)
    with tempfile.TemporaryDirectory() as directory:
        if options.warm:
            warm_pinned(os.path.abspath(options.binary), os.path.abspath(options.snapshot), directory,
                        [int(t) for t in options.threads.split(",")], options.runs, options.seconds)
        elif options.memory:
            print(os.path.basename(options.snapshot))
            memory(os.path.abspath(options.binary), options.snapshot, directory,
                   ("--max-memory", options.max_memory) if options.max_memory else ())
        elif options.cold:
            print(os.path.basename(options.snapshot))
            cold(os.path.abspath(options.binary), options.snapshot, directory, options.rounds)
        else:
            bench(os.path.abspath(options.binary), options.snapshot, directory)
