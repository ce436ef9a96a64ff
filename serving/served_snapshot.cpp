#include "serving/served_snapshot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "base/parallel.h"
#include "base/platform.h"
#include "drawing/surface.h"
#include "encoding/mvt_tiles.h"
#include "encoding/png_tiles.h"
#include "plan/snapshot_layer.h"
#include "jamgeometry/zoom_scales.h"
#include "storing/change_feed.h"
#include "tilepath/style_outline.h"
#include "zoom/level_pipeline.h"
#include "zoom/mercator.h"
#include "zoom/web_mercator.h"

namespace {

std::uint64_t first64(const GDigest& digest) {
    std::uint64_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

// The records of the jams without their geometry, one per jam for every level and scale:
// once a level is cut, its pieces are drawn and listed from their own points, and the copy
// of the whole polyline in each level's record would only take memory. A level's cut copies
// each jam's record and changes only its polyline and arrow, so the jam's id (its place in
// the document) names the record of every level.
struct GRecords {
    GJamTable table;
    std::unordered_map<std::int32_t, std::uint32_t> index;  // a jam id to its place in table
};

GRecords strippedRecords(GJamMap& jams) {
    GRecords records;
    records.table.reserve(jams.size());
    records.index.reserve(jams.size());
    for (auto& entry : jams) {
        GJam& jam = entry.second;
        if (!records.index.emplace(jam.id, static_cast<std::uint32_t>(records.table.size())).second) {
            continue;
        }
        // The names go to the record: no cut reads them, and each level's copy of the jams
        // would hold them again.
        GJam copy = std::move(jam);
        jam.polyline = std::move(copy.polyline);
        std::vector<GJamPoint>().swap(copy.polyline);
        jam.arrow = copy.arrow;
        copy.arrow = GJamArrow();
        for (std::string* name : {&jam.from, &jam.to, &jam.region, &jam.from1251, &jam.to1251,
                                  &jam.region1251}) {
            std::string().swap(*name);
        }
        for (std::string* name : {&copy.from, &copy.to, &copy.region, &copy.from1251, &copy.to1251,
                                  &copy.region1251}) {
            name->shrink_to_fit();
        }
        records.table.push_back(std::make_shared<const GJam>(std::move(copy)));
    }
    return records;
}

// About what the records hold: each record, its shared count and its names' own buffers.
std::size_t recordBytes(const GJamTable& table) {
    std::size_t bytes = table.capacity() * sizeof(GJamRecord);
    for (const GJamRecord& record : table) {
        bytes += sizeof(GJam) + 16;
        for (const std::string* text : {&record->from, &record->to, &record->region, &record->from1251,
                                        &record->to1251, &record->region1251}) {
            if (text->capacity() > 15) bytes += text->capacity() + 1;
        }
    }
    return bytes;
}

// The digests of a level's tiles (at scale 2 of a doubled level, of scale 1's tiles
// doubled), on up to threads threads, each tile made as a request makes it.
std::vector<GTileDigests> levelDigests(const GServedLevel& level, const GServedLevel& once,
                                       int scale, const GPlan& plan, const GJamTable& records,
                                       int threads, const std::atomic<bool>* abandoned) {
    const GCompactLevel& source = level.doubled ? once.tiles : level.tiles;
    const GStyle* style = plan.drawing.hasStyle ? &plan.drawing.style : nullptr;
    const GPngTiles images(plan.web(), 256 * scale, scale, GCairo::drawingLibraryVersion(),
                           outlineText(outlineOf(style, scale)));
    const GMvtTiles data(256 * scale);
    std::vector<GTileDigests> found(source.size());
    forEachIndex(source.size(), source.size() < 64 ? 1 : threads, [&](std::size_t k) {
        if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed)) return;
        GTile tile(0, 0);
        if (level.doubled) {
            source.doubledTile(k, records, tile);
        } else {
            source.tile(k, records, tile);
        }
        found[k] = GTileDigests{tile.x, tile.y, first64(images.digest(tile, level.lineWidth)),
                                first64(data.digest(tile, 0))};
    });
    return found;
}

// The parts per cutting thread a level is cut in on the web grid: more parts hold less of
// the level's cut form at once, at the cost of a merge per batch of parts.
constexpr std::size_t levelParts = 4;

void throwIfAbandoned(const GServeSettings& settings) {
    if (settings.abandoned != nullptr && settings.abandoned->load()) throw GLoadAbandoned();
}

// Every level at scale 1, deepest (largest) first, with the tiles the budget grants it and
// its tiles compacted at once: on the web grid one at a time, in parts (see cutEachInParts),
// else each on a copy of the jams (a few at a time, within the memory bound: each copy
// costs memory); then at scale 2 the levels whose tiles cannot be doubled (none, as the
// cutters work today); then, the jams cleared (their names are in the records by then),
// every level's digests. Returns about the bytes the levels keep.
template <class Calculus>
std::size_t cutLevels(GJamMap& jams, const GLevels& plannedLevels, const GServeSettings& settings,
                      int atOnce, GLevelBudget* budget, std::vector<GServedLevel> (&levels)[2],
                      std::vector<std::vector<GTileDigests>> (&digests)[2], GJamTable& table) {
    const GPlan& plan = settings.plan;
    const int threads = plannedLevels.workers;
    const int count = plan.last - plan.first + 1;
    for (auto& scaleLevels : levels) scaleLevels.resize(static_cast<std::size_t>(count));
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(2 * count));
    std::vector<std::string> messages(failures.size());
    GRecords records = strippedRecords(jams);
    std::vector<char> doubled(static_cast<std::size_t>(count), 0);
    for (auto& scaleDigests : digests) scaleDigests.resize(static_cast<std::size_t>(count));
    std::atomic<std::size_t> keptBytes{0};
    std::atomic<bool> abandoned{false};
    // A level cut whole, or (compacted) one already compacted from its parts.
    auto take = [&](int scale, int zoom, GGeographicZoom::GCutLevel&& level, int,
                    std::size_t granted, GCompactLevel* compacted = nullptr) {
        const int k = zoom - plan.first;
        const std::size_t job = static_cast<std::size_t>((scale - 1) * count + k);
        failures[job] = level.failure;
        if (failures[job] && budget != nullptr && budget->boundByBudget(granted)) {
            GLevels bounded = plannedLevels;
            bounded.memoryBoundMiB = std::max<std::size_t>(1, plan.limits.memoryMiB);
            try {
                raiseLevelFailure(failures[job], bounded);
            } catch (...) {
                failures[job] = std::current_exception();
            }
        }
        messages[job] = std::move(level.messages);
        GServedLevel& served = levels[scale - 1][static_cast<std::size_t>(k)];
        const std::size_t tileCount = compacted != nullptr ? compacted->size() : level.tiles.size();
        if (budget != nullptr) budget->settle(granted, failures[job] ? 0 : tileCount);
        served.lineWidth =
            JamGeometry::GZoomScales::of<Calculus>(zoom, scale, plan.lineWidthAt(zoom)).lineWidth;
        if (!failures[job] && compacted != nullptr) {
            served.tiles = std::move(*compacted);
            if (scale == 1) doubled[static_cast<std::size_t>(k)] = served.tiles.doubles();
        } else if (!failures[job]) {
            try {
                served.tiles = GCompactLevel::of<Calculus>(level.tiles, zoom, records.index, scale == 1);
            } catch (...) {
                failures[job] = std::current_exception();
            }
            if (scale == 1 && !failures[job]) doubled[static_cast<std::size_t>(k)] = served.tiles.doubles();
        }
        // The cut form goes as soon as the compact one is made.
        level.tiles = GTileMap();
        if (!failures[job]) {
            if (scale == 1 && doubled[static_cast<std::size_t>(k)]) {
                GServedLevel& twice = levels[1][static_cast<std::size_t>(k)];
                twice.doubled = true;
                twice.lineWidth =
                    JamGeometry::GZoomScales::of<Calculus>(zoom, 2, plan.lineWidthAt(zoom)).lineWidth;
            }
            keptBytes += served.tiles.bytes();
        }
    };
    // On the web grid a level is cut in parts by the threads that no other cut holds as it
    // starts: the deepest level, cut first and the longest, gets the most. Each level takes
    // its tiles from the budget; once the load is abandoned, no level starts.
    auto cutEach = [&](const std::vector<int>& zooms, int scale, int cuts) {
        if (budget != nullptr) budget->expect(zooms);
        cutGrantedLevels<Calculus>(
            jams, plannedLevels, zooms, scale, cuts, true,
            [&](int zoom, std::size_t& maximumTiles) {
                if (settings.abandoned != nullptr && settings.abandoned->load()) {
                    abandoned = true;
                    return false;
                }
                if (budget != nullptr) maximumTiles = budget->grant(zoom);
                return true;
            },
            [&](int zoom, GGeographicZoom::GCutLevel&& level, int cutting, std::size_t granted) {
                take(scale, zoom, std::move(level), cutting, granted);
            });
    };
    // On the web grid, one level at a time: each is cut in parts, each part compacted as
    // soon as it is cut and the parts merged a batch at a time, so that no level is ever
    // held whole in the cut's form. A level the parts cannot make (a failure, or more
    // tiles than granted) is cut whole, which fails as it always did.
    auto cutEachInParts = [&](const std::vector<int>& zooms) {
        if (budget != nullptr) budget->expect(zooms);
        const std::size_t batch = static_cast<std::size_t>(std::max(1, threads));
        for (const int zoom : zooms) {
            if (settings.abandoned != nullptr && settings.abandoned->load()) {
                abandoned = true;
                return;
            }
            const std::size_t granted =
                budget != nullptr ? budget->grant(zoom) : plannedLevels.maximumTiles;
            const double lineWidth = plannedLevels.lineWidthAt(zoom);
            std::vector<GCompactLevel> parts;
            GCompactLevel merged;
            bool mergedAny = false;
            auto fold = [&] {
                if (parts.empty()) return true;
                if (mergedAny) parts.insert(parts.begin(), std::move(merged));
                merged = GCompactLevel::merge(std::move(parts));
                parts.clear();
                // The batch's cut form is freed by now: its pages go back before the next.
                platform::releaseFreedMemory();
                mergedAny = true;
                return merged.size() <= granted;
            };
            GGeographicZoom::GCutLevel level;
            bool made = false;
            try {
                made = GGeographicZoom::cutLevelInParts<Calculus>(
                    jams, zoom, granted, 1, lineWidth, threads, levelParts * batch,
                    [&](GTileMap&& cut) {
                        return GCompactLevel::of<Calculus>(cut, zoom, records.index, true);
                    },
                    [&](std::size_t, GCompactLevel&& part) {
                        parts.push_back(std::move(part));
                        return parts.size() < batch || fold();
                    },
                    level.messages);
                made = made && fold();
                if (made && !mergedAny) {
                    merged = GCompactLevel::of<Calculus>(GTileMap(), zoom, records.index, true);
                }
            } catch (...) {
                made = false;
            }
            parts.clear();
            if (made) {
                platform::releaseFreedMemory();
                take(1, zoom, std::move(level), 1, granted, &merged);
            } else {
                merged = GCompactLevel();
                take(
                    1, zoom,
                    GGeographicZoom::cutLevel<Calculus>(jams, zoom, granted, 1, lineWidth, threads),
                    1, granted);
            }
            platform::releaseFreedMemory();
        }
    };
    if constexpr (Calculus::strokeCutting) {
        if (atOnce == 1) {
            cutEachInParts(deepestFirst(plannedLevels));
        } else {
            cutEach(deepestFirst(plannedLevels), 1, atOnce);
        }
    } else {
        cutEach(deepestFirst(plannedLevels), 1, atOnce);
    }
    std::vector<int> single;
    for (int k = count - 1; k >= 0; --k) {
        if (!failures[static_cast<std::size_t>(k)] && !doubled[static_cast<std::size_t>(k)]) {
            single.push_back(plan.first + k);
        }
    }
    cutEach(single, 2, threads);
    if (abandoned) throw GLoadAbandoned();
    // In zoom order, as a batch run would say them; the first failed level's failure wins.
    for (int k = 0; k < count; ++k) {
        if (!messages[static_cast<std::size_t>(k)].empty()) std::cerr << messages[static_cast<std::size_t>(k)];
        for (int scale = 1; scale <= 2; ++scale) {
            const std::size_t job = static_cast<std::size_t>((scale - 1) * count + k);
            if (failures[job]) raiseLevelFailure(failures[job], plannedLevels);
        }
    }
    // The digests once every level is cut and the jams are gone: drawing a level's largest
    // tiles at once takes memory that the jams and the cut no longer hold.
    jams.clear();
    platform::releaseFreedMemory();
    std::size_t digestCount = 0;
    for (int k = count - 1; k >= 0; --k) {
        const std::size_t at = static_cast<std::size_t>(k);
        digests[0][at] = levelDigests(levels[0][at], levels[0][at], 1, plan, records.table, threads,
                                      settings.abandoned);
        const GServedLevel& twice = levels[1][at];
        digests[1][at] = levelDigests(twice, twice.doubled ? levels[0][at] : twice, 2, plan,
                                      records.table, threads, settings.abandoned);
        digestCount += digests[0][at].size() + digests[1][at].size();
    }
    table = std::move(records.table);
    return keptBytes.load() + digestCount * sizeof(GTileDigests) + recordBytes(table);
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

const GServedLevel* GServedSnapshot::level(int scale, int zoom) const {
    if (scale < 1 || scale > 2 || zoom < first || zoom > last) return nullptr;
    return &levels[scale - 1][static_cast<std::size_t>(zoom - first)];
}

const GTile* GServedSnapshot::find(int scale, int zoom, int x, int y, GTile& scratch) const {
    const GServedLevel* found = level(scale, zoom);
    if (found == nullptr) return nullptr;
    const GCompactLevel& tiles = found->doubled ? level(1, zoom)->tiles : found->tiles;
    const std::size_t k = tiles.find(x, y);
    if (k == GCompactLevel::none) return nullptr;
    if (found->doubled) {
        tiles.doubledTile(k, records, scratch);
    } else {
        tiles.tile(k, records, scratch);
    }
    return &scratch;
}

GTileMap GServedSnapshot::levelTiles(int scale, int zoom) const {
    GTileMap made;
    const GServedLevel* found = level(scale, zoom);
    if (found == nullptr) return made;
    const GCompactLevel& tiles = found->doubled ? level(1, zoom)->tiles : found->tiles;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        GTile tile(0, 0);
        if (found->doubled) {
            tiles.doubledTile(k, records, tile);
        } else {
            tiles.tile(k, records, tile);
        }
        made.insert(std::move(tile));
    }
    return made;
}

std::size_t GServedSnapshot::tileCount(int scale, int zoom) const {
    const GServedLevel* found = level(scale, zoom);
    if (found != nullptr && found->doubled) found = level(1, zoom);
    return found == nullptr ? 0 : found->tiles.size();
}

std::shared_ptr<const GServedSnapshot> GServedSnapshot::load(const std::string& bytes,
                                                             const std::string& path,
                                                             std::int64_t fileTime,
                                                             const GServeSettings& settings) {
    return loadFrom(bytes, nullptr, path, fileTime, settings);
}

std::shared_ptr<const GServedSnapshot> GServedSnapshot::load(std::string&& bytes,
                                                             const std::string& path,
                                                             std::int64_t fileTime,
                                                             const GServeSettings& settings) {
    return loadFrom(bytes, &bytes, path, fileTime, settings);
}

std::shared_ptr<const GServedSnapshot> GServedSnapshot::loadFrom(const std::string& bytes,
                                                                 std::string* handedOver,
                                                                 const std::string& path,
                                                                 std::int64_t fileTime,
                                                                 const GServeSettings& settings) {
    const int startTicks = platform::tickCount();
    auto snapshot = std::make_shared<GServedSnapshot>();
    snapshot->id = snapshotIdOf(bytes);
    snapshot->fileTime = fileTime;
    const GPlan& plan = settings.plan;
    snapshot->web = plan.web();
    snapshot->first = plan.first;
    snapshot->last = plan.last;
    const bool web = plan.web();
    GJamMap jams;
    {
        std::int64_t speedSum = 0;
        int speedCount = 0;
        GSnapshotFacts facts;
        const GSnapshotInput input{bytes, path, true, plan.properties, &facts};
        snapshot->bounds = readSnapshotJams(plan, input, jams, speedSum, speedCount);
        // A feed that says when it was taken is of that time, not of its file's.
        if (facts.timeMillis >= 0) snapshot->fileTime = facts.timeMillis / 1000;
    }
    snapshot->jams = static_cast<long>(jams.size());
    // The document is counted against the memory bound all the same (the caller read it).
    const std::size_t documentBytes = bytes.size();
    if (handedOver != nullptr) std::string().swap(*handedOver);
    snapshot->readSeconds = (platform::tickCount() - startTicks) / 1000.0;
    requireJams(plan, jams);
    throwIfAbandoned(settings);
    // The levels cut at once: as many as the caller asks for, fewer when the memory bound
    // (--max-memory) holds fewer copies of the jams. The bound holds what the caller
    // reserves (the snapshot serving, the caches), the document, the copies of the jams
    // and the tiles of every level kept: the budget of tiles is what remains.
    GLevels levels = levelsOf(plan);
    levels.window = std::max(0, settings.concurrentCuts - 1);
    std::size_t tileBudget = 0;
    const std::size_t bound = plan.limits.memoryMiB << 20;
    if (bound > 0) {
        const std::size_t reserved = settings.reservedBytes + documentBytes;
        if (reserved >= bound) {
            throw std::runtime_error("The snapshot needs more memory than " + plan.limits.memoryBound +
                                     " allows (about " + std::to_string(reserved >> 20) +
                                     " MiB for the snapshot serving, the caches and the document).");
        }
        boundMemory(levels, std::max<std::size_t>(1, (bound - reserved) >> 20), jams);
        const std::size_t held = static_cast<std::size_t>(levels.window + 2) * jamMapBytes(jams);
        tileBudget = (bound - reserved - std::min(held, bound - reserved)) / bytesPerTile;
        levels.maximumTiles = plan.limits.maximumTiles;
        levels.memoryBoundMiB = 0;
    }
    GLevelBudget budget(tileBudget, plan.limits.maximumTiles);
    GLevelBudget* const levelBudget = bound > 0 ? &budget : nullptr;
    const int atOnce = std::min(plan.limits.workers, levels.window + 1);
    std::vector<std::vector<GTileDigests>> levelDigestsOf[2];
    if (plan.first <= plan.last) {
        if (web) {
            snapshot->heldBytes = cutLevels<GWebMercator::GWMCalculus>(
                jams, levels, settings, atOnce, levelBudget, snapshot->levels, levelDigestsOf,
                snapshot->records);
        } else {
            snapshot->heldBytes = cutLevels<GMercator::GMCalculus>(
                jams, levels, settings, atOnce, levelBudget, snapshot->levels, levelDigestsOf,
                snapshot->records);
        }
    }
    throwIfAbandoned(settings);
    jams.clear();
    snapshot->cutSeconds = (platform::tickCount() - startTicks) / 1000.0 - snapshot->readSeconds;

    // The digests, computed by the cut of each level.
    auto digests = std::make_shared<GSnapshotDigests>();
    digests->id = snapshot->id;
    digests->first = plan.first;
    digests->levels[0] = std::move(levelDigestsOf[0]);
    digests->levels[1] = std::move(levelDigestsOf[1]);
    snapshot->digests = std::move(digests);
    snapshot->loadSeconds = (platform::tickCount() - startTicks) / 1000.0;
    const timespec now = platform::wallClockNow();
    snapshot->loadedAt = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    return snapshot;
}
