// Zoom levels cut one ahead of their turn: while the workers draw a level, a thread of its
// own copies, transforms and cuts the jams of the next, and frees the maps of levels done.
// The level itself stays the driver's: it begins the level, takes its tiles from next()
// and hands them to the renderer, so that console lines, messages, files and failures come
// in the order of a run that cuts each level at its turn. Memory is bounded by the window:
// the level being drawn and the one cut ahead.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/console.h"
#include "jamgeometry/arrows.h"
#include "zoom/arrow_zoom.h"
#include "zoom/tile_sink.h"
#include "zoom/tiles.h"

namespace GGeographicZoom {

// A level as its processor left it: the tiles, or the failure it raised, and the messages
// it printed on the way, not yet written.
struct GCutLevel {
    int zoom = 0;
    GTileMap tiles;
    std::exception_ptr failure;
    std::string messages;
};

// Runs the level's processor with a sink that keeps the tiles and a console that keeps the
// messages.
template <class Calculus>
GCutLevel cutLevel(const GJamMap& jams, int zoom, std::size_t maximumTiles, int scale) {
    struct Keeper : GTileSink {
        void beginZoom(int, double) override {}
        void renderTiles(const GTileMap& tiles_) override { tiles = tiles_; }
        void takeTiles(GTileMap&& tiles_) override { tiles = std::move(tiles_); }
        GTileMap tiles;
    };
    GCutLevel level;
    level.zoom = zoom;
    GHeldMessages held;
    try {
        Keeper keeper;
        if (zoom < JamGeometry::FirstArrowZoom) {
            GArrowZoom::GArrowZoomT<0, Calculus> run(jams, zoom, keeper, maximumTiles, scale,
                                                     false);
        } else {
            GArrowZoom::GArrowZoomT<1, Calculus> run(jams, zoom, keeper, maximumTiles, scale,
                                                     false);
        }
        level.tiles = std::move(keeper.tiles);
    } catch (...) {
        level.failure = std::current_exception();
    }
    level.messages = held.take();
    return level;
}

// Whether the level failed for want of memory.
inline bool outOfMemory(const GCutLevel& level) {
    if (!level.failure) return false;
    try {
        std::rethrow_exception(level.failure);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

template <class Calculus>
class GLevelPipeline {
  public:
    GLevelPipeline(const GJamMap& jams_, int first, int last_, std::size_t maximumTiles_,
                   int scale_)
        : jams(jams_), last(last_), maximumTiles(maximumTiles_), scale(scale_), nextZoom(first) {
        if (first > last) return;
        try {
            thread = std::thread([this] { cutAhead(); });
        } catch (const std::system_error&) {
            // No thread to spare (a process limit): each level is cut at its turn.
        }
    }

    ~GLevelPipeline() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
    }

    GLevelPipeline(const GLevelPipeline&) = delete;
    GLevelPipeline& operator=(const GLevelPipeline&) = delete;

    // The next level, once cut. A level that ran out of memory only because the one before
    // it was still held is cut again here, with nothing else ahead.
    GCutLevel next(int zoom) {
        if (!thread.joinable()) return cutLevel<Calculus>(jams, zoom, maximumTiles, scale);
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return ready; });
        GCutLevel level = std::move(cut);
        if (outOfMemory(level)) {
            const std::size_t held = done.size();
            guard.unlock();
            {
                GCutLevel failed = std::move(level);  // freed before cutting again
            }
            freeDone(held);
            level = cutLevel<Calculus>(jams, zoom, maximumTiles, scale);
            guard.lock();
        }
        ready = false;
        guard.unlock();
        changed.notify_all();
        return level;
    }

    // A level's tiles once drawn, to be freed by the pipeline's thread.
    void release(GTileMap&& tiles) {
        if (!thread.joinable()) {
            GTileMap freed = std::move(tiles);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            done.push_back(std::move(tiles));
        }
        changed.notify_all();
    }

  private:

    // Frees the first count maps handed back (all of them when count is larger).
    void freeDone(std::size_t count) {
        std::vector<GTileMap> freed;
        {
            std::lock_guard<std::mutex> guard(lock);
            count = std::min(count, done.size());
            for (std::size_t k = 0; k < count; ++k) freed.push_back(std::move(done[k]));
            done.erase(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(count));
        }
    }

    void cutAhead() {
        for (;;) {
            int zoom;
            {
                std::unique_lock<std::mutex> guard(lock);
                // Waits for its slot to be taken, freeing what is handed back meanwhile.
                for (;;) {
                    if (stopping) return;
                    if (!done.empty()) {
                        std::vector<GTileMap> freed;
                        freed.swap(done);
                        guard.unlock();
                        freed.clear();
                        guard.lock();
                        continue;
                    }
                    if (!ready && nextZoom <= last) break;
                    changed.wait(guard);
                }
                zoom = nextZoom++;
            }
            GCutLevel level = cutLevel<Calculus>(jams, zoom, maximumTiles, scale);
            {
                std::lock_guard<std::mutex> guard(lock);
                cut = std::move(level);
                ready = true;
            }
            changed.notify_all();
        }
    }

    const GJamMap& jams;
    const int last;
    const std::size_t maximumTiles;
    const int scale;

    std::mutex lock;
    std::condition_variable changed;
    int nextZoom;               // the next level to cut
    bool ready = false;         // cut holds the level next() returns
    bool stopping = false;
    GCutLevel cut;
    std::vector<GTileMap> done;  // drawn, to be freed
    std::thread thread;
};

}  // namespace GGeographicZoom
