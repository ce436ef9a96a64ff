// The change feed of a tree (--changes): OUTPUT_DIR/changes.json names the snapshot the tree
// shows and, for the last runs, the files each one changed or removed, so that a web map
// that saw an earlier snapshot fetches exactly what differs. The tile server answers
// /changes?since=ID with one such change. Used by the driver and the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encoding/tile_kinds.h"

// A snapshot as clients name it: a digest of its file's bytes and the file's time.
struct GSnapshotMark {
    std::string id;    // 32 hex digits; empty: not known
    std::string time;  // "2026-12-24T16:04:22Z"
};

// The first 128 bits of the bytes' SHA-256 in hex.
std::string snapshotIdOf(const std::string& bytes);
// Seconds since the epoch as an ISO 8601 UTC time, to the second.
std::string isoTimeText(std::int64_t seconds);

// The files a change touched, by the feed key of their kind (GTileKinds::feedIndexOf), as
// names relative to the tree's root or the server's tile base ("15/23404/12005.png",
// "15/4620_2841@2x.js").
struct GChangeLists {
    using Names = std::vector<std::vector<std::string>>;
    Names changed = Names(GTileKinds::feedKeyCount());
    Names removed = Names(GTileKinds::feedKeyCount());
    bool empty() const;
};

// One change, from the snapshot `since` (empty: none before) to `to`, as a JSON object on
// one line: {"id", "time", "since", "changed": {"png", "js", "mvt"}, "removed": {...}}
// (a list per feed key of the kinds).
std::string changeJson(const GSnapshotMark& to, const std::string& since, const GChangeLists& lists);
// The change for a client whose snapshot is not among the kept ones: {..., "reload": true}.
std::string reloadJson(const GSnapshotMark& to, const std::string& since);

// A change feed's bound: the next run reads it back whole (readWholeFile takes 64 MiB), and
// clients fetch it whole at every new snapshot.
constexpr std::size_t changeFeedMaximumBytes = std::size_t(48) << 20;

// Adds this run's change to root/changes.json, keeping the newest `keep` changes (the
// previous file's "id" is the new change's "since"), and writes it atomically under the
// lock root/.jamtiles-lock-changes, so that runs on different levels of one tree add both
// of theirs. A run of the same snapshot that changed nothing leaves the file as it is.
// A previous file that is not a whole feed this program wrote (every change is read, and
// each must follow the next older one) starts a new feed, with a message. The feed keeps
// only as many of the newest changes as fit in maximumBytes (none: a client of any earlier
// snapshot reloads), and says so. Throws std::runtime_error ("Failed to write the change
// feed PATH.") when it cannot.
void updateChangeFeed(const std::string& root, const GSnapshotMark& mark,
                      const GChangeLists& lists, std::size_t keep,
                      std::size_t maximumBytes = changeFeedMaximumBytes);
