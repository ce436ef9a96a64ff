// The snapshots of the last span of time (serve --history), kept compactly: each one's
// document and event compressed with zstd against the one before it (a snapshot is mostly
// its predecessor, and the same tiles change from minute to minute), every few a whole
// frame of its own so that none is far from one; the oldest is always whole. With a database file (SQLite, WAL) every snapshot is written as
// it is kept and read back at the start, so that a restarted server has its history.
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

struct GKeptSnapshot {
    std::string id;
    std::int64_t time = 0;  // seconds since the epoch (the snapshot's jamtiles:time)
    long jams = 0;
    std::string event;      // the change list from the snapshot before, as /events sends it
                            // (list() leaves it empty)
};

class GSnapshotHistory {
  public:
    // span: seconds kept behind the newest snapshot; database: a file, or empty for memory
    // only. Throws std::runtime_error when the file cannot be opened or read.
    GSnapshotHistory(std::int64_t span, const std::string& database);
    ~GSnapshotHistory();
    GSnapshotHistory(const GSnapshotHistory&) = delete;
    GSnapshotHistory& operator=(const GSnapshotHistory&) = delete;

    // Keeps a snapshot (the bytes of its document) unless it is kept already, and drops
    // those older than the newest by more than the span. Returns whether it was new.
    bool add(const GKeptSnapshot& snapshot, const std::string& bytes);
    // The kept snapshots, newest first (without their events).
    std::vector<GKeptSnapshot> list() const;
    // The events of the snapshots kept after id up to until (inclusive), oldest first; false
    // when id is not kept.
    bool eventsAfter(const std::string& id, const std::string& until, std::vector<std::string>& events) const;
    bool holds(const std::string& id) const;
    // The document of a kept snapshot and its time; false when it is not kept.
    bool bytesOf(const std::string& id, std::string& bytes, std::int64_t& time) const;
    // The newest one, false when none is kept.
    bool newest(GKeptSnapshot& snapshot) const;
    std::size_t storedBytes() const;
    std::int64_t span() const { return spanSeconds; }

  private:
    struct Entry {
        GKeptSnapshot facts;  // without the event
        bool delta = false;   // both frames compressed against the entry before's
        std::shared_ptr<const std::string> frame;
        std::shared_ptr<const std::string> eventFrame;
    };

    void dropOld();
    // The document (or event) of entries[index], under the lock.
    std::string rebuild(std::size_t index, bool event) const;
    void store(const Entry& entry);
    void openDatabase(const std::string& path);

    const std::int64_t spanSeconds;
    mutable std::mutex lock;  // guards what follows
    std::deque<Entry> entries;  // oldest first
    std::string newestBytes;    // the newest entry's document, the next one's dictionary
    std::string newestEvent;    // and its event
    std::size_t sinceWhole = 0;
    sqlite3* db = nullptr;
};

// zstd of bytes, against prefix when it is not empty (its content as a dictionary).
std::string zstdCompress(const std::string& bytes, const std::string& prefix, int level);
std::string zstdDecompress(const std::string& frame, const std::string& prefix);
// Seconds of a duration as "4h", "90m", "3600s", "3600" or "1h30m"; -1 when it does not parse.
std::int64_t parseDuration(const std::string& text);
// Seconds since the epoch of an ISO 8601 time ("2026-12-24T16:04:22Z", with a fraction or
// an offset); false when it does not parse.
bool parseIsoTime(const std::string& text, std::int64_t& seconds);
