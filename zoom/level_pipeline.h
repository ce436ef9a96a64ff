// Zoom levels cut ahead of their turn: while the workers draw a level, threads of their
// own copy, transform and cut the jams of the next few, and free the maps of levels done.
// The level itself stays the driver's: it begins the level, takes its tiles from next()
// and hands them to the renderer, so that console lines, messages, files and failures come
// in the order of a run that cuts each level at its turn. Memory is bounded by the window:
// the level being drawn and the (by default three) cut ahead.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/parallel.h"
#include "jamgeometry/arrows.h"
#include "jamgeometry/offset.h"
#include "jamgeometry/zoom_scales.h"
#include "zoom/arrow_zoom.h"
#include "zoom/stroke_cutter.h"
#include "zoom/tile_sink.h"
#include "zoom/tiles.h"

namespace GGeographicZoom {

// A level as its processor left it: the tiles, or the failure it raised, and the messages
// it printed on the way, not yet written.
struct GCutLevel {
    GTileMap tiles;
    std::exception_ptr failure;
    std::string messages;
};

// Where each of at most parts runs of consecutive jams begins, each run whole regions (a
// region is the jams of one key, consecutive in the map) of about equal points: the arrow
// pass looks for a jam's neighbours in its own region only.
inline std::vector<GJamMap::const_iterator> regionPartStarts(const GJamMap& jams,
                                                             std::size_t parts) {
    std::vector<GJamMap::const_iterator> starts;
    for (auto start : partStarts(jams, parts)) {
        while (start != jams.end() && start != jams.begin() &&
               std::prev(start)->first == start->first) {
            ++start;
        }
        if (start != jams.end() && (starts.empty() || starts.back() != start)) {
            starts.push_back(start);
        }
    }
    return starts;
}

// An arrow level of a grid that cuts each jam on its own, made by threads in parts of whole
// regions: each part's jams copied, given their arrows in map order by a pass of their own
// (the neighbours of a jam are in its region, so each jam sees what it sees in one pass over
// the whole map) and cut; the parts' tiles appended in map order, and their messages in map
// order, those of the arrows before those of the cut (only the arrows print). False when a
// part fails, runs out of memory or the level passes maximumTiles: the level is then for
// the whole path, whose failure and messages are the level's.
template <class Calculus>
bool cutArrowLevelInParts(const GJamMap& jams, int zoom, std::size_t maximumTiles, int scale,
                          double lineWidth, int threads, GCutLevel& level) {
    const std::vector<GJamMap::const_iterator> starts =
        regionPartStarts(jams, 2 * static_cast<std::size_t>(threads));
    if (starts.size() < 2) return false;
    const JamGeometry::GZoomScales scales =
        JamGeometry::GZoomScales::of<Calculus>(zoom, scale, lineWidth);
    std::vector<GTileMap> maps(starts.size());
    std::vector<std::string> messages(starts.size());
    std::vector<char> failed(starts.size(), 0);
    forEachIndex(starts.size(), threads, [&](std::size_t k) {
        const auto end = k + 1 < starts.size() ? starts[k + 1] : jams.end();
        GHeldMessages held;
        try {
            GJamMap part;
            for (auto jam = starts[k]; jam != end; ++jam) part.emplace_hint(part.end(), *jam);
            JamGeometry::GArrowPass pass(part, scales);
            for (auto& entry : part) pass.transformJam(entry.second);
            GStrokeCutter<Calculus> cutter(scales, maximumTiles);
            for (auto& entry : part) cutter.cutJam(std::move(entry.second));
            maps[k] = cutter.takeTiles();
        } catch (...) {
            failed[k] = 1;
        }
        messages[k] = held.take();
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
    try {
        level.tiles = GTileMap::joined(std::move(maps));
    } catch (const std::bad_alloc&) {
        level.tiles = GTileMap();
        return false;
    }
    if (level.tiles.size() > maximumTiles) {
        level.tiles = GTileMap();
        return false;
    }
    for (const std::string& text : messages) level.messages += text;
    return true;
}

// Runs the level's processor with a sink that keeps the tiles and a console that keeps the
// messages.
template <class Calculus>
GCutLevel cutLevel(const GJamMap& jams, int zoom, std::size_t maximumTiles, int scale,
                   double lineWidth = 0, int cutThreads = 1) {
    struct Keeper : GTileSink {
        void beginZoom(int, double) override {}
        void renderTiles(const GTileMap& tiles_) override { tiles = tiles_; }
        void takeTiles(GTileMap&& tiles_) override { tiles = std::move(tiles_); }
        GTileMap tiles;
    };
    GCutLevel level;
    if constexpr (Calculus::strokeCutting) {
        // Below the arrows each jam's line is offset on its own and cut on its own, so
        // with threads the level is made in parts straight from the jams, with no
        // transformed copy of the whole map; a part that fails leaves the level to the
        // path below, whose failure and messages are the level's.
        if (cutThreads > 1 && zoom < JamGeometry::FirstArrowZoom) {
            const JamGeometry::GZoomScales scales =
                JamGeometry::GZoomScales::of<Calculus>(zoom, scale, lineWidth);
            const auto transformed = [&scales](const GJam& jam) {
                GJam copy(jam);
                copy.polyline = JamGeometry::offsetPolyline(scales, jam);
                return copy;
            };
            try {
                if (GStrokeCutter<Calculus>(scales, maximumTiles)
                        .cutTransformedInParts(jams, cutThreads, transformed, level.tiles)) {
                    return level;
                }
            } catch (const std::bad_alloc&) {
                level.tiles = GTileMap();
            }
        }
    }
    if constexpr (Calculus::strokeCutting) {
        if (cutThreads > 1 && zoom >= JamGeometry::FirstArrowZoom &&
            cutArrowLevelInParts<Calculus>(jams, zoom, maximumTiles, scale, lineWidth,
                                           cutThreads, level)) {
            return level;
        }
    }
    GHeldMessages held;
    try {
        Keeper keeper;
        if (zoom < JamGeometry::FirstArrowZoom) {
            GArrowZoom::GArrowZoomT<0, Calculus> run(jams, zoom, keeper, maximumTiles, scale,
                                                     false, lineWidth, cutThreads);
        } else {
            GArrowZoom::GArrowZoomT<1, Calculus> run(jams, zoom, keeper, maximumTiles, scale,
                                                     false, lineWidth, cutThreads);
        }
        level.tiles = std::move(keeper.tiles);
    } catch (...) {
        level.failure = std::current_exception();
    }
    level.messages = held.take();
    return level;
}

// The level that cutLevel cuts, on a grid that cuts each jam on its own (the exact cut),
// handed over in parts of consecutive jams in map order: about parts parts of equal points,
// up to threads cut at once, each part's tiles turned into what makePart(tiles) gives on the
// thread that cut them and handed to onPart(k, made) in part order as soon as it and the
// parts before it are made, so that the whole level's cut form is never held at once. A
// tile may be in several parts; its pieces in the level are those of the parts in turn
// (as GTileMap::append orders them). onPart returns false to stop. Returns
// false when a part fails, a part passes maximumTiles or onPart stopped: the level is then
// for cutLevel, whose failure and messages are the level's (as on any other grid). messages:
// what the level printed, held. From the arrows on, the jams are transformed in place while
// the level is cut and are as they were when it returns.
template <class Calculus, class MakePart, class OnPart>
bool cutLevelInParts(GJamMap& jams, int zoom, std::size_t maximumTiles, int scale, double lineWidth,
                     int threads, std::size_t parts, MakePart makePart, OnPart onPart,
                     std::string& messages) {
    if constexpr (!Calculus::strokeCutting) {
        return false;
    } else {
        const JamGeometry::GZoomScales scales =
            JamGeometry::GZoomScales::of<Calculus>(zoom, scale, lineWidth);
        GHeldMessages held;
        try {
            // From the arrows on, a jam's line depends on the jams before it, so the jams are
            // transformed whole in map order first, as the zoom processor transforms its copy,
            // but in place: each jam's own line and arrow are kept aside and given back once the
            // level is cut (or fails), which holds far less than a copy of every jam.
            const bool arrows = zoom >= JamGeometry::FirstArrowZoom;
            struct Restore {
                GJamMap& jams;
                std::vector<std::vector<GJamPoint>> lines;
                std::vector<GJamArrow> heads;
                ~Restore() {
                    std::size_t k = 0;
                    for (auto& entry : jams) {
                        if (k >= lines.size()) break;
                        entry.second.polyline = std::move(lines[k]);
                        entry.second.arrow = heads[k];
                        ++k;
                    }
                }
            } restore{jams, {}, {}};
            if (arrows) {
                restore.lines.reserve(jams.size());
                restore.heads.reserve(jams.size());
                JamGeometry::GArrowPass pass(jams, scales);
                for (auto& entry : jams) {
                    restore.lines.push_back(entry.second.polyline);
                    restore.heads.push_back(entry.second.arrow);
                    pass.transformJam(entry.second);
                }
            }
            const GJamMap& source = jams;
            const std::vector<GJamMap::const_iterator> starts =
                partStarts(source, parts < 1 ? 1 : parts);
            const std::size_t batch = static_cast<std::size_t>(threads < 1 ? 1 : threads);
            using Part = decltype(makePart(GTileMap()));
            std::vector<Part> maps;
            std::vector<char> failed;
            for (std::size_t from = 0; from < starts.size(); from += batch) {
                const std::size_t count = std::min(batch, starts.size() - from);
                maps.assign(count, Part());
                failed.assign(count, 0);
                forEachIndex(count, threads, [&](std::size_t j) {
                    const std::size_t k = from + j;
                    const auto end = k + 1 < starts.size() ? starts[k + 1] : source.end();
                    try {
                        GStrokeCutter<Calculus> part(scales, maximumTiles);
                        for (auto jam = starts[k]; jam != end; ++jam) {
                            if (arrows) {
                                part.cutJam(jam->second);
                            } else {
                                GJam copy(jam->second);
                                copy.polyline = JamGeometry::offsetPolyline(scales, jam->second);
                                part.cutJam(std::move(copy));
                            }
                        }
                        maps[j] = makePart(part.takeTiles());
                    } catch (...) {
                        failed[j] = 1;
                    }
                });
                if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
                for (std::size_t j = 0; j < count; ++j) {
                    if (!onPart(from + j, std::move(maps[j]))) return false;
                    maps[j] = Part();
                }
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        messages = held.take();
        return true;
    }
}

template <class Calculus>
class GLevelPipeline {
  public:
    // Up to window levels beyond the one being drawn are cut at once, each by a thread of
    // its own: cutting a level of a large snapshot takes as long as drawing it with every
    // worker, so one thread cutting ahead would be the run's pace. A window of 0 cuts each
    // level in next(), on the caller's thread.
    // lineWidths: a style's width per zoom level (0 or none: the grid's). cutThreads: the
    // threads that may cut the first level, and with a window of 0 every level, where the
    // grid allows it (zoom/stroke_cutter.h): the workers wait for those, while the later
    // levels of a window are cut as they draw.
    GLevelPipeline(const GJamMap& jams_, int first_, int last_, std::size_t maximumTiles_,
                   int scale_, int window_ = 3, std::vector<double> lineWidths_ = {},
                   int cutThreads_ = 1)
        : jams(jams_),
          first(first_),
          last(last_),
          cutThreads(cutThreads_ < 1 ? 1 : cutThreads_),
          maximumTiles(maximumTiles_),
          scale(scale_),
          lineWidths(std::move(lineWidths_)),
          window(window_ < 0 ? 0 : window_),
          nextZoom(first_),
          taken(first_ - 1) {
        for (int k = 0; k < window && k <= last - first; ++k) {
            try {
                threads.emplace_back([this] { cutAhead(); });
            } catch (const std::system_error&) {
                break;  // no thread to spare (a process limit): fewer, or none
            }
        }
    }

    ~GLevelPipeline() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& thread : threads) thread.join();
    }

    GLevelPipeline(const GLevelPipeline&) = delete;
    GLevelPipeline& operator=(const GLevelPipeline&) = delete;

    // The level, once cut; levels are asked for in order. A level that ran out of memory
    // only because others were held beside it is cut again here.
    GCutLevel next(int zoom) {
        if (threads.empty()) return cutAt(zoom, cutThreads);
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return cut.count(zoom) > 0; });
        GCutLevel level = std::move(cut[zoom]);
        cut.erase(zoom);
        taken = zoom;
        if (outOfMemory(level)) {
            std::vector<GTileMap> freed;
            freed.swap(done);
            guard.unlock();
            freed.clear();
            level = GCutLevel();  // freed before cutting again
            level = cutAt(zoom);
            guard.lock();
        }
        guard.unlock();
        changed.notify_all();
        return level;
    }

    // The tiles of a later level if it is cut already and did not fail, else nullptr; they
    // stay where they are until next() hands the level over (the map moved, its tiles not).
    const GTileMap* peek(int zoom) {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = cut.find(zoom);
        if (found == cut.end() || found->second.failure) return nullptr;
        return &found->second.tiles;
    }

    // A level's tiles once drawn, to be freed by the pipeline's threads.
    void release(GTileMap&& tiles) {
        if (threads.empty()) {
            // Nothing draws meanwhile: the workers free it.
            GTileMap freed = std::move(tiles);
            freed.clear(cutThreads);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            done.push_back(std::move(tiles));
        }
        changed.notify_all();
    }

  private:
    static bool outOfMemory(const GCutLevel& level) {
        if (!level.failure) return false;
        try {
            std::rethrow_exception(level.failure);
        } catch (const std::bad_alloc&) {
            return true;
        } catch (...) {
            return false;
        }
    }

    void cutAhead() {
        for (;;) {
            int zoom;
            {
                std::unique_lock<std::mutex> guard(lock);
                // Waits for a level within the window, freeing what is handed back meanwhile.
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
                    if (nextZoom <= last && nextZoom <= taken + window) break;
                    changed.wait(guard);
                }
                zoom = nextZoom++;
            }
            GCutLevel level = cutAt(zoom);
            {
                std::lock_guard<std::mutex> guard(lock);
                cut[zoom] = std::move(level);
            }
            changed.notify_all();
        }
    }

    const GJamMap& jams;
    const int first;
    const int last;
    const int cutThreads;
    const std::size_t maximumTiles;
    const int scale;
    const std::vector<double> lineWidths;
    double lineWidthAt(int zoom) const {
        return zoom >= 0 && static_cast<std::size_t>(zoom) < lineWidths.size() ? lineWidths[zoom] : 0;
    }
    GCutLevel cutAt(int zoom) const { return cutAt(zoom, zoom == first ? cutThreads : 1); }
    GCutLevel cutAt(int zoom, int threads_) const {
        return cutLevel<Calculus>(jams, zoom, maximumTiles, scale, lineWidthAt(zoom), threads_);
    }
    const int window;

    std::mutex lock;
    std::condition_variable changed;
    int nextZoom;                   // the next level to cut
    int taken;                      // the last level next() returned
    bool stopping = false;
    std::map<int, GCutLevel> cut;   // cut, not yet taken
    std::vector<GTileMap> done;     // drawn, to be freed
    std::vector<std::thread> threads;
};

}  // namespace GGeographicZoom
