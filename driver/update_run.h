// The parts of a run that an update loop relies on: the per-level locks of --sync, the
// --expired list and the --summary document. Used by the driver.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "storing/change_feed.h"
#include "storing/tile_store.h"

// Advisory locks (flock) on OUTPUT_DIR/.jamtiles-lock-Z for each level a run will write,
// held until destroyed; runs writing different levels of one tree do not meet.
class GLevelLocks {
  public:
    GLevelLocks() = default;
    ~GLevelLocks();
    GLevelLocks(const GLevelLocks&) = delete;
    GLevelLocks& operator=(const GLevelLocks&) = delete;

    // Throws std::runtime_error when a lock cannot be made, or (unless wait) is held.
    // OUTPUT/.jamtiles-lock-Z, exclusive; with shards (shardCount > 1) shared, so that the
    // shards of one tree run side by side and a run without shards waits for them all, plus
    // OUTPUT/.jamtiles-lock-Z.K-of-N exclusive, so that one shard runs once at a time.
    void acquire(const std::string& output, int firstZoom, int lastZoom, bool wait,
                 int shardIndex = 0, int shardCount = 1);

    // The lock of an archive: its directory, exclusive (two runs writing one archive would
    // publish one's images with the other's records).
    void acquireArchive(const std::string& archive, bool wait);

  private:
    void lock(const std::string& path, bool shared, bool wait, const std::string& heldMessage);
    std::vector<int> descriptors;
};

// What the summary reports of a run.
struct GRunRecord {
    std::string snapshot;
    std::string output;
    GSnapshotMark mark;  // empty when the file could not be read
    long jams = 0;
    std::map<std::string, long> jamsPerRegion;  // UTF-8 region names
    double readingSeconds = 0;
    double totalSeconds = 0;
    int exitCode = 0;
    std::string message;
    std::vector<GLevelReport> levels;
    // What the run was told of the drawing (--driving-side, --left-hand-regions, --style);
    // empty: not told, and the summary leaves the keys out.
    std::string drivingSide;
    std::string styleName;
    // Said after a failure that came once the archive was in place; not in the summary.
    std::string published;
};

std::string summaryText(const GRunRecord& record);

// Writes text to path atomically; throws std::runtime_error naming what failed.
void writeRunFile(const std::string& path, const std::string& text, const char* what);
