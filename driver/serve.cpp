/*
 * Runs the long-lived tile server from its own command line. The options are read straight into
 * one settings object, or into locals that are translated after the parse, and refused with exit
 * code 1 where they contradict each other. The memory limit, the tile cache and the thread counts
 * are then settled against one another before anything starts. With the stop and reload signals
 * blocked, the server, the HTTP daemon and the snapshot feed are created in that order, each later
 * one using the server. The calling thread then does nothing but wait for signals, reloading on
 * one and shutting down on the others.
 */
#include "driver/serve.h"

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "base/platform.h"
#include "driver/options.h"
#include "plan/plan.h"
#include "serving/http_daemon.h"
#include "serving/snapshot_feed.h"
#include "serving/snapshot_history.h"
#include "serving/tile_server.h"

namespace {

// Printed on standard error after a refused command line, whether the parser or one of the later
// checks refuses it.
const char* const usage = "Usage: jamtiles serve [OPTIONS] SNAPSHOT.xml";

const char* const description =
    "Serves the map tiles of a jam snapshot over HTTP, drawn on request from the snapshot\n"
    "held in memory: under the tile trees' names (web grid: /{z}/{x}/{y}.png and .js,\n"
    "@2x.png and @2x.js, .mvt; --grid 3395: /{z}/{column}_{row}.png and .js), each with\n"
    "exactly the bytes a batch run writes with the same --grid, --names, --style,\n"
    "--driving-side and --left-hand-regions (both scales at once: the batch's --scale 1\n"
    "and 2); the TileJSON documents /tiles.json, /tiles@2x.json and /vector.json;\n"
    "/snapshot, /changes?since=ID, /healthz and /metrics; /snapshots, /s/ID/... (a kept\n"
    "snapshot's tiles, with --history) and /events (a stream of the snapshots as they are\n"
    "served).\n"
    "The file is watched (inotify, and its identity checked every --poll seconds): a new\n"
    "snapshot (renamed over it, rewritten, linked anew, behind a replaced symlink or\n"
    "directory) is read and cut while the previous one serves, then swapped in at once;\n"
    "SIGHUP reloads it. A snapshot that fails to load is logged and the previous one goes\n"
    "on serving. SIGTERM or SIGINT abandons a load (or prerender) under way, stops taking\n"
    "connections, lets requests in flight finish and exits 0.";

// Splits HOST:PORT and returns false when the text does not have that form. The outputs may
// already be changed by then, so a caller must not use them after false. "[::1]:8080" gives host
// "::1" and port 8080; ":8080" is refused because its host is empty.
bool splitListen(const std::string& listen, std::string& host, int& port) {
    // The last colon is the separator, since an IPv6 host has colons of its own. A text that ends
    // in the colon has no port and is refused here, so the digits below are not empty.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon + 1 >= listen.size()) return false;
    host = listen.substr(0, colon);
    // The size test keeps a lone "[" from counting as both brackets. "[]" leaves an empty host,
    // which the next check refuses.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string digits = listen.substr(colon + 1);
    // At most five digits keep the number within what stoi can hold: the largest is 99999. A sign
    // or a space is refused as well, though stoi would take it.
    if (host.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(digits);
    // Five digits can still exceed the range of a port: "70000" gets this far and is refused here.
    // 0 passes and asks for any free port.
    return port <= 65535;
}

}  // namespace

// Returns 0 after --help or a stop by signal, 1 when the command line is refused or the server
// fails. It blocks for as long as the server runs.
int runServe(int argc, char** argv) {
    CLI::App app(description, "jamtiles serve");
    app.set_help_flag("--help", "Print this help and exit");
    GServerSettings settings;
    // A reference into the settings, so options bound to the plan reach the server and the feed
    // without being copied over.
    GPlan& plan = settings.snapshot.plan;
    // The plan's defaults are set before the options are bound to it, so that they stay where the
    // command line says nothing.
    plan.given = true;
    plan.zooms = "9-17";
    // These locals hold option values as typed. They mean nothing to the server until they are
    // translated after the parse.
    int grid = 3857;
    std::string names = "1251";
    std::string listen = "127.0.0.1:8080";
    std::size_t cacheMiB = 256;
    std::string drawIn = "processes";
    app.add_option("--grid", grid,
                   "3857: web Mercator XYZ tiles (the default); 3395: the batch's default grid, "
                   "/{z}/{column}_{row}.png")
        ->check(CLI::IsMember({3395, 3857}));
    app.add_option("--zooms", plan.zooms, "Zoom level or range served, within 9..17 (default 9-17)");
    app.add_option("--names", names,
                   "1251: names must be representable in WINDOWS-1251 (the default); utf8: "
                   "every valid UTF-8 name")
        ->check(CLI::IsMember({"1251", "utf8"}));
    app.add_option("--max-tiles", plan.maximumTiles,
                   "Most tiles of one zoom level (overrides JAMTILES_MAX_TILES): a snapshot "
                   "with more is not loaded")
        ->check(CLI::PositiveNumber);
    app.add_option("--threads", plan.threads,
                   "Threads that read, cut and draw (overrides JAMTILES_THREADS; default: "
                   "every hardware thread)")
        ->check(CLI::Range(1, 1024));
    app.add_option("--draw-in", drawIn,
                   "processes: requested tiles are drawn and encoded by as many helper "
                   "processes as --threads, at most two thirds of the hardware threads and 64 "
                   "(the default: threads of one process contend in the drawing library); "
                   "threads: by the server's own threads")
        ->check(CLI::IsMember({"processes", "threads"}));
    app.add_option("--max-memory", plan.maximumMemoryMiB,
                   "MIB: the memory the server may take, counting the snapshot serving, the one "
                   "loading (its document, jams and every level) and the tile cache "
                   "(--cache-mb) (overrides JAMTILES_MAX_MEMORY_MB; default 1536): fewer "
                   "levels are cut at once, and a snapshot that needs more is not loaded (the "
                   "previous one goes on serving)")
        ->check(CLI::Range(16, 1048576));
    std::string drivingSide;
    addDrawingOptions(app, plan, drivingSide);
    // False because "-" cannot serve here: the snapshot is watched and read again, which needs a
    // named file.
    addInputOptions(app, plan, false);
    app.add_flag("--allow-empty", plan.allowEmpty,
                 "A snapshot without jams is served (every tile 204) instead of refused");
    app.add_option("--attribution", plan.attribution, "Attribution text of the TileJSON documents");
    app.add_option("--listen", listen, "HOST:PORT to listen on (default 127.0.0.1:8080; port 0: any free one)");
    app.add_option("--public-url", plan.publicUrl,
                   "URL: the absolute base of the TileJSON documents' tile URLs (without it: "
                   "http:// and the request's Host)");
    app.add_option("--interval", settings.interval,
                   "SECONDS between snapshots of the feed (default 60): tiles may be cached "
                   "until the next one is expected; /healthz answers 503 once the feed gave no "
                   "snapshot for three intervals")
        ->check(CLI::Range(1, 86400));
    app.add_option("--cache-mb", cacheMiB, "MiB of drawn tiles kept in memory (default 256, at most a quarter of "
                   "--max-memory); counted against --max-memory")
        ->check(CLI::Range(1, 1048576));
    app.add_flag("--prerender", settings.prerender,
                 "Draw every tile of a snapshot before it serves (the cache keeps those that did "
                 "not change); give --cache-mb room for all of them");
    std::string history;
    app.add_option("--history", history,
                   "DURATION (4h, 90m, 1h30m, 600s): keep every snapshot of that span behind the "
                   "newest, compressed, each served under /s/ID/ (immutable), listed by "
                   "/snapshots and found by /snapshots?at=TIME (default: none kept)");
    app.add_option("--history-db", settings.historyDb,
                   "FILE: the SQLite database the kept snapshots are written to and read back "
                   "from at the start (with --history)");
    app.add_option("--history-cuts", settings.pastCuts,
                   "Past snapshots kept cut for their tiles, least recently used out (default 2)")
        ->check(CLI::Range(1, 64));
    app.add_option("--event-streams", settings.eventStreams,
                   "Open /events streams at most (default 256; past it: 503)")
        ->check(CLI::Range(1, 100000));
    app.add_option("--event-heartbeat", settings.heartbeatSeconds,
                   "SECONDS between the heartbeat comments of an /events stream (default 15)")
        ->check(CLI::Range(0.1, 3600.0));
    double pollSeconds = 2;
    // 0 stands for "not given", as the option itself accepts 1 to 1024; the worker count then
    // takes its place.
    int httpThreads = 0;
    GHttpLimits limits;
    app.add_option("--poll", pollSeconds,
                   "SECONDS between checks of the snapshot file's identity (device, inode, "
                   "size, times) beside inotify, which sees no change made by another machine "
                   "on NFS or CephFS (default 2; 0: inotify alone)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--http-threads", httpThreads,
                   "Threads that poll the connections and answer the tiles already drawn "
                   "(default: --threads); drawing is on --threads threads of its own (twice "
                   "as many with the drawing helpers), but with half again as many polling "
                   "threads as drawing helpers a polling thread draws a small PNG tile itself, "
                   "waiting for a helper")
        ->check(CLI::Range(1, 1024));
    app.add_option("--busy-poll", limits.spinMicroseconds,
                   "MICROSECONDS a polling thread that answered from the cache and ran out of "
                   "requests stays awake for the next before it sleeps (default 50; 0: it "
                   "sleeps at once): under load it spares the thread and its clients a wake-up "
                   "a request, at the cost of that much CPU after each burst")
        ->check(CLI::Range(0, 100000));
    app.add_option("--max-connections", limits.connections,
                   "Connections open at once (default 1024); more wait to be accepted")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--max-connections-per-address", limits.connectionsPerAddress,
                   "Connections open at once from one client address (default: half of "
                   "--max-connections; 0: no limit); behind a proxy, every connection is the proxy's")
        ->check(CLI::Range(0, 1000000));
    app.add_option("--header-timeout", limits.headSeconds,
                   "SECONDS a new connection has to send a whole request head, however slowly "
                   "its bytes come (default 10); later requests on a kept-alive connection "
                   "have the 30 s idle timeout")
        ->check(CLI::Range(1, 3600));
    app.add_option("SNAPSHOT.xml", plan.snapshot, "The jam snapshot, watched for changes")->required();
    try {
        // Help arrives as an exception too, of a type derived from ParseError, so its handler has
        // to come first or --help would end as an error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << "jamtiles serve: " << error.what() << '\n' << usage << std::endl;
        return 1;
    }
    // Refusals after the parse look like the parser's own: the message, the usage line and exit
    // code 1.
    auto refuse = [](const std::string& message) {
        std::cerr << "jamtiles serve: " << message << '\n' << usage << std::endl;
        return 1;
    };
    // Taken from the final --max-connections, so it waits for the parse. The count tells an absent
    // option from an explicit 0, which means no limit. 1024 connections give 512 per address; 1
    // connection would give 0, hence the floor of 1.
    if (app.count("--max-connections-per-address") == 0) {
        limits.connectionsPerAddress = std::max(1u, limits.connections / 2);
    }
    std::string host;
    int port = 0;
    if (!splitListen(listen, host, port)) return refuse("--listen must be HOST:PORT, not \"" + listen + "\"");
    plan.grid = grid == 3857 ? GGrid::web : GGrid::elliptical;
    plan.utf8Names = names == "utf8";
    plan.drivingSide = drivingSideOf(drivingSide);
    // Needs the parsed app, since it asks whether --input was given.
    inputFormatGiven(app, plan);
    const std::string refusal = serveRefusal(plan);
    if (!refusal.empty()) return refuse(refusal);
    try {
        // Both steps can throw, for instance over a file the options name, and such a failure is
        // reported as a refusal before any thread or socket exists.
        prepareDrawing(plan);
        prepareLimits(plan);
        if (!plan.limits.memoryRefusal.empty()) return refuse(plan.limits.memoryRefusal);
    } catch (const std::exception& failure) {
        return refuse(failure.what());
    }
    // An empty text means no history was asked for, so it is not parsed; any other text must give
    // a positive number of seconds.
    if (!history.empty()) {
        settings.historySeconds = parseDuration(history);
        if (settings.historySeconds <= 0) return refuse("--history must be a duration such as 4h or 90m, not \"" + history + "\"");
    }
    if (!settings.historyDb.empty() && history.empty()) return refuse("--history-db needs --history");
    settings.renderers = plan.limits.workers;
    settings.drawingProcesses = drawIn == "processes";
    // Only the default shrinks to fit the memory limit: with 512 MiB the cache gets 128, with 1536
    // it keeps its 256, as a quarter would be 384. A size given by hand is left as it is and
    // checked below.
    if (app.count("--cache-mb") == 0 && plan.limits.memoryMiB > 0) {
        cacheMiB = std::min(cacheMiB, std::max<std::size_t>(1, plan.limits.memoryMiB / 4));
    }
    // MiB to bytes: 256 becomes 268435456.
    settings.cacheBytes = cacheMiB << 20;
    // A cache equal to the whole limit is refused as well, because the snapshots count against the
    // same limit.
    if (plan.limits.memoryMiB > 0 && cacheMiB >= plan.limits.memoryMiB) {
        return refuse("--cache-mb " + std::to_string(cacheMiB) + " leaves no room for a snapshot within " +
                      plan.limits.memoryBound);
    }
    // Tells the snapshot side how much of the shared limit the cache already claims.
    settings.snapshot.reservedBytes = settings.cacheBytes;
    settings.fallbackHost = listen;

    // The signals are taken by this thread alone, from sigwait, never by a worker.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
    // Must come before the server, the daemon and the feed are created: a new thread inherits the
    // mask of the one that starts it, and a thread without it could receive SIGTERM and end the
    // process at once. A signal that arrives during the start stays pending until sigwait takes
    // it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    try {
        // Declared first so that it is destroyed last, after the feed and the daemon that were
        // built on it.
        GTileServer server(settings);
        // Each polling thread answers its connections from the cache itself; a tile to draw
        // goes to a drawing thread while its connection waits (one for each tile the maker
        // takes at once: --threads, and as many again with the drawing helpers), so a poller
        // never blocks and a core needs no more than one.
        limits.threads = static_cast<unsigned>(httpThreads > 0 ? httpThreads : plan.limits.workers);
        // Asked of the server rather than computed from the options, so the server has to exist
        // before the daemon's limits are complete.
        limits.drawers = static_cast<unsigned>(server.drawingRequests());
        GHttpDaemon daemon(server, host, port, limits);
        // The brackets removed from an IPv6 host are put back for the log. The port comes from the
        // daemon, so --listen with port 0 shows the one really in use.
        std::cerr << "jamtiles serve: listening on " << (host.find(':') != std::string::npos ? "[" + host + "]" : host)
                  << ":" << daemon.port() << std::endl;
        GSnapshotFeed feed(server, plan.snapshot, settings.snapshot, pollSeconds);
        for (;;) {
            int signal = 0;
            // A non-zero result is an error and leaves no signal to act on, so the wait starts
            // again.
            if (sigwait(&signals, &signal) != 0) continue;
            // SIGHUP keeps the loop going; the other two signals in the set, SIGTERM and SIGINT,
            // fall through to the shutdown.
            if (signal == SIGHUP) {
                std::cerr << "jamtiles serve: SIGHUP, reading the snapshot again" << std::endl;
                feed.reload();
                continue;
            }
            std::cerr << "jamtiles serve: stopping" << std::endl;
            // A load under way is abandoned: what it made is not kept anyway.
            const bool loaderEnded = feed.stopWithin(0.2);
            // The feed was asked to stop first, so requests finish without a new snapshot being
            // started. They get the longer allowance, 5 against 0.5, only when the loader has
            // ended.
            daemon.stop(loaderEnded ? 5 : 0.5);
            if (!loaderEnded) {
                std::cerr << "jamtiles serve: a load under way is abandoned" << std::endl;
                // Ends the process here instead of returning, since a return would destroy the
                // feed, the daemon and the server while the load is still running.
                platform::exitNow(0);
            }
            return 0;
        }
    } catch (const std::exception& failure) {
        // No usage line here: by now the command line was accepted, and what failed is the start
        // or the running of the server, such as an address that cannot be bound.
        std::cerr << "jamtiles serve: " << failure.what() << std::endl;
        return 1;
    }
}
