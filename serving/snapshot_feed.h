// The snapshot file as a feed: watched with inotify, and its identity (device, inode, size,
// times) checked every few seconds beside it, for file systems that report no change made
// elsewhere (NFS, CephFS). A change is seen however the file is published: renamed over,
// rewritten in place, removed and linked anew, through a symlink whose target (or a
// directory symlink on the way, as Kubernetes volumes swap theirs) is replaced, with its
// directory itself replaced, or made readable after a read failed. The file is read and cut
// on a thread of its own while the previous snapshot serves, and published to the server
// only once complete. A snapshot that fails to load is logged and leaves the served one in
// place; it is tried again once the file's identity changes (or at SIGHUP).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "serving/tile_server.h"

// What tells one version of a file from another without reading it.
struct GFileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;   // nanoseconds (a chmod or a new link changes it)

    bool operator==(const GFileIdentity& other) const {
        return exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && modified == other.modified && changed == other.changed;
    }
    bool operator!=(const GFileIdentity& other) const { return !(*this == other); }
};

class GSnapshotFeed {
  public:
    using Clock = std::chrono::steady_clock;

    // Loads path at once (in the background), then at every change; pollSeconds: the
    // period of the identity check (0: inotify alone).
    GSnapshotFeed(GTileServer& server, const std::string& path, const GServeSettings& settings,
                  double pollSeconds);
    ~GSnapshotFeed();
    GSnapshotFeed(const GSnapshotFeed&) = delete;
    GSnapshotFeed& operator=(const GSnapshotFeed&) = delete;

    // Reads the file again, even if no change was seen, and watches its directories anew
    // (SIGHUP).
    void reload();
    void stop();
    // Abandons the load under way, if any (it fails at its next check), and stops; returns
    // false when the loader has not ended within seconds (a level being cut, or a prerender,
    // ends only at its end: the caller may then end the process, a load keeping nothing).
    bool stopWithin(double seconds);

  private:
    void watch();
    // The directories to watch for the path (through its symlinks), each with the names in
    // it that lead to the file; and the watches set to match.
    void collect(const std::string& file, int depth, std::map<std::string, std::set<std::string>>& wanted) const;
    void rewatch();
    // Compares the file's identity with the one last loaded; trusted: the change is whole
    // (a rename, a closed write, a chmod), else it must hold still for a moment first.
    void check(bool trusted);
    void load();
    void loadOnce(bool forced);

    GTileServer& server;
    const std::string path;  // absolute
    const GServeSettings settings;
    const double pollSeconds;
    int notifier = -1;  // inotify
    int waker = -1;     // eventfd: a reload or the stop

    // The watcher's own (its thread alone).
    std::map<int, std::set<std::string>> watches;  // descriptor -> names that lead to the file
    GFileIdentity attempted;  // of the last load started
    GFileIdentity candidate;  // a change seen, not yet still
    bool settling = false;
    bool created = false;  // a name on the way was created, and not yet closed or renamed over
    Clock::time_point settleAt;  // when candidate has held still long enough

    std::mutex lock;  // guards what follows
    std::condition_variable changed;
    bool pending = true;
    bool forced = true;
    bool rewatchAsked = false;
    bool stopping = false;
    bool loaderEnded = false;
    std::atomic<bool> abandoning{false};  // read by the load under way
    std::thread watcher;
    std::thread loader;
};
