// Helper processes that draw and encode single tiles for many threads at once: the tiles a
// server draws on request. Threads of one process that all stroke at once contend in
// cairo's process-wide pools (band_processes.h); these processes have a cairo each.
//
// A caller writes its tile's strokes into a slot of memory shared with the helpers and
// queues the slot; the first helper free takes it, draws it on its surface of the tile's
// kind, encodes it with that kind's encoding, leaves the PNG in the slot and wakes the
// caller. There are more slots than helpers, so that a helper finds the next tile queued
// while the caller of the last one takes its PNG: the helpers never wait for the callers'
// work between tiles (cutting the tile, answering the request). A tile whose strokes or PNG
// do not fit a slot is left to the caller, as is every tile once a helper has ended.
// The helpers run at a lower priority than their parent (nice 10 steps more): its threads'
// short steps on a request's path take a core from a drawing helper at once.
// They are forked when started, which is to be before the process has other threads and
// before it reads a snapshot (a fork copies the page tables of all that is allocated).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drawing/surface.h"
#include "encoding/tile_encoding.h"
#include "zoom/tiles.h"

class GDrawingProcesses {
  public:
    // A kind of tile the helpers draw: its encoding (which encodes pixels, and lives as
    // long as they do), its side in pixels, the arrowheads' outline width and the outline.
    struct Kind {
        const GTileEncoding* encoding;
        int side;
        double arrowLineWidth;
        GCairo::GOutline outline;
    };

    // helpers processes drawing the kinds, with slots tiles queued or drawn at once;
    // nullptr when not even one could be started (a process limit, no shared memory).
    static std::unique_ptr<GDrawingProcesses> start(int helpers, std::size_t slots,
                                                    const std::vector<Kind>& kinds);
    ~GDrawingProcesses();  // ends the helpers
    GDrawingProcesses(const GDrawingProcesses&) = delete;
    GDrawingProcesses& operator=(const GDrawingProcesses&) = delete;

    enum class Drawn {
        png,       // its PNG bytes
        blank,     // the encoding gives it no image (nothing drawn on it)
        drawHere,  // left to the caller: helpers gone, it does not fit, or it failed
    };

    // Tile drawn at the line width as kind and encoded; from any thread, waiting for a slot
    // when every slot is taken.
    Drawn draw(std::size_t kind, const GTile& tile, double lineWidth, std::string& png);

    const std::vector<pid_t>& helperProcesses() const { return helpers; }
    // False once a helper has ended: every tile is then drawn by its caller.
    bool drawing() const { return !broken.load(); }

  private:
    struct Control;
    struct Slot;
    GDrawingProcesses() = default;
    void helperLoop();
    Slot& slotAt(std::size_t k) const;
    bool helperEnded();

    Control* control = nullptr;
    unsigned char* memory = nullptr;
    std::size_t memorySize = 0;
    std::size_t slotCount = 0;
    std::vector<Kind> kinds;
    std::vector<pid_t> helpers;
    std::atomic<bool> broken{false};
    std::mutex lock;  // guards freeSlots and reaping helpers
    std::condition_variable freed;
    std::vector<std::size_t> freeSlots;
};
