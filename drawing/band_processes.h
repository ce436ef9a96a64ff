// Helper processes that draw tiles: the bands (blocks of pixels) of the few large tiles of
// the low zoom levels, and whole tiles, which they also encode with the run's encoding of
// pixels (encoding/tile_encoding.h).
//
// cairo keeps pools of freed objects (clips, patterns) global to a process and takes and
// returns one with atomic exchanges for every stroke, so threads of one process that all
// stroke at once fight over a few cache lines: 15 threads each drawing the same strokes
// took 3.6-4.8 times as long as one, 15 processes 1.2-1.5 times (bench/contention.cpp).
// Processes have a cairo each.
// They are forked once, before the snapshot is read (a fork copies the page tables of all
// that is allocated, and the helpers' own allocations would copy inherited pages). For a
// round, the renderer writes the tiles' strokes (colours, pixel points, arrowheads) into
// memory they share and the helpers draw them with the same drawing code as one process
// would. In a round of bands, every process (this one too) draws bands, whose pixels land in
// shared memory, and the tiles are encoded and written by the renderer; in a round of tiles, the
// helpers draw the blocks of its large tiles (their pixels left in shared memory for the
// renderer to encode) and each other tile's PNG lands in one of a ring of slots, which the
// renderer's threads copy out in order while they write the files; such a round may go on
// through several levels. The helpers write no file and end with this process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drawing/surface.h"
#include "encoding/tile_encoding.h"
#include "zoom/tiles.h"

class GBandProcesses {
  public:
    struct Band {
        const GTile* tile;
        std::size_t tileIndex;  // among the round's tiles
        GCairo::GPixelBlock block;
    };

    // Up to helpers processes drawing tiles of side pixels with the given arrowhead outline
    // width and line outline, and encoding them with encoding (which encodes pixels, and
    // lives as long as they do); nullptr when not even one could be started (a process
    // limit, no shared memory).
    static std::unique_ptr<GBandProcesses> start(int helpers, const GTileEncoding& encoding,
                                                 int side, double arrowLineWidth,
                                                 const GCairo::GOutline& outline = {});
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

    // A tile the helpers drew and encoded, as a round of tiles gives it back.
    enum class Drawn {
        png,       // its PNG bytes
        blank,     // the encoding gives it no image (nothing drawn on it)
        drawHere,  // left to the caller: helpers gone, or its PNG did not fit
    };

    // A tile of a round of tiles, drawn at its own line width: by the helpers, and
    // encoded, unless it is the caller's own; with blocks, the helpers draw those blocks
    // of it and leave its pixels (takePixels) to the caller, whose own tile it then is.
    // A round's tiles come in groups of consecutive tiles (the levels of a run, each with
    // its line width), in the order the caller takes them; the helpers draw a group's
    // blocks before its whole tiles, and a group's tiles before the next group's.
    struct RoundTile {
        const GTile* tile;
        double lineWidth;
        bool own = false;
        std::vector<GCairo::GPixelBlock> blocks;
        std::size_t group = 0;
    };

    // Starts a round in which the helpers draw the tiles, a bounded number of tiles ahead
    // of what takeTile has given back (the pixels of the last round of bands are then
    // gone). False when the round cannot start (the tiles do not fit the shared memory, or
    // helpers ended).
    bool beginRound(const std::vector<RoundTile>& tiles);
    // Waits for tile k of the round; several threads may wait, each for its own tile.
    // Every tile of the round is taken, the caller's own too (drawHere).
    Drawn takeTile(std::size_t k, std::string& png);
    // Waits for the blocks of tile k of the round (one given blocks): its pixels, row by
    // row, valid until the round ends; nullptr when the helpers ended first (draw it).
    const std::uint32_t* takePixels(std::size_t k);
    // Ends the round, also when the caller stops before its last tile.
    void endTiles();

    const std::vector<pid_t>& helperProcesses() const { return helpers; }

  private:
    struct Control;
    GBandProcesses() = default;
    void helperLoop(int helper);
    void drawBandJobs(GCairo::GDraw& surface);
    void drawTileJobs(GCairo::GDraw& surface);
    bool waitForHelpers();
    bool helperEnded();

    Control* control = nullptr;
    unsigned char* memory = nullptr;  // control, then the round's data
    std::size_t memorySize = 0;
    int side = 0;
    double arrowLineWidth = 1;
    const GTileEncoding* encoding = nullptr;
    GCairo::GOutline outline;
    std::vector<pid_t> helpers;
    std::atomic<bool> broken{false};
    std::mutex reaping;  // helperEnded, from any thread waiting for a tile
    bool tileRound = false;
};
