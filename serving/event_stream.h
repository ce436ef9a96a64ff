// The open event streams (/events, text/event-stream): each connection's queue of text not
// yet sent, filled by the server as snapshots are served and by a heartbeat, and drained by
// the HTTP side (serving/http_daemon.cpp), which suspends a connection whose queue is empty
// and resumes it when text comes, so that a stream costs no thread. Their number is bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class GEventHub;

class GEventStream {
  public:
    // Takes up to size bytes of the queue into buffer: their count; 0 when the queue is
    // empty (then wake is called once text comes); -1 once the stream is closed and sent.
    // suspend is called, under the stream's lock, before 0 is returned.
    long take(char* buffer, std::size_t size, const std::function<void()>& suspend);
    void push(const std::string& text);
    void close();
    // Queues first, then what was pushed since the stream was opened holding.
    void start(const std::string& first);
    // Once its connection is gone: nothing is queued or woken any more.
    void detach();
    // How the HTTP side resumes the connection (given before the first take). It is called
    // under the stream's lock, never under the hub's.
    void setWake(std::function<void()> resume);

    GEventHub* hub = nullptr;

  private:
    std::mutex lock;  // guards what follows
    std::function<void()> wake;
    std::string queued;
    std::size_t sent = 0;  // of queued
    bool holding = true;   // until start: pushed text waits in held
    std::string held;
    bool waiting = false;
    bool closed = false;
};

class GEventHub {
  public:
    GEventHub(std::size_t limit, double heartbeatSeconds);
    ~GEventHub();
    GEventHub(const GEventHub&) = delete;
    GEventHub& operator=(const GEventHub&) = delete;

    // A new stream, holding what is sent to it until its start; nullptr past the limit.
    std::shared_ptr<GEventStream> open();
    // Once the HTTP side is done with a stream.
    void release(const GEventStream* stream);
    // Queues text on every stream.
    void send(const std::string& text);
    // Ends every stream once its queue is sent; refuses new ones.
    void closeAll();
    std::size_t streams() const;

  private:
    void beat();
    std::vector<std::shared_ptr<GEventStream>> all() const;

    const std::size_t limit;
    const double heartbeatSeconds;
    mutable std::mutex lock;  // guards what follows
    std::condition_variable stopped;
    std::vector<std::shared_ptr<GEventStream>> open_;
    bool closing = false;
    std::thread heartbeat;
};
