#include "serving/http_daemon.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "serving/event_stream.h"

namespace {

// What a connection keeps between the calls of one request.
struct GRequestState {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::size_t discarded = 0;  // bytes of a body, read past
};

// No route takes a body: one is read past up to this size, a larger one closes the
// connection.
constexpr std::size_t maximumBody = 64 * 1024;

void freeResponse(void* held) { delete static_cast<GHttpResponse*>(held); }

void requestCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<GRequestState*>(*state);
    *state = nullptr;
}

// A 304 without a body of known length: MHD writes a Content-Length for every buffer, and
// a chunked terminator for a response of unknown size, so the length is left out by a
// response of unknown size in the HTTP/1.0 manner, and the connection closes after it.
ssize_t noContent(void*, uint64_t, char*, size_t) { return MHD_CONTENT_READER_END_OF_STREAM; }

// An event stream's connection: what the reader sends from, and how it suspends and
// resumes the connection while its queue is empty.
struct GStreamHold {
    std::shared_ptr<GEventStream> stream;
    MHD_Connection* connection = nullptr;
};

ssize_t streamRead(void* held, uint64_t, char* buffer, size_t size) {
    GStreamHold& hold = *static_cast<GStreamHold*>(held);
    MHD_Connection* connection = hold.connection;
    const long got = hold.stream->take(buffer, size, [connection] { MHD_suspend_connection(connection); });
    if (got < 0) return MHD_CONTENT_READER_END_OF_STREAM;
    return static_cast<ssize_t>(got);
}

void freeStream(void* held) {
    GStreamHold* hold = static_cast<GStreamHold*>(held);
    hold->stream->detach();
    hold->stream->hub->release(hold->stream.get());
    delete hold;
}

// The query parameters that routes read, as one query.
std::string queryOf(MHD_Connection* connection) {
    std::string query;
    for (const char* name : {"since", "until", "at"}) {
        const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
        if (value == nullptr) continue;
        query += (query.empty() ? "" : "&") + std::string(name) + "=" + value;
    }
    return query;
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char*, size_t* uploadSize, void** state) {
    GHttpDaemon& daemon = *static_cast<GHttpDaemon*>(cls);
    if (*state == nullptr) {
        *state = new (std::nothrow) GRequestState;
        return *state == nullptr ? MHD_NO : MHD_YES;
    }
    GRequestState& progress = *static_cast<GRequestState*>(*state);
    if (*uploadSize > 0) {
        progress.discarded += *uploadSize;
        *uploadSize = 0;
        return progress.discarded > maximumBody ? MHD_NO : MHD_YES;
    }
    const auto start = progress.start;
    ++daemon.inFlight;
    struct Done {
        GHttpDaemon& daemon;
        ~Done() { --daemon.inFlight; }
    } done{daemon};

    GHttpRequest request;
    request.method = method;
    request.path = url;
    request.version = version;
    request.query = queryOf(connection);
    request.header = [connection](const char* name) {
        return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    };
    auto response = std::make_unique<GHttpResponse>();
    try {
        *response = daemon.server.answer(request);
    } catch (const std::exception& failure) {
        std::cerr << "jamtiles serve: " << method << " " << url << ": " << failure.what() << std::endl;
        *response = GHttpResponse();
        response->status = 500;
        response->headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        response->body = "Internal error.\n";
    }
    const int status = response->status;
    if (response->stream) {
        auto hold = std::make_unique<GStreamHold>();
        hold->stream = response->stream;
        hold->connection = connection;
        hold->stream->setWake([connection] { MHD_resume_connection(connection); });
        MHD_Response* reply = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &streamRead,
                                                                hold.get(), &freeStream);
        if (reply == nullptr) {
            hold->stream->detach();
            hold->stream->hub->release(hold->stream.get());
            return MHD_NO;
        }
        hold.release();
        for (const auto& header : response->headers) {
            MHD_add_response_header(reply, header.first.c_str(), header.second.c_str());
        }
        const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), reply);
        MHD_destroy_response(reply);
        daemon.server.count(GTileServer::kindOf(url), status, 0);
        return queued;
    }
    const std::string& body = response->content();
    GHttpResponse* held = response.get();
    // A 304's body is never sent: its buffer, the 200's body, gives the Content-Length.
    MHD_Response* reply = nullptr;
    if (status == 304 && body.empty()) {
        reply = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1, &noContent, held,
                                                  &freeResponse);
        if (reply != nullptr) {
            MHD_set_response_options(reply, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
        }
    } else {
        reply = MHD_create_response_from_buffer_with_free_callback_cls(
            status == 204 ? 0 : body.size(), const_cast<char*>(body.data()), freeResponse, held);
    }
    if (reply == nullptr) return MHD_NO;
    response.release();
    for (const auto& header : held->headers) {
        MHD_add_response_header(reply, header.first.c_str(), header.second.c_str());
    }
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), reply);
    MHD_destroy_response(reply);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    daemon.server.count(GTileServer::kindOf(url), status, seconds);
    return queued;
}

}  // namespace

GHttpDaemon::GHttpDaemon(GTileServer& server_, const std::string& host, int port,
                         const GHttpLimits& limits)
    : server(server_) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error("The address " + host + " cannot be resolved.");
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
    // Suspended connections: an event stream waits for its next event without a thread.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME;
    if (found->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
    daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), nullptr, nullptr, &answer, this,
        MHD_OPTION_SOCK_ADDR, found->ai_addr,
        MHD_OPTION_THREAD_POOL_SIZE, limits.threads,
        MHD_OPTION_CONNECTION_LIMIT, limits.connections,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.requestBytes,
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
        MHD_OPTION_NOTIFY_COMPLETED, &requestCompleted, nullptr,
        MHD_OPTION_END);
    if (daemon == nullptr) {
        throw std::runtime_error("Cannot listen on " + host + ":" + service + ": " +
                                 std::strerror(errno));
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    boundPort = info != nullptr ? info->port : port;
}

GHttpDaemon::~GHttpDaemon() { stop(0); }

void GHttpDaemon::stop(double graceSeconds) {
    if (daemon == nullptr) return;
    // The quiesced socket is ours to close, but only after MHD_stop_daemon: the daemon's
    // threads may still be polling it. Shutting it down at once refuses new connections
    // during the grace period.
    const MHD_socket listening = MHD_quiesce_daemon(daemon);
    if (listening != MHD_INVALID_SOCKET) ::shutdown(listening, SHUT_RDWR);
    // The event streams end (and their connections are resumed) before the daemon stops:
    // a suspended connection must not outlive it.
    server.closeStreams();
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(graceSeconds));
    const auto streamsUntil = std::max(until, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    while (server.openStreams() > 0 && std::chrono::steady_clock::now() < streamsUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (inFlight.load() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
}
