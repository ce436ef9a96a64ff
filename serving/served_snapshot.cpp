#include "serving/served_snapshot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/platform.h"
#include "drawing/surface.h"
#include "encoding/mvt_tiles.h"
#include "encoding/png_tiles.h"
#include "input/xml_source.h"
#include "jamgeometry/zoom_scales.h"
#include "zoom/level_pipeline.h"
#include "zoom/mercator.h"
#include "zoom/web_mercator.h"

namespace {

std::uint64_t first64(const GDigest& digest) {
    std::uint64_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

// Runs work(k) for k in [0, count) on up to threads threads (this one among them).
template <class Work>
void forEachIndex(std::size_t count, int threads, Work work) {
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (std::size_t k = next++; k < count; k = next++) work(k);
    };
    std::vector<std::thread> started;
    for (int k = 1; k < threads && static_cast<std::size_t>(k) < count; ++k) {
        try {
            started.emplace_back(loop);
        } catch (const std::system_error&) {
            break;
        }
    }
    loop();
    for (std::thread& thread : started) thread.join();
}

template <class Calculus>
GProjection projectionOf() {
    return GProjection{Calculus::mercatorX, Calculus::mercatorY};
}

// The records of the jams without their geometry, one per jam for every level and scale:
// once a level is cut, its pieces are drawn and listed from their own points, and the
// copy of the whole polyline in each level's record would only take memory.
class GRecordPool {
  public:
    GJamRecord strippedOf(const GJamRecord& record) {
        std::string key(reinterpret_cast<const char*>(&record->id), sizeof record->id);
        for (const std::string* text : {&record->from, &record->to, &record->region,
                                        &record->from1251, &record->to1251, &record->region1251}) {
            key += std::to_string(text->size()) + ":" + *text;
        }
        key.append(reinterpret_cast<const char*>(&record->color), sizeof record->color);
        key += static_cast<char>(record->speed);
        key += static_cast<char>(record->maxSpeed);
        key += static_cast<char>(record->crossesAntimeridian);
        key += static_cast<char>(record->leftHand);
        key += static_cast<char>(record->styleClass);
        std::lock_guard<std::mutex> guard(lock);
        GJamRecord& kept = records[key];
        if (!kept) {
            GJam copy(record->id);
            copy.from = record->from;
            copy.to = record->to;
            copy.region = record->region;
            copy.from1251 = record->from1251;
            copy.to1251 = record->to1251;
            copy.region1251 = record->region1251;
            copy.color = record->color;
            copy.speed = record->speed;
            copy.maxSpeed = record->maxSpeed;
            copy.crossesAntimeridian = record->crossesAntimeridian;
            copy.leftHand = record->leftHand;
            copy.styleClass = record->styleClass;
            kept = std::make_shared<const GJam>(std::move(copy));
        }
        return kept;
    }

  private:
    std::mutex lock;
    std::unordered_map<std::string, GJamRecord> records;
};

// What the drawing and the encodings read of a cut level is kept; the metres, which only
// the cutting needed, are freed.
void compact(GTileMap& tiles, GRecordPool& pool) {
    std::unordered_map<const GJam*, GJamRecord> stripped;
    for (const auto& entry : tiles) {
        GTile& tile = const_cast<GTile&>(entry.second);
        for (GTilePiece& piece : tile.pieces) {
            std::vector<GJamPoint>().swap(piece.points);
            piece.arrow = GJamArrow();
            GJamRecord& record = stripped[piece.jam.get()];
            if (!record) record = pool.strippedOf(piece.jam);
            piece.jam = record;
        }
    }
}

// Every level at both scales, deepest (largest) first, a few at a time: each cut works on
// a copy of the jams.
template <class Calculus>
void cutLevels(const GJamMap& jams, const GServeSettings& settings,
               std::vector<GServedLevel> (&levels)[2]) {
    const int count = settings.last - settings.first + 1;
    for (auto& scaleLevels : levels) scaleLevels.resize(static_cast<std::size_t>(count));
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(2 * count));
    std::vector<std::string> messages(failures.size());
    GRecordPool pool;
    forEachIndex(failures.size(), std::min(settings.threads, 6), [&](std::size_t job) {
        const int scale = static_cast<int>(job % 2) + 1;
        const int k = count - 1 - static_cast<int>(job / 2);
        const int zoom = settings.first + k;
        GGeographicZoom::GCutLevel cut =
            GGeographicZoom::cutLevel<Calculus>(jams, zoom, settings.maximumTiles, scale, 0);
        failures[job] = cut.failure;
        messages[job] = std::move(cut.messages);
        GServedLevel& level = levels[scale - 1][static_cast<std::size_t>(k)];
        level.tiles = std::move(cut.tiles);
        compact(level.tiles, pool);
        level.lineWidth = JamGeometry::GZoomScales::of<Calculus>(zoom, scale).lineWidth;
    });
    // In zoom order, as a batch run would say them; the first failed level's failure wins.
    for (int k = 0; k < count; ++k) {
        for (int scale = 1; scale <= 2; ++scale) {
            const std::size_t job = static_cast<std::size_t>((count - 1 - k) * 2 + scale - 1);
            if (scale == 1 && !messages[job].empty()) std::cerr << messages[job];
            if (failures[job]) std::rethrow_exception(failures[job]);
        }
    }
}

}  // namespace

const GTileDigests* GSnapshotDigests::find(int scale, int zoom, int x, int y) const {
    if (scale < 1 || scale > 2 || zoom < first) return nullptr;
    const auto& scaleLevels = levels[scale - 1];
    if (static_cast<std::size_t>(zoom - first) >= scaleLevels.size()) return nullptr;
    const auto& tiles = scaleLevels[static_cast<std::size_t>(zoom - first)];
    const auto found = std::lower_bound(tiles.begin(), tiles.end(), std::make_pair(x, y),
                                        [](const GTileDigests& tile, const std::pair<int, int>& key) {
                                            return std::make_pair(tile.x, tile.y) < key;
                                        });
    if (found == tiles.end() || found->x != x || found->y != y) return nullptr;
    return &*found;
}

std::string GServedSnapshot::idOf(const std::string& bytes) {
    const GDigest digest = sha256(bytes.data(), bytes.size());
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (std::size_t k = 0; k < 16; ++k) {
        id += hex[digest[k] >> 4];
        id += hex[digest[k] & 15];
    }
    return id;
}

const GServedLevel* GServedSnapshot::level(int scale, int zoom) const {
    if (scale < 1 || scale > 2 || zoom < first || zoom > last) return nullptr;
    return &levels[scale - 1][static_cast<std::size_t>(zoom - first)];
}

const GTile* GServedSnapshot::find(int scale, int zoom, int x, int y) const {
    const GServedLevel* found = level(scale, zoom);
    return found == nullptr ? nullptr : found->tiles.find(x, y);
}

std::size_t GServedSnapshot::tileCount(int scale, int zoom) const {
    const GServedLevel* found = level(scale, zoom);
    return found == nullptr ? 0 : found->tiles.size();
}

std::shared_ptr<const GServedSnapshot> GServedSnapshot::load(const std::string& bytes,
                                                             const std::string& path,
                                                             std::int64_t fileTime,
                                                             const GServeSettings& settings) {
    const int startTicks = platform::tickCount();
    auto snapshot = std::make_shared<GServedSnapshot>();
    snapshot->id = idOf(bytes);
    snapshot->fileTime = fileTime;
    snapshot->grid = settings.grid;
    snapshot->first = settings.first;
    snapshot->last = settings.last;
    const bool web = settings.grid == 3857;
    GJamMap jams;
    {
        GXmlSource source(bytes, path);
        source.evaluate("//jam");
        std::int64_t speedSum = 0;
        int speedCount = 0;
        GReaderSettings reading;
        reading.utf8Names = settings.utf8Names;
        reading.positionInMessages = true;
        GLXAdaptor reader(jams,
                          web ? projectionOf<GWebMercator::GWMCalculus>()
                              : projectionOf<GMercator::GMCalculus>(),
                          speedSum, speedCount, reading);
        for (int i = 0; i < source.count(); ++i) reader(source.node(i));
        reader.closeConverter();
        source.release();
        snapshot->bounds = reader.bounds();
    }
    snapshot->jams = static_cast<long>(jams.size());
    if (!settings.allowEmpty && jams.empty()) {
        throw std::invalid_argument(
            "The snapshot holds no jam (give --allow-empty to accept it).");
    }
    if (settings.first <= settings.last) {
        if (web) {
            cutLevels<GWebMercator::GWMCalculus>(jams, settings, snapshot->levels);
        } else {
            cutLevels<GMercator::GMCalculus>(jams, settings, snapshot->levels);
        }
    }
    jams.clear();

    // The digests, level by level, each level's tiles spread over the threads.
    auto digests = std::make_shared<GSnapshotDigests>();
    digests->id = snapshot->id;
    digests->first = settings.first;
    const int version = GCairo::drawingLibraryVersion();
    for (int scale = 1; scale <= 2; ++scale) {
        const GPngTiles images(web, 256 * scale, scale, version);
        const GMvtTiles data(256 * scale);
        for (const GServedLevel& level : snapshot->levels[scale - 1]) {
            std::vector<const GTile*> tiles;
            tiles.reserve(level.tiles.size());
            for (const auto& entry : level.tiles) tiles.push_back(&entry.second);
            std::vector<GTileDigests> found(tiles.size());
            forEachIndex(tiles.size(), tiles.size() < 64 ? 1 : settings.threads,
                         [&](std::size_t k) {
                             const GTile& tile = *tiles[k];
                             found[k] = GTileDigests{tile.x, tile.y,
                                                     first64(images.digest(tile, level.lineWidth)),
                                                     first64(data.digest(tile, 0))};
                         });
            digests->levels[scale - 1].push_back(std::move(found));
        }
    }
    snapshot->digests = std::move(digests);
    snapshot->loadSeconds = (platform::tickCount() - startTicks) / 1000.0;
    const timespec now = platform::wallClockNow();
    snapshot->loadedAt = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    return snapshot;
}
