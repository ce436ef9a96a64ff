// The HTTP/1.1 side of the tile server, on GNU libmicrohttpd: keep-alive, threads each
// polling their own connections (epoll; one thread accepts and deals the connections out
// in turn, so that each has its share) and answering from the cache at once,
// drawing threads for the requests that draw (their connections suspended meanwhile), limits on connections (in all and per
// client address) and on each request's memory (which bounds the request line and
// headers), an idle timeout, a deadline for each request head, and a stop that takes no
// new connection and lets the requests in flight finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "serving/tile_server.h"

struct MHD_Daemon;
struct MHD_Connection;

// Whether polling threads wait for the helper processes that draw their small tiles:
// then each keeps only one tile in flight, and the helpers stay busy only with half again
// as many polling threads as helpers. With fewer, the hand-off to a drawing thread (which
// the polling thread does not wait for) keeps more tiles in flight; with as many, it costs
// more: two more wake-ups of threads, each waiting for a core under load.
bool pollersDrawSmall(unsigned pollers, int requestHelpers);

struct GHttpLimits {
    // Threads that poll the connections and answer what the cache holds at once, and
    // threads that answer the requests that draw (their connections wait meanwhile).
    unsigned threads = 8;
    unsigned drawers = 8;
    unsigned connections = 1024;
    unsigned connectionsPerAddress = 512;  // half the connections; 0: no limit
    unsigned idleSeconds = 30;
    // A request head must be whole this long after its connection opened; a later one on
    // a kept-alive connection within idleSeconds of the previous answer. However slowly
    // its bytes come, a connection that sends no whole head is closed then.
    unsigned headSeconds = 10;
    std::size_t requestBytes = 32 * 1024;  // a connection's buffer: request line and headers
    // How long a polling thread that answered from the cache and ran out of work stays
    // awake, looking for more, before it sleeps: under load the next request comes within
    // it, and neither the thread nor the client that sends it pays for a wake-up. 0: it
    // sleeps at once.
    unsigned spinMicroseconds = 50;
};

// A connection's deadline for its next request head, kept for the watchdog, and its
// client's address, counted for the limit per address.
struct GConnectionWatch {
    int socket = -1;
    std::string address;  // the address's bytes
    bool counted = false;
    std::atomic<std::int64_t> deadline{0};  // steady-clock nanoseconds; 0: a request is being answered
    bool shut = false;                       // the watchdog closed it (under the watch lock)
};

class GHttpDaemon {
  public:
    // Listens on host:port (a name or a numeric address; port 0: any free port). Throws
    // std::runtime_error when it cannot.
    GHttpDaemon(GTileServer& server, const std::string& host, int port, const GHttpLimits& limits);
    ~GHttpDaemon();
    GHttpDaemon(const GHttpDaemon&) = delete;
    GHttpDaemon& operator=(const GHttpDaemon&) = delete;

    int port() const { return boundPort; }
    // Stops accepting, waits up to graceSeconds for the requests in flight, then closes
    // every connection.
    void stop(double graceSeconds);

    // For the access handler and the connection callbacks.
    GTileServer& server;
    const GHttpLimits limits;
    std::atomic<int> inFlight{0};
    void opened(GConnectionWatch* watch);
    void closed(GConnectionWatch* watch);  // nullptr: a connection without a watch
    // Hands a suspended connection's request to a drawing thread; false once the daemon
    // stops. respond answers it and resumes the connection.
    bool defer(MHD_Connection* connection, void* state);
    void respond(MHD_Connection* connection, void* state);
    // Resumes a suspended connection and wakes its polling thread.
    void resume(MHD_Connection* connection);
    std::atomic<int> suspended{0};  // connections suspended and not yet back with their answer
    std::atomic<bool> stopping{false};  // requests are answered on their polling thread
    // Whether a polling thread draws a small tile of pixels itself, waiting for a helper
    // process, instead of handing it to a drawing thread (see pollersDrawSmall).
    const bool drawsSmall;

  private:
    // One polling thread: its daemon, the connections accepted for it and not yet added,
    // and the eventfd that says there are some (or that the thread is to end).
    struct GPoller {
        MHD_Daemon* daemon = nullptr;
        int waker = -1;
        std::mutex lock;  // guards what follows
        struct Accepted {
            int socket;
            sockaddr_storage address;
            socklen_t length;
        };
        std::vector<Accepted> accepted;
        bool ending = false;
        std::thread thread;
    };

    // Accepts every connection and hands them to the polling threads in turn.
    void accept();
    void poll(GPoller& poller);
    void draw();
    // Shuts down every connection past its head deadline, a few times a second.
    void watchHeads();

    // One daemon a polling thread, each with its share of the connections.
    std::vector<std::unique_ptr<GPoller>> pollers;
    int listening = -1;
    int acceptWaker = -1;  // eventfd that ends the accepting
    std::thread acceptor;
    std::atomic<unsigned> open{0};  // connections handed to the daemons and not yet closed
    int boundPort = 0;
    std::mutex watchLock;  // guards what follows
    std::condition_variable watchWake;
    std::unordered_set<GConnectionWatch*> watched;
    std::unordered_map<std::string, unsigned> fromAddress;  // open connections per client address
    bool watching = true;
    std::thread watchdog;
    std::mutex jobLock;  // guards what follows
    std::condition_variable jobWake;
    std::deque<std::pair<MHD_Connection*, void*>> jobs;
    bool drawing = true;
    std::vector<std::thread> drawers;
};
