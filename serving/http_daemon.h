// The HTTP/1.1 side of the tile server, on GNU libmicrohttpd: keep-alive, a pool of
// threads each polling its own connections (epoll), limits on connections and on each
// request's memory (which bounds the request line and headers), an idle timeout, and a
// stop that takes no new connection and lets the requests in flight finish.
#pragma once

#include <atomic>
#include <string>

#include "serving/tile_server.h"

struct MHD_Daemon;

struct GHttpLimits {
    unsigned threads = 8;
    unsigned connections = 1024;
    unsigned idleSeconds = 30;
    std::size_t requestBytes = 32 * 1024;  // a connection's buffer: request line and headers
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

    // For the access handler.
    GTileServer& server;
    std::atomic<int> inFlight{0};

  private:
    MHD_Daemon* daemon = nullptr;
    int boundPort = 0;
};
