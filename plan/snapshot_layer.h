// One snapshot layer for the batch and the server: the snapshot read through the reader
// its plan names (bytes in; jams, bounds and speed figures out), the levels of the plan
// fitted into its memory bound, and every level cut, the deepest first, a few at a time,
// with the first failed level's failure raised in zoom order. The batch draws the levels
// it cuts (driver/run.cpp); the server keeps them with their digests
// (serving/served_snapshot.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "input/jam.h"
#include "input/jam_rules.h"
#include "input/snapshot_reader.h"
#include "plan/plan.h"
#include "zoom/level_pipeline.h"

// A tile of a level being cut costs about this much (one piece of a few points: a level of
// long jams, 3.66 GB for 3.93 million tiles); tiles of many pieces are few.
constexpr std::size_t bytesPerTile = 930;

// About what a copy of the jams costs: each level's processor works on one.
std::size_t jamMapBytes(const GJamMap& jams);

// Reads the snapshot's jams through the plan's reader (its format, names, style and sides,
// its grid's projection, its workers), adding them to jams and their speeds to speedSum
// and speedCount; returns their bounds. Throws the reader's failures.
GBounds readSnapshotJams(const GPlan& plan, const GSnapshotInput& input, GJamMap& jams,
                         std::int64_t& speedSum, int& speedCount);

// Refuses a snapshot without jams in the option modes, unless the plan allows it.
void requireJams(const GPlan& plan, const GJamMap& jams);

// What the levels of one run share.
struct GLevels {
    int first = 0;
    int last = 0;
    std::size_t maximumTiles = 0;
    int scale = 1;
    int workers = 1;
    std::vector<double> lineWidths;  // a style's, per zoom (pixels at scale 1; 0: the grid's)
    // The update modes: every level is cut once before the first tile is written, so that a
    // snapshot that a late level refuses leaves the served tiles as they were.
    bool checkFirst = false;
    // Levels cut ahead of the one being drawn, each on a copy of the jams.
    int window = 0;
    // The memory bound (MiB, 0: none) when it, not --max-tiles, sets maximumTiles.
    std::size_t memoryBoundMiB = 0;
    // The bound as the messages name it: the option or the environment variable that set it.
    std::string memoryBound;
    // Levels checked at once by checkLevels (0: as many as are cut ahead, plus one).
    int checkThreads = 0;

    double lineWidthAt(int zoom) const {
        return static_cast<std::size_t>(zoom) < lineWidths.size() ? lineWidths[zoom] : 0;
    }
};

// The plan's levels (its range, scale, limits and a style's line widths), three cut ahead
// with several workers.
GLevels levelsOf(const GPlan& plan);

// Fits the run into memoryMiB: as few levels cut ahead as keep the copies of the jams within
// half of it, and at most as many tiles per level as the rest holds for the levels held at
// once. Throws when not even the jams fit.
void boundMemory(GLevels& levels, std::size_t memoryMiB, const GJamMap& jams);

// A level's failure, raised; a tile count refused by the memory bound says so.
[[noreturn]] void raiseLevelFailure(const std::exception_ptr& failure, const GLevels& levels);

// Cuts each level of zooms at scale on the copy of the jams it makes, atOnce at a time, in
// the order given (the deepest first: the largest levels start first), and hands it to
// take(zoom, level, cutting, maximumTiles) on the thread that cut it, cutting being the
// levels cut at that moment. Each level's most tiles come from grant(zoom, maximumTiles) as
// it starts; a level whose grant returns false is not cut. With splitLevels, a level is cut
// in parts by the workers no other cut holds as it starts (the web grid's exact cutter).
template <class Calculus, class Grant, class Take>
void cutGrantedLevels(const GJamMap& jams, const GLevels& levels, const std::vector<int>& zooms,
                      int scale, int atOnce, bool splitLevels, Grant grant, Take take) {
    std::atomic<int> cutting{0};
    forEachIndex(zooms.size(), atOnce, [&](std::size_t k) {
        const int zoom = zooms[k];
        std::size_t maximumTiles = levels.maximumTiles;
        if (!grant(zoom, maximumTiles)) return;
        const int now = ++cutting;
        const int parts = splitLevels ? std::max(1, levels.workers / std::max(1, now)) : 1;
        take(zoom,
             GGeographicZoom::cutLevel<Calculus>(jams, zoom, maximumTiles, scale,
                                                 levels.lineWidthAt(zoom), parts),
             cutting.load(), maximumTiles);
        --cutting;
    });
}

// The same with every level bounded by levels.maximumTiles: take(zoom, level, cutting).
template <class Calculus, class Take>
void cutLevels(const GJamMap& jams, const GLevels& levels, const std::vector<int>& zooms,
               int scale, int atOnce, bool splitLevels, Take take) {
    cutGrantedLevels<Calculus>(
        jams, levels, zooms, scale, atOnce, splitLevels, [](int, std::size_t&) { return true; },
        [&](int zoom, GGeographicZoom::GCutLevel&& level, int cutting, std::size_t) {
            take(zoom, std::move(level), cutting);
        });
}

// The tiles the levels of one snapshot may keep in all, when every level is kept (the
// server): a level starts with a share of what no level kept or holds, in proportion to
// its expected size (the tiles of a line double with each zoom), so that the levels cut at
// once never take more than the whole, and a level that would pass its share is refused
// as it is cut, not after. The share a level leaves unused goes to the levels that start
// later.
class GLevelBudget {
  public:
    // total: the tiles the levels may keep; maximumTiles: the bound of one level.
    GLevelBudget(std::size_t total, std::size_t maximumTiles);

    // Levels that will start, in any order.
    void expect(const std::vector<int>& zooms);
    // The most tiles the level may have, taken from the budget as it starts.
    std::size_t grant(int zoom);
    // The level's share given back, the tiles it keeps taken.
    void settle(std::size_t granted, std::size_t tiles);
    // Whether a level refused at granted tiles was refused by the budget, not by the bound
    // of one level.
    bool boundByBudget(std::size_t granted) const { return granted < maximumTiles; }

  private:
    const std::size_t total;
    const std::size_t maximumTiles;
    std::mutex lock;  // guards what follows
    double waiting = 0;    // the weights of the levels not started
    std::size_t held = 0;  // granted to the levels being cut
    std::size_t kept = 0;  // kept by the levels cut
};

// The levels of the range, the deepest first.
std::vector<int> deepestFirst(const GLevels& levels);

// Cuts every level and keeps nothing of it but its failure: the first failed level's, in
// zoom order, is raised. The deepest (largest) levels go first, as many at a time as the
// memory bound holds copies of the jams for.
template <class Calculus>
void checkLevels(const GJamMap& jams, const GLevels& levels) {
    const int count = levels.last - levels.first + 1;
    if (count <= 0) return;
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    const int checking = levels.checkThreads > 0 ? levels.checkThreads : levels.window + 1;
    cutLevels<Calculus>(jams, levels, deepestFirst(levels), levels.scale,
                        std::min(levels.workers, checking), false,
                        [&](int zoom, GGeographicZoom::GCutLevel&& level, int) {
                            failures[static_cast<std::size_t>(zoom - levels.first)] = level.failure;
                        });
    for (const std::exception_ptr& failure : failures) {
        if (failure) raiseLevelFailure(failure, levels);
    }
}
