// The tile server apart from the sockets: takes each request from the HTTP side
// (serving/http_daemon.h), parses it once and hands it to its route (serving/routes.h);
// holds the snapshot being served and the ones before it (for what changed), and draws a
// snapshot's tiles ahead of its requests (--prerender).
#pragma once

#include <memory>
#include <string>

#include "serving/http_request.h"
#include "serving/server_state.h"

class GTileServer {
  public:
    explicit GTileServer(const GServerSettings& settings);

    GHttpResponse answer(const GHttpRequest& request);

    // A snapshot read and cut, now the one served (with prerender, once all its tiles are
    // drawn); or a load that failed, kept for
    // /snapshot and /metrics while the previous snapshot goes on serving.
    // bytes: its document, kept in the history (with --history).
    void publish(std::shared_ptr<const GServedSnapshot> snapshot, const std::string* bytes = nullptr);
    // Whether publish keeps a snapshot's document (with --history).
    bool keepsDocuments() const { return state.archive != nullptr; }
    void loadFailed(const std::string& message);
    // Ends the event streams (before the HTTP side stops).
    void closeStreams();
    std::size_t openStreams() const;
    std::shared_ptr<const GServedSnapshot> current() const;
    // The feed delivered the served snapshot again (the same bytes): it is followed. With
    // publish, this sets the snapshot's age of /healthz.
    void followed();

    // How many requests may draw at once to keep the tile maker busy.
    int drawingRequests() const { return state.maker.renderersHeld(); }
    // How many helper processes draw the small requested tiles (0: none).
    int requestHelpers() const { return state.maker.requestHelpers(); }

    // Counted by the HTTP side once a response went out.
    void count(const std::string& kind, int status, double seconds);

    // The label of a request path for the counters ("png", "js", "mvt", "tilejson", ...).
    static std::string kindOf(const std::string& path);

    // Draws every tile of the snapshot that the cache lacks, with every thread, into the cache.
    void prerender(const GServedSnapshot& snapshot);

  private:
    GServerState state;
};
