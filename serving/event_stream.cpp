/*
 * Carries event text from the threads that produce it to the connections that send it. A stream
 * holds pushed text until start queues the opening text ahead of it; from then on push appends and
 * take drains. When take finds nothing it marks the stream waiting and suspends the connection,
 * and the next push, start or close clears the mark and wakes it once. The hub pushes to a copy of
 * its list, so its own lock is not held while a stream's is taken.
 */
#include "serving/event_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

long GEventStream::take(char* buffer, std::size_t size, const std::function<void()>& suspend) {
    std::lock_guard<std::mutex> guard(lock);
    if (sent < queued.size()) {
        const std::size_t count = std::min(size, queued.size() - sent);
        std::memcpy(buffer, queued.data() + sent, count);
        // Sent bytes stay in place until the whole queue is out: 10 bytes read 4 at a time go as
        // 4, 4 and 2, and only then is the string emptied.
        sent += count;
        if (sent == queued.size()) {
            queued.clear();
            sent = 0;
        }
        return static_cast<long>(count);
    }
    if (closed) return -1;
    // Marked and suspended under one lock: a push cannot fall between the empty check and the
    // suspension, where its wake would come too early and be lost.
    waiting = true;
    suspend();
    return 0;
}

void GEventStream::push(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    if (closed) return;
    if (holding) {
        held += text;
        return;
    }
    queued += text;
    if (waiting) {
        waiting = false;
        if (wake) wake();
    }
}

void GEventStream::start(const std::string& first) {
    std::lock_guard<std::mutex> guard(lock);
    holding = false;
    if (closed) return;
    queued += first + held;
    held.clear();
    if (waiting) {
        waiting = false;
        if (wake) wake();
    }
}

void GEventStream::setWake(std::function<void()> resume) {
    std::lock_guard<std::mutex> guard(lock);
    wake = std::move(resume);
}

void GEventStream::detach() {
    std::lock_guard<std::mutex> guard(lock);
    // The lock lets a wake already running finish first; later pushes see closed and return.
    closed = true;
    waiting = false;
    wake = nullptr;
    queued.clear();
    held.clear();
}

void GEventStream::close() {
    std::lock_guard<std::mutex> guard(lock);
    // Unlike detach this keeps the queue. A waiting connection is woken so that its next take
    // returns -1.
    closed = true;
    if (waiting) {
        waiting = false;
        if (wake) wake();
    }
}

GEventHub::GEventHub(std::size_t limit_, double heartbeatSeconds_)
    : limit(limit_), heartbeatSeconds(heartbeatSeconds_) {
    heartbeat = std::thread([this] { beat(); });
}

GEventHub::~GEventHub() {
    closeAll();
    if (heartbeat.joinable()) heartbeat.join();
}

void GEventHub::beat() {
    std::unique_lock<std::mutex> guard(lock);
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(heartbeatSeconds));
    while (!closing) {
        // True as soon as closing is set, false after a full period, which is when a heartbeat is
        // due.
        if (stopped.wait_for(guard, period, [this] { return closing; })) return;
        // A comment line: proxies and clients see traffic, and a connection whose client
        // went away is found out by the write. Pushed outside the hub's lock, which the
        // HTTP side takes when it lets a stream go.
        const std::vector<std::shared_ptr<GEventStream>> streams = open_;
        guard.unlock();
        for (const auto& stream : streams) stream->push(": heartbeat\n\n");
        guard.lock();
    }
}

std::shared_ptr<GEventStream> GEventHub::open() {
    std::lock_guard<std::mutex> guard(lock);
    // A closed stream still counts towards the limit until it is released.
    if (closing || open_.size() >= limit) return nullptr;
    auto stream = std::make_shared<GEventStream>();
    stream->hub = this;
    open_.push_back(stream);
    return stream;
}

void GEventHub::release(const GEventStream* stream) {
    std::lock_guard<std::mutex> guard(lock);
    open_.erase(std::remove_if(open_.begin(), open_.end(),
                               [stream](const std::shared_ptr<GEventStream>& held) { return held.get() == stream; }),
                open_.end());
}

std::vector<std::shared_ptr<GEventStream>> GEventHub::all() const {
    std::lock_guard<std::mutex> guard(lock);
    return open_;
}

void GEventHub::send(const std::string& text) {
    for (const auto& stream : all()) stream->push(text);
}

void GEventHub::closeAll() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set before the list is copied, so open cannot add a stream that the loop below would
        // miss. The block ends first because all() takes the same lock.
        closing = true;
    }
    stopped.notify_all();
    for (const auto& stream : all()) stream->close();
}

std::size_t GEventHub::streams() const {
    std::lock_guard<std::mutex> guard(lock);
    return open_.size();
}
