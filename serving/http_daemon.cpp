#include "serving/http_daemon.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "serving/event_stream.h"

namespace {

// What a connection keeps between the calls of one request.
struct GRequestState {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::size_t discarded = 0;  // bytes of a body, read past
    bool counted = false;    // in the daemon's requests in flight
    bool suspended = false;  // in the daemon's suspended connections
    // A request answered on a drawing thread: its copy, and the answer once made.
    bool deferred = false;
    std::unique_ptr<GHttpResponse> ready;
    std::string method;
    std::string url;
    std::string version;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Requests this polling thread answered itself, from the cache: while it has some, it
// stays awake a while for the next. Connections that wait for drawing do not keep it awake.
thread_local std::uint64_t answeredHere = 0;

// No route takes a body: one is read past up to this size, a larger one closes the
// connection.
constexpr std::size_t maximumBody = 64 * 1024;

// Runs when the library drops its last reference to the reply; until then the response must live,
// because the reply points into its body.
void freeResponse(void* held) { delete static_cast<GHttpResponse*>(held); }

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

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wakes the thread that polls an eventfd; a counter at its limit is due to wake already.
void wake(int waker) {
    const std::uint64_t one = 1;
    if (::write(waker, &one, sizeof one) < 0) {
        // Due to wake already.
    }
}

GConnectionWatch* watchOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<GConnectionWatch*>(info->socket_context) : nullptr;
}

void requestCompleted(void* cls, MHD_Connection* connection, void** state,
                      MHD_RequestTerminationCode) {
    GHttpDaemon& daemon = *static_cast<GHttpDaemon*>(cls);
    auto* progress = static_cast<GRequestState*>(*state);
    // A connection that went before its answer was sent.
    if (progress != nullptr && progress->suspended) --daemon.suspended;
    if (progress != nullptr && progress->counted) --daemon.inFlight;
    delete progress;
    *state = nullptr;
    // The next request's head on this connection: within the idle timeout.
    if (GConnectionWatch* watch = watchOf(connection)) {
        watch->deadline.store(steadyNanoseconds() + std::int64_t{daemon.limits.idleSeconds} * 1000000000,
                              std::memory_order_relaxed);
    }
}

void connectionNotified(void* cls, MHD_Connection* connection, void** context,
                        MHD_ConnectionNotificationCode code) {
    GHttpDaemon& daemon = *static_cast<GHttpDaemon*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto* watch = new (std::nothrow) GConnectionWatch;
        if (watch == nullptr || info == nullptr) {
            delete watch;
            *context = nullptr;
            return;
        }
        watch->socket = info->connect_fd;
        const MHD_ConnectionInfo* client =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (client != nullptr && client->client_addr != nullptr) {
            const sockaddr* address = client->client_addr;
            if (address->sa_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
                watch->address.assign(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
            } else if (address->sa_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
                watch->address.assign(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
            }
        }
        watch->deadline.store(steadyNanoseconds() + std::int64_t{daemon.limits.headSeconds} * 1000000000,
                              std::memory_order_relaxed);
        daemon.opened(watch);
        *context = watch;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        daemon.closed(static_cast<GConnectionWatch*>(*context));
        *context = nullptr;
    }
}

MHD_Result copyHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<GRequestState*>(cls)->headers.emplace_back(key, value != nullptr ? value : "");
    return MHD_YES;
}

bool sameName(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

std::unique_ptr<GHttpResponse> failed(const std::string& method, const std::string& url,
                                      const std::exception& failure) {
    std::cerr << "jamtiles serve: " << method << " " << url << ": " << failure.what() << std::endl;
    auto response = std::make_unique<GHttpResponse>();
    response->status = 500;
    response->headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response->body = "Internal error.\n";
    return response;
}

// Sends response (its bytes are not copied: the library frees the response with them)
// and counts it.
MHD_Result send(GHttpDaemon& daemon, MHD_Connection* connection, const char* url,
                std::chrono::steady_clock::time_point start, std::unique_ptr<GHttpResponse> response) {
    const int status = response->status;
    if (response->stream) {
        auto hold = std::make_unique<GStreamHold>();
        hold->stream = response->stream;
        hold->connection = connection;
        GHttpDaemon* owner = &daemon;
        hold->stream->setWake([owner, connection] { owner->resume(connection); });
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

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char*, size_t* uploadSize, void** state) {
    GHttpDaemon& daemon = *static_cast<GHttpDaemon*>(cls);
    if (*state == nullptr) {
        // The head is whole: no deadline until this request is answered.
        if (GConnectionWatch* watch = watchOf(connection)) watch->deadline.store(0, std::memory_order_relaxed);
        *state = new (std::nothrow) GRequestState;
        return *state == nullptr ? MHD_NO : MHD_YES;
    }
    GRequestState& progress = *static_cast<GRequestState*>(*state);
    if (*uploadSize > 0) {
        progress.discarded += *uploadSize;
        *uploadSize = 0;
        return progress.discarded > maximumBody ? MHD_NO : MHD_YES;
    }
    if (progress.ready) {
        // Resumed: the drawing thread's answer.
        progress.suspended = false;
        --daemon.suspended;
        const MHD_Result queued = send(daemon, connection, url, progress.start, std::move(progress.ready));
        progress.counted = false;
        --daemon.inFlight;
        return queued;
    }
    if (progress.deferred) return MHD_YES;
    ++daemon.inFlight;
    progress.counted = true;

    const std::string kind = GTileServer::kindOf(url);
    GHttpRequest request;
    request.method = method;
    request.path = url;
    request.version = version;
    request.query = queryOf(connection);
    request.header = [connection](const char* name) {
        return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    };
    auto answerHere = [&] {
        auto response = std::make_unique<GHttpResponse>();
        try {
            *response = daemon.server.answer(request);
        } catch (const std::exception& failure) {
            response = failed(method, url, failure);
        }
        return response;
    };
    auto sendHere = [&](std::unique_ptr<GHttpResponse> response) {
        ++answeredHere;
        const MHD_Result queued = send(daemon, connection, url, progress.start, std::move(response));
        progress.counted = false;
        --daemon.inFlight;
        return queued;
    };
    // What the cache holds is answered here, on the polling thread, and with enough polling
    // threads a small tile of pixels to draw too (pollersDrawSmall); other tiles are not,
    // nor the feed's changes, worked out over every tile.
    if (kind != "changes") {
        request.mayDraw = false;
        request.mayDrawSmall = daemon.drawsSmall;
        std::unique_ptr<GHttpResponse> response = answerHere();
        if (response->status != GHttpResponse::deferred) return sendHere(std::move(response));
    }
    // Counted as suspended before the stop is looked at: a stop that began waits for the
    // count, or this request sees the stop and is answered here after all.
    ++daemon.suspended;
    if (daemon.stopping.load()) {
        --daemon.suspended;
        request.mayDraw = true;
        return sendHere(answerHere());
    }
    // To a drawing thread: the connection waits, its polling thread goes on with the others.
    progress.deferred = true;
    progress.method = method;
    progress.url = url;
    progress.version = version;
    progress.query = request.query;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &copyHeader, &progress);
    MHD_suspend_connection(connection);
    progress.suspended = true;  // counted above
    // Once the drawing threads are gone: answered here.
    if (!daemon.defer(connection, &progress)) daemon.respond(connection, &progress);
    return MHD_YES;
}

}  // namespace

bool pollersDrawSmall(unsigned pollers, int requestHelpers) {
    return requestHelpers > 0 && pollers * 2 >= static_cast<unsigned>(requestHelpers) * 3;
}

GHttpDaemon::GHttpDaemon(GTileServer& server_, const std::string& host, int port,
                         const GHttpLimits& limits_)
    : server(server_), limits(limits_),
      drawsSmall(pollersDrawSmall(std::max(1u, limits_.threads), server_.requestHelpers())) {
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
    auto refuse = [&](const std::string& why) {
        const int error = errno;
        stop(0);
        throw std::runtime_error("Cannot listen on " + host + ":" + service + ": " +
                                 (why.empty() ? std::string() : why + ": ") +
                                 (error != 0 ? std::strerror(error) : "failed") + ".");
    };
    listening = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listening < 0 || ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (found->ai_family == AF_INET6 &&
         ::setsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        ::bind(listening, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listening, SOMAXCONN) != 0) {
        refuse("");
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length) != 0) refuse("");
    boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    acceptWaker = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (acceptWaker < 0) refuse("an eventfd");
    // The library's own pool lets every thread accept from one socket: whichever wakes
    // first takes the connection, and a few threads end up with most of them. Here each
    // polling thread is a daemon of its own, given connections in turn.
    const unsigned threads = std::max(1u, limits.threads);
    for (unsigned k = 0; k < threads; ++k) {
        auto poller = std::make_unique<GPoller>();
        // The daemon has no thread of its own: its polling thread is ours (poll), which
        // stays awake a while when it runs out of work.
        poller->daemon = MHD_start_daemon(
            MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME |
                (found->ai_family == AF_INET6 ? MHD_USE_IPv6 : 0),
            0, nullptr, nullptr, &answer, this,
            MHD_OPTION_CONNECTION_LIMIT, limits.connections,
            MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.requestBytes,
            MHD_OPTION_NOTIFY_COMPLETED, &requestCompleted, this,
            MHD_OPTION_NOTIFY_CONNECTION, &connectionNotified, this,
            MHD_OPTION_END);
        if (poller->daemon == nullptr) refuse("the HTTP daemon");
        poller->waker = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (poller->waker < 0) {
            MHD_stop_daemon(poller->daemon);
            refuse("an eventfd");
        }
        pollers.push_back(std::move(poller));
    }
    for (auto& poller : pollers) {
        GPoller* one = poller.get();
        poller->thread = std::thread([this, one] { poll(*one); });
    }
    watchdog = std::thread([this] { watchHeads(); });
    for (unsigned k = 0; k < std::max(1u, limits.drawers); ++k) drawers.emplace_back([this] { draw(); });
    acceptor = std::thread([this] { accept(); });
}

void GHttpDaemon::accept() {
    std::size_t next = 0;
    for (;;) {
        // At the limit, new connections wait in the backlog until one closes.
        const bool full = open.load() >= limits.connections;
        pollfd fds[2] = {{listening, static_cast<short>(full ? 0 : POLLIN), 0}, {acceptWaker, POLLIN, 0}};
        if (::poll(fds, 2, full ? 10 : -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        while (open.load() < limits.connections) {
            sockaddr_storage client{};
            socklen_t length = sizeof client;
            const int connection = ::accept4(listening, reinterpret_cast<sockaddr*>(&client), &length,
                                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (connection < 0) {
                // Out of descriptors: the connections wait in the backlog a moment.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                break;
            }
            ++open;
            // Added to its daemon on the polling thread, the only one that runs the daemon.
            GPoller& poller = *pollers[next];
            {
                std::lock_guard<std::mutex> guard(poller.lock);
                poller.accepted.push_back(GPoller::Accepted{connection, client, length});
            }
            wake(poller.waker);
            next = (next + 1) % pollers.size();
        }
    }
}

// A daemon without a thread of its own is not woken by a resume: its polling thread is.
void GHttpDaemon::resume(MHD_Connection* connection) {
    // Once resumed, the connection may be answered and freed at once by its thread: its
    // daemon is looked up before.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_DAEMON);
    MHD_Daemon* const owner = info != nullptr ? info->daemon : nullptr;
    MHD_resume_connection(connection);
    for (const auto& poller : pollers) {
        if (owner == nullptr || poller->daemon == owner) wake(poller->waker);
    }
}

void GHttpDaemon::poll(GPoller& poller) {
    // Named as the library names the polling threads it starts.
    platform::nameThisThread("MHD-poll");
    const MHD_DaemonInfo* info = MHD_get_daemon_info(poller.daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const int events = info != nullptr ? info->epoll_fd : -1;
    const auto spin = std::chrono::microseconds(limits.spinMicroseconds);
    std::vector<GPoller::Accepted> adding;
    for (;;) {
        bool ending = false;
        {
            std::lock_guard<std::mutex> guard(poller.lock);
            adding.swap(poller.accepted);
            ending = poller.ending;
        }
        for (const GPoller::Accepted& connection : adding) {
            if (MHD_add_connection(poller.daemon, connection.socket,
                                   reinterpret_cast<const sockaddr*>(&connection.address),
                                   connection.length) != MHD_YES) {
                --open;  // closed by the library
            }
        }
        if (ending) return;
        adding.clear();
        const std::uint64_t answered = answeredHere;
        MHD_run_wait(poller.daemon, 0);
        // The daemon's epoll descriptor is readable while a connection has an event.
        pollfd fds[2] = {{events, POLLIN, 0}, {poller.waker, POLLIN, 0}};
        bool ready = false;
        if (spin.count() > 0 && answeredHere != answered) {
            const auto until = std::chrono::steady_clock::now() + spin;
            do {
                ready = ::poll(fds, 2, 0) > 0;
            } while (!ready && std::chrono::steady_clock::now() < until);
        }
        if (!ready) {
            // At least once a second, for the daemon's idle timeouts.
            MHD_UNSIGNED_LONG_LONG due = 1000;
            if (MHD_get_timeout(poller.daemon, &due) != MHD_YES) due = 1000;
            const int timeout = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(due, 1000));
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            if (::read(poller.waker, &count, sizeof count) < 0) {
                // Read by nobody else: nothing was due.
            }
        }
    }
}

GHttpDaemon::~GHttpDaemon() { stop(0); }

void GHttpDaemon::opened(GConnectionWatch* watch) {
    std::lock_guard<std::mutex> guard(watchLock);
    watched.insert(watch);
    if (limits.connectionsPerAddress == 0 || watch->address.empty()) return;
    unsigned& open = fromAddress[watch->address];
    if (open >= limits.connectionsPerAddress) {
        // One address too many: closed at once, before it is read.
        ::shutdown(watch->socket, SHUT_RDWR);
        watch->shut = true;
        return;
    }
    ++open;
    watch->counted = true;
}

// The library calls this before it closes the socket: once the watch is out of the set
// (under the lock), the watchdog can no longer touch a descriptor that is reused.
void GHttpDaemon::closed(GConnectionWatch* watch) {
    unsigned was = open.load();
    while (was > 0 && !open.compare_exchange_weak(was, was - 1)) {
    }
    if (watch == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(watchLock);
        watched.erase(watch);
        if (watch->counted) {
            const auto open = fromAddress.find(watch->address);
            if (open != fromAddress.end() && --open->second == 0) fromAddress.erase(open);
        }
    }
    delete watch;
}

bool GHttpDaemon::defer(MHD_Connection* connection, void* state) {
    {
        std::lock_guard<std::mutex> guard(jobLock);
        if (!drawing) return false;
        jobs.emplace_back(connection, state);
    }
    jobWake.notify_one();
    return true;
}

void GHttpDaemon::respond(MHD_Connection* connection, void* state) {
    GRequestState& progress = *static_cast<GRequestState*>(state);
    GHttpRequest request;
    request.method = progress.method;
    request.path = progress.url;
    request.version = progress.version;
    request.query = progress.query;
    request.header = [&progress](const char* name) -> const char* {
        for (const auto& header : progress.headers) {
            if (sameName(header.first, name)) return header.second.c_str();
        }
        return nullptr;
    };
    auto response = std::make_unique<GHttpResponse>();
    try {
        *response = server.answer(request);
    } catch (const std::exception& failure) {
        response = failed(progress.method, progress.url, failure);
    }
    progress.ready = std::move(response);
    resume(connection);
}

void GHttpDaemon::draw() {
    for (;;) {
        std::pair<MHD_Connection*, void*> job;
        {
            std::unique_lock<std::mutex> guard(jobLock);
            jobWake.wait(guard, [this] { return !jobs.empty() || !drawing; });
            // Every suspended connection is resumed before the daemon stops.
            if (jobs.empty()) return;
            job = jobs.front();
            jobs.pop_front();
        }
        respond(job.first, job.second);
    }
}

void GHttpDaemon::watchHeads() {
    std::unique_lock<std::mutex> guard(watchLock);
    while (watching) {
        watchWake.wait_for(guard, std::chrono::milliseconds(250));
        const std::int64_t now = steadyNanoseconds();
        for (GConnectionWatch* watch : watched) {
            const std::int64_t deadline = watch->deadline.load(std::memory_order_relaxed);
            if (watch->shut || deadline == 0 || deadline > now) continue;
            // The connection's thread sees the end of the stream and closes it.
            ::shutdown(watch->socket, SHUT_RDWR);
            watch->shut = true;
        }
    }
}

void GHttpDaemon::stop(double graceSeconds) {
    if (acceptor.joinable()) {
        wake(acceptWaker);
        acceptor.join();
    }
    // No new connection from here on: those that come are refused.
    if (listening >= 0) {
        ::close(listening);
        listening = -1;
    }
    // The event streams end (and their connections are resumed) before the daemons stop:
    // a suspended connection must not outlive them.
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
    stopping = true;
    {
        std::lock_guard<std::mutex> guard(jobLock);
        drawing = false;
    }
    jobWake.notify_all();
    for (std::thread& drawer : drawers) drawer.join();
    drawers.clear();
    // The library refuses to stop with a connection suspended: every one is resumed by
    // now, and is back once its polling thread took it (and sent its answer).
    const auto resumed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (suspended.load() > 0 && std::chrono::steady_clock::now() < resumed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& poller : pollers) {
        {
            std::lock_guard<std::mutex> guard(poller->lock);
            poller->ending = true;
        }
        wake(poller->waker);
        if (poller->thread.joinable()) poller->thread.join();
        // Accepted after the thread's last look: never handed to the daemon.
        for (const GPoller::Accepted& connection : poller->accepted) {
            ::close(connection.socket);
            --open;
        }
        MHD_stop_daemon(poller->daemon);
        ::close(poller->waker);
    }
    pollers.clear();
    {
        std::lock_guard<std::mutex> guard(watchLock);
        watching = false;
    }
    watchWake.notify_all();
    if (watchdog.joinable()) watchdog.join();
    if (acceptWaker >= 0) {
        ::close(acceptWaker);
        acceptWaker = -1;
    }
}
