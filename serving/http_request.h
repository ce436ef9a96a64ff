// A request to the tile server as the HTTP side hands it in, the same request parsed once
// into what the handlers read (method, path, Host, the entity tags of If-None-Match, whether
// gzip is accepted, the query), the tile path of the batch trees' names, and the response
// that goes back. The parsers are pure functions (tests/unit/http_request_test.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "encoding/tile_kinds.h"

struct GMadeTile;
class GEventStream;

// As the HTTP side has it.
struct GHttpRequest {
    std::string method;
    std::string path;     // as sent, without the query
    std::string query;    // after '?', or empty
    std::string version;  // "HTTP/1.1"
    std::function<const char*(const char*)> header;  // nullptr when absent
    bool mayDraw = true;  // false: a tile the cache lacks is answered deferred, undrawn
    // Without mayDraw, a small tile of pixels the cache lacks is drawn all the same, by the
    // helper processes, while this thread waits (never for another thread's drawing); the
    // rest is answered deferred.
    bool mayDrawSmall = false;
};

struct GHttpResponse {
    static constexpr int deferred = 0;  // the status of a request that must draw: ask again
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                 // unless tile is given
    std::shared_ptr<const GMadeTile> tile;  // keeps the body below alive
    const std::string* tileBody = nullptr;
    // A stream of events (text/event-stream) that stays open: the HTTP side sends what is
    // queued on it as it comes, instead of a body.
    std::shared_ptr<GEventStream> stream;

    // The body; for a 304, the body a 200 would have (only its length is sent), or empty
    // when that is not known (then no length is sent).
    const std::string& content() const { return tileBody != nullptr ? *tileBody : body; }
};

// The request as the handlers read it.
struct GRequest {
    std::string method;
    std::string path;
    bool http11 = true;  // HTTP/1.1 or later: a Host header is required
    bool hasHost = false;
    std::string host;
    std::vector<std::string> ifNoneMatch;  // the tags listed, "W/" dropped; "*" as it is
    bool acceptsGzip = false;
    std::string query;
    std::string lastEventId;  // Last-Event-ID of a reconnecting event stream
    // Under a snapshot's own prefix ("/s/ID"): the path is the rest, the answer immutable.
    std::string pinned;
    bool mayDraw = true;  // as GHttpRequest::mayDraw
    bool mayDrawSmall = false;  // as GHttpRequest::mayDrawSmall

    // Whether If-None-Match names etag (weak comparison, as RFC 9110 asks of it).
    bool notModified(const std::string& etag) const;
    // The value of a query parameter, empty when absent.
    std::string parameter(const std::string& name) const;
};

GRequest parseRequest(const GHttpRequest& request);

// The entity tags of an If-None-Match list, each as it is quoted, "W/" dropped.
std::vector<std::string> parseEntityTags(const char* header);
// Whether Accept-Encoding takes gzip (a q of 0 refuses it).
bool acceptsGzip(const char* header);
// The value of name in a query ("a=1&since=ID"); the first one; empty when absent.
std::string queryParameter(const std::string& query, const std::string& name);
// Whether version names HTTP/1.1 or a later 1.x ("HTTP/1.0" and "HTTP/0.9" do not).
bool isHttp11(const std::string& version);

// A tile path: "/Z/X/Y" (web grid) or "/Z/COLUMN_ROW" (default grid), then a kind's
// suffix and extension.
struct GTilePath {
    int zoom = 0, x = 0, y = 0;
    const GTileKind* kind = nullptr;
};
// Whether path names a tile of a kind the grid has (3857, 3395), as this program writes
// the numbers; the range of the numbers is not checked.
bool parseTilePath(const std::string& path, int grid, GTilePath& tile);
// Whether the tile lies on the grid at its zoom.
bool insideGrid(const GTilePath& tile, int grid);
