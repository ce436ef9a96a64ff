// The snapshot file as a feed: watched with inotify (a feed that replaces the file by
// rename, or rewrites it in place), reloaded on request (SIGHUP), read and cut on a thread
// of its own while the previous snapshot serves, and published to the server only once
// complete. A snapshot that fails to load is logged and leaves the served one in place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "serving/tile_server.h"

class GSnapshotFeed {
  public:
    // Loads path at once (in the background), then at every change.
    GSnapshotFeed(GTileServer& server, const std::string& path, const GServeSettings& settings);
    ~GSnapshotFeed();
    GSnapshotFeed(const GSnapshotFeed&) = delete;
    GSnapshotFeed& operator=(const GSnapshotFeed&) = delete;

    // Reads the file again, even if no change was seen (SIGHUP).
    void reload();
    void stop();
    // Abandons the load under way, if any (it fails at its next check), and stops; returns
    // false when the loader has not ended within seconds (a level being cut, or a prerender,
    // ends only at its end: the caller may then end the process, a load keeping nothing).
    bool stopWithin(double seconds);

  private:
    void watch();
    void load();
    void loadOnce(bool forced);

    GTileServer& server;
    const std::string path;
    const GServeSettings settings;
    int notifier = -1;  // inotify
    int waker = -1;     // eventfd that ends the watch
    std::mutex lock;    // guards what follows
    std::condition_variable changed;
    bool pending = true;
    bool forced = true;
    bool stopping = false;
    bool loaderEnded = false;
    std::atomic<bool> abandoning{false};  // read by the load under way
    std::thread watcher;
    std::thread loader;
};
