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
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "input/jam.h"
#include "input/jam_rules.h"
#include "input/snapshot_reader.h"
#include "plan/plan.h"
#include "zoom/level_pipeline.h"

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
// take(zoom, level, cutting) on the thread that cut it, cutting being the levels cut at
// that moment. With splitLevels, a level is cut in parts by the workers no other cut
// holds as it starts (the web grid's exact cutter).
template <class Calculus, class Take>
void cutLevels(const GJamMap& jams, const GLevels& levels, const std::vector<int>& zooms,
               int scale, int atOnce, bool splitLevels, Take take) {
    std::atomic<int> cutting{0};
    forEachIndex(zooms.size(), atOnce, [&](std::size_t k) {
        const int zoom = zooms[k];
        const int now = ++cutting;
        const int parts = splitLevels ? std::max(1, levels.workers / std::max(1, now)) : 1;
        take(zoom,
             GGeographicZoom::cutLevel<Calculus>(jams, zoom, levels.maximumTiles, scale,
                                                 levels.lineWidthAt(zoom), parts),
             cutting.load());
        --cutting;
    });
}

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
