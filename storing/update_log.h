// What an update of a tree (--sync) changed, for cache purges (--expired) and the change
// feed (--changes). Only the synced tree keeps one; the driver takes it from that store.
// The tiles a run writes or removes are recorded in the tree before their files change, so
// that a run that fails, or is killed, is still listed by the next run.
#pragma once

#include <string>
#include <vector>

#include "storing/change_feed.h"

// A tile written with new content or removed: its name ("z/x/y" or "z/column_row", with
// the suffix) and which of its files.
struct GExpiredTile {
    enum : unsigned char { image = 1, records = 2, removed = 4 };
    std::string name;
    // 0: not known (a failed run's, kept in the tree until a list carried it): any file.
    unsigned char files = 0;
};

class GUpdateLog {
  public:
    GUpdateLog() = default;
    virtual ~GUpdateLog() = default;
    GUpdateLog(const GUpdateLog&) = delete;
    GUpdateLog& operator=(const GUpdateLog&) = delete;

    // The tiles written with new content or removed, in the order the levels wrote them
    // (those that failed runs left listed in the tree first, in each level).
    virtual const std::vector<GExpiredTile>& expiredTiles() const = 0;
    // The expired tiles' files by kind, changed or removed.
    virtual GChangeLists changedFiles() const = 0;
    // After a failure: keep in the tree what this run has expired so far, for the next
    // run's list.
    virtual void keepExpired() = 0;
    // After the list was handed on: forget what the tree kept.
    virtual void expiredPublished() = 0;
};
