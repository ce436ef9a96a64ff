// Helper processes that draw the bands of the few large tiles of the low zoom levels.
//
// cairo keeps pools of freed objects (clips, patterns) global to a process and takes and
// returns one with atomic exchanges for every stroke, so threads of one process that all
// stroke at once fight over a few cache lines: a band holding a fifteenth of a tile's
// segments took about as long as the whole tile on one thread. Processes have a cairo each.
// They are forked once, before the snapshot is read (a fork copies the page tables of all
// that is allocated, and the helpers' own allocations would copy inherited pages); each
// round, the
// renderer writes the banded tiles' strokes (colours, pixel points, arrowheads) into memory
// they share, every process (this one too) draws bands with the same drawing code as one
// process would, and the bands' rows land in shared memory, from which the tiles are
// encoded and written as before. The helpers write no file and end with this process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "render/surface.h"
#include "zoom/tiles.h"

class GBandProcesses {
  public:
    struct Band {
        const GTile* tile;
        std::size_t tileIndex;  // among the round's tiles
        int first, last;        // rows
    };

    // Up to helpers processes drawing tiles of side pixels with the given arrowhead outline;
    // nullptr when not even one could be started (a process limit, no shared memory).
    static std::unique_ptr<GBandProcesses> start(int helpers, int side, double arrowLineWidth);
    ~GBandProcesses();  // ends the helpers
    GBandProcesses(const GBandProcesses&) = delete;
    GBandProcesses& operator=(const GBandProcesses&) = delete;

    // Draws the bands of tiles at the line width, this process on surface, and returns the
    // tiles' pixels (tile k at k * side * side), valid until the next round; nullptr when
    // the round does not fit the shared memory or a helper has ended, and nothing was
    // drawn (draw them another way).
    const std::uint32_t* draw(const std::vector<const GTile*>& tiles,
                              const std::vector<Band>& bands, double lineWidth,
                              GCairo::GDraw& surface);

    const std::vector<pid_t>& helperProcesses() const { return helpers; }

  private:
    struct Control;
    GBandProcesses() = default;
    void helperLoop(int helper);
    bool waitForHelpers();

    Control* control = nullptr;
    unsigned char* memory = nullptr;  // control, then the round's data
    std::size_t memorySize = 0;
    std::size_t used = 0;             // bytes the last round touched
    int side = 0;
    double arrowLineWidth = 1;
    std::vector<pid_t> helpers;
    bool broken = false;
};
