#include "driver/run.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "base/platform.h"
#include "driver/run_stats.h"
#include "driver/update_run.h"
#include "plan/snapshot_layer.h"
#include "input/input_formats.h"
#include "input/jam_rules.h"
#include "input/region_list.h"
#include "input/style.h"
#include "input/text_converter.h"
#include "drawing/band_processes.h"
#include "encoding/tile_kinds.h"
#include "encoding/tile_stamp.h"
#include "storing/archive_store.h"
#include "storing/change_feed.h"
#include "storing/output_file.h"
#include "storing/synced_tree_store.h"
#include "storing/tile_archive.h"
#include "storing/tilejson.h"
#include "storing/tree_store.h"
#include "storing/update_log.h"
#include "tilepath/renderer.h"
#include "tilepath/style_outline.h"
#include "jamgeometry/zoom_scales.h"
#include "zoom/level_pipeline.h"
#include "zoom/mercator.h"
#include "zoom/web_mercator.h"

namespace {

// All of standard input; its time is the time it was read. False when it cannot be read.
bool readStandardInput(std::string& bytes, std::int64_t& modified) {
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) bytes.append(buffer, got);
    if (std::ferror(stdin)) return false;
    modified = platform::wallClockNow().tv_sec;
    return true;
}

// The console lines and the report are the run's record for the scripts that start it: a
// run that cannot write them must not look like a success.
constexpr const char* consoleFailure = "Failed to write to standard output.";

void requireConsole() {
    if (!std::cout.flush()) throw std::runtime_error(consoleFailure);
}

// The level's console line, also when it fails, as the level's processor prints it.
struct GLevelTime {
    int startTicks = platform::tickCount();
    ~GLevelTime() { GGeographicZoom::printLevelTime(startTicks); }
};

// What a run holds when its last level is done (that level's tiles, the jams, the renderer
// and its surfaces) goes with the process, which ends after the report: freed piece by
// piece, it took 0.13-0.17 s of a 3.6 s run of country.xml with 15 workers. Reachable from
// here, so leak checkers do not count it as lost.
struct GLeftToExit {
    GTileMap lastLevel;
    GJamMap jams;
    GRenderer* renderer = nullptr;
};
GLeftToExit& leftToExit() {
    static GLeftToExit* left = new GLeftToExit();
    return *left;
}

// Each level begins, is cut, says what it found and is drawn at its turn. With several
// workers the cutting is done ahead by threads of the pipeline (three levels beyond the one
// being drawn); with one, every level is cut at its turn.
template <class Calculus>
void renderLevels(const GJamMap& jams, const GLevels& levels, GTileSink& renderer) {
    if (levels.checkFirst) checkLevels<Calculus>(jams, levels);
    GGeographicZoom::GLevelPipeline<Calculus> pipeline(jams, levels.first, levels.last,
                                                       levels.maximumTiles, levels.scale,
                                                       levels.window, levels.lineWidths,
                                                       levels.workers);
    auto lineWidthOf = [&levels](int zoom) {
        return JamGeometry::GZoomScales::of<Calculus>(zoom, levels.scale, levels.lineWidthAt(zoom))
            .lineWidth;
    };
    for (int zoom = levels.first; zoom <= levels.last; ++zoom) {
        std::cout << "Processing zoom " << zoom << std::endl;
        requireConsole();
        GLevelTime time;
        renderer.beginZoom(zoom, lineWidthOf(zoom));
        GGeographicZoom::GCutLevel level = pipeline.next(zoom);
        releaseMessages(level.messages);
        if (level.failure) raiseLevelFailure(level.failure, levels);
        // The later levels cut already, for the renderer to draw while this one is stored.
        for (int later = zoom + 1; later <= levels.last; ++later) {
            const GTileMap* tiles = pipeline.peek(later);
            if (tiles == nullptr || !renderer.drawAhead(later, lineWidthOf(later), *tiles)) break;
        }
        renderer.renderTiles(level.tiles);
        if (zoom == levels.last) {
            leftToExit().lastLevel = std::move(level.tiles);
        } else {
            pipeline.release(std::move(level.tiles));
        }
    }
}

GTileLayout layoutOf(const GPlan& options) {
    GTileLayout layout;
    layout.tilePixels = 256 * options.scale;
    layout.arrowLineWidth = options.scale;
    layout.shard.index = options.shardIndex;
    layout.shard.count = options.shardCount;
    return layout;
}

// The kind of the run's images: PNG at its scale, or vector tiles.
const GTileKind& imageKindOf(const GPlan& options) {
    return *GTileKinds::image(options.tilesName(), options.scale);
}

// The run's encoding, the one its image kind names.
std::unique_ptr<GTileEncoding> encodingOf(const GPlan& options,
                                          const GCairo::GOutline& outline) {
    GEncodingSettings settings;
    // Exact cutting (the web grid) lists tiles that a sliver of a stroke touches without
    // covering a pixel enough to show: those get no files.
    settings.web = options.web();
    settings.scale = options.scale;
    settings.drawingVersion = GCairo::drawingLibraryVersion();
    settings.drawingSettings = outlineText(outline);
    return imageKindOf(options).encoding(settings);
}

GTileNaming namingOf(const GPlan& options, const GTileEncoding&) {
    return GTileNaming(imageKindOf(options), options.web());
}

// The run's store, and the update log of a synced tree that hands its expired tiles on.
struct GRunStore {
    std::unique_ptr<GTileStore> store;
    GUpdateLog* log = nullptr;
};

// Where the run's tiles go: the archive of an archive format, its previous version left in
// place until commit; the synced tree; the tree.
GRunStore storeOf(const GPlan& options, const GTileNaming& naming) {
    GRunStore chosen;
    if (options.archive()) {
        struct stat status;
        if (::stat(options.output.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            throw std::invalid_argument("The archive path " + options.output +
                                        " is a directory.");
        }
        chosen.store = std::make_unique<GArchiveStore>(
            openTileArchive(
                options.container == GContainer::mbtiles ? GArchiveFormat::mbtiles
                                                         : GArchiveFormat::pmtiles,
                options.output, platform::wallClockNow(), options.vectorTiles()),
            naming.suffix);
    } else if (options.sync) {
        GShard shard;
        shard.index = options.shardIndex;
        shard.count = options.shardCount;
        const bool handsOn = !options.expiredFile.empty() || options.changes;
        auto synced = std::make_unique<GSyncedTreeStore>(options.output, naming, shard,
                                                         options.given, handsOn);
        if (handsOn) chosen.log = synced.get();
        chosen.store = std::move(synced);
    } else {
        chosen.store = std::make_unique<GTreeStore>(options.output, naming, options.given);
    }
    return chosen;
}

void countRegions(const GJamMap& jams, GRunRecord& record) {
    record.jams = static_cast<long>(jams.size());
    for (const auto& entry : jams) ++record.jamsPerRegion[entry.second.region];
}

// The --expired list: one tile a line, in the order the levels wrote them, each once (a
// tile a failed run wrote may be written again).
std::string expiredText(const std::vector<GExpiredTile>& tiles) {
    std::set<std::string> listed;
    std::string text;
    for (const GExpiredTile& tile : tiles) {
        if (listed.insert(tile.name).second) text += tile.name + "\n";
    }
    return text;
}

// What an update hands on after it wrote: the --expired list and the change feed (a failed
// run's too: caches must drop, and maps fetch, what it wrote). Without a log (a store that
// keeps none) both are empty.
void publishExpired(const GPlan& options, const GSnapshotMark& mark, const GUpdateLog* log) {
    if (!options.expiredFile.empty()) {
        writeRunFile(options.expiredFile,
                     log != nullptr ? expiredText(log->expiredTiles()) : std::string(),
                     "list of expired tiles");
    }
    if (options.changes && !mark.id.empty()) {
        updateChangeFeed(options.output, mark, log != nullptr ? log->changedFiles() : GChangeLists(),
                         options.changesKeep);
    }
}

GTileSet tileSetOf(const GPlan& options, const GLevels& levels, const GBounds& bounds,
                   const GSnapshotMark& mark, const GRenderer& renderer) {
    const GDrawingPlan& drawing = options.drawing;
    GTileSet tileSet;
    tileSet.snapshotId = mark.id;
    tileSet.snapshotTime = mark.time;
    if (!options.publicUrl.empty()) tileSet.tileBase = options.publicUrl + "/";
    if (options.changes) tileSet.changesUrl = tileSet.tileBase + "changes.json";
    tileSet.drivingSide = drawing.side;
    tileSet.leftHandRegions.assign(drawing.leftHandRegions.begin(), drawing.leftHandRegions.end());
    if (drawing.hasStyle) tileSet.styleJson = styleLegendJson(drawing.style);
    tileSet.grid = options.epsg();
    tileSet.scale = options.scale;
    // An empty range (--allow-empty 17-9) still says minzoom <= maxzoom.
    tileSet.minZoom = std::min(levels.first, levels.last);
    tileSet.maxZoom = std::max(levels.first, levels.last);
    tileSet.attribution = options.attribution;
    tileSet.hasBounds = !bounds.empty;
    tileSet.west = bounds.west;
    tileSet.south = bounds.south;
    tileSet.east = bounds.east;
    tileSet.north = bounds.north;
    tileSet.lineWidths = levels.lineWidths;
    if (drawing.hasStyle) tileSet.outlineWidth = drawing.style.outlineWidth;
    tileSet.vectorTiles = options.vectorTiles();
    // The densest tile of the level nearest the middle of the range (web grid: the archives'
    // center), not the middle of the bounds, which for a country can be in the sea.
    if (options.web()) {
        const int middle = (levels.first + levels.last) / 2;
        const GRenderer::GDensestTile* best = nullptr;
        for (const auto& tile : renderer.densestTiles()) {
            if (best == nullptr || std::abs(tile.zoom - middle) < std::abs(best->zoom - middle)) {
                best = &tile;
            }
        }
        if (best != nullptr) {
            using GWebMercator::GWMCalculus;
            const double tile = GWMCalculus::metresPerTileAt(best->zoom);
            tileSet.hasCenter = true;
            tileSet.centerZoom = best->zoom;
            tileSet.centerLon = GWMCalculus::longitudeOf((best->x + 0.5) * tile - GWMCalculus::halfWorld);
            tileSet.centerLat = GWMCalculus::latitudeOf(GWMCalculus::halfWorld - (best->y + 0.5) * tile);
            // Inside the bounds, as readers expect of a center.
            if (tileSet.hasBounds) {
                tileSet.centerLon = std::max(tileSet.west, std::min(tileSet.east, tileSet.centerLon));
                tileSet.centerLat =
                    std::max(tileSet.south, std::min(tileSet.north, tileSet.centerLat));
            }
        }
    }
    return tileSet;
}

// renderer: the run's, when it got so far.
int finish(const GPlan& options, GRunRecord& record, const GRenderer* renderer,
           int exitCode, int startTicks) {
    record.exitCode = exitCode;
    record.totalSeconds = (platform::tickCount() - startTicks) / 1000.0;
    if (renderer != nullptr) record.levels = renderer->levelReports();
    if (options.summaryFile.empty()) return exitCode;
    try {
        writeRunFile(options.summaryFile, summaryText(record), "summary");
    } catch (const std::exception& failure) {
        printMessage(failure.what() + record.published);
        return 1;
    }
    return exitCode;
}

}  // namespace

int runJamtiles(const GPlan& plan, const GStoreOverride& into) {
    const int startTicks = platform::tickCount();
    GRunRecord record;
    record.snapshot = plan.snapshot;
    record.output = plan.output;
    GLevelLocks locks;
    // The store outlives the run's phases, so that a failure can still list what it did.
    GRunStore ownStore;
    bool storeChosen = false;
    GUpdateLog* updateLog = nullptr;
    const GRenderer* usedRenderer = nullptr;
    // In the archive modes a reader that goes away (a closed pipe) is a failure the run
    // reports, never a signal that ends it between the archive's rename and its report.
    if (plan.archive()) ::signal(SIGPIPE, SIG_IGN);
    // The plan as the run prepares it: the zoom range, the files it names, the limits.
    GPlan options = plan;
    try {
        // Declared in order of creation, so that a failure releases them in reverse and
        // the report is printed before the message.
        GRunStats stats;
        requireConsole();
        // Joined to the level names, an empty path would write to the filesystem root.
        if (options.output.empty()) throw std::invalid_argument("Output directory is empty.");
        prepareZoomRange(options);
        prepareDrawing(options);
        const GDrawingPlan& drawing = options.drawing;
        record.drivingSide = drawing.side;
        if (drawing.hasStyle) {
            record.styleName = drawing.style.name.empty() ? options.styleFile : drawing.style.name;
        }
        prepareLimits(options);
        GLevels levels = levelsOf(options);
        const int tileWorkers = options.limits.workers;
        const bool web = options.web();
        const GCairo::GOutline outline =
            outlineOf(drawing.hasStyle ? &drawing.style : nullptr, options.scale);
        const std::unique_ptr<GTileEncoding> encoding = encodingOf(options, outline);
        // Forked before the snapshot is read, while this process is small and has no other
        // thread: a fork copies the page tables of everything already allocated.
        std::unique_ptr<GBandProcesses> bandHelpers;
        if (tileWorkers > 1 && options.helperProcesses && encoding->encodesPixels()) {
            bandHelpers = GBandProcesses::start(tileWorkers, *encoding, 256 * options.scale,
                                                options.scale, outline);
        }
        // The locks are taken after the fork: a helper that held their descriptors would keep a
        // killed run's levels locked until it noticed its parent gone.
        if (options.sync) locks.acquire(options.output, options.first, options.last, options.wait,
                                      options.shardIndex, options.shardCount);
        if (options.archive()) locks.acquireArchive(options.output, options.wait);
        GJamMap jams;
        // With several workers the reader may read the bytes in parts at once; without them
        // (one worker, or a file that cannot be read so) it opens the file itself.
        // The option modes name the snapshot (tiles.json, the summary, the change feed) by
        // the digest of the bytes read here.
        std::string bytes;
        std::int64_t modified = 0;
        // "-": the snapshot comes on standard input, read whole (its time: now).
        const bool fromInput = options.given && options.snapshot == "-";
        const bool bytesRead =
            fromInput ? readStandardInput(bytes, modified)
                      : (tileWorkers > 1 || options.given) &&
                            platform::readRegularFile(options.snapshot, bytes, &modified);
        // A FIFO or a device would be waited on for ever by the parser.
        if (!fromInput && !bytesRead && options.given && errno == EINVAL) {
            throw std::invalid_argument("The snapshot " + options.snapshot +
                                        " is not a regular file.");
        }
        if (!bytesRead) bytes.clear();
        // With several workers the digest is taken while they read the jams from these same
        // bytes; the future waits for it also when the read fails.
        std::future<std::string> snapshotId;
        if (bytesRead && options.given) {
            if (tileWorkers > 1) {
                prepareDigests();
                try {
                    snapshotId = std::async(std::launch::async,
                                            [&bytes] { return snapshotIdOf(bytes); });
                } catch (const std::system_error&) {
                    // no thread to spare: taken here, on this one
                }
            }
            if (!snapshotId.valid()) {
                record.mark = GSnapshotMark{snapshotIdOf(bytes), isoTimeText(modified)};
            }
        }
        auto markSnapshot = [&] {
            if (snapshotId.valid()) {
                record.mark = GSnapshotMark{snapshotId.get(), isoTimeText(modified)};
            }
        };
        GBounds bounds;
        GSnapshotFacts facts;
        try {
            // One worker reads XML from its file; the other formats read the bytes.
            if (tileWorkers <= 1 && !fromInput &&
                std::string(inputFormatOf(options.inputFormat, bytes).name) == "xml") {
                std::string().swap(bytes);
            }
            const GSnapshotInput input{bytes, options.snapshot, fromInput, options.properties,
                                       &facts};
            bounds = readSnapshotJams(options, input, jams, stats.speedSum, stats.speedCount);
        } catch (...) {
            markSnapshot();  // the summary of a snapshot that fails names it too
            throw;
        }
        // A feed that says when it was taken is of that time, not of its file's.
        if (facts.timeMillis >= 0) modified = facts.timeMillis / 1000;
        markSnapshot();
        if (facts.timeMillis >= 0 && !record.mark.id.empty()) {
            record.mark.time = isoTimeText(modified);
        }
        std::string().swap(bytes);
        stats.initTicks = platform::tickCount() - stats.startTicks;
        // The summary's counts walk every jam: with several workers beside the levels, which
        // only read the jams too; waited for before anything reads the record.
        std::future<void> regionsCounted;
        if (tileWorkers > 1) {
            try {
                regionsCounted =
                    std::async(std::launch::async, [&] { countRegions(jams, record); });
            } catch (const std::system_error&) {
                // no thread to spare: counted below, on this one
            }
        }
        if (!regionsCounted.valid()) countRegions(jams, record);
        if (!options.limits.memoryRefusal.empty()) {
            throw std::invalid_argument(options.limits.memoryRefusal);
        }
        const std::size_t memoryMiB = options.limits.memoryMiB;
        if (memoryMiB > 0) boundMemory(levels, memoryMiB, jams);
        record.readingSeconds = stats.initTicks / 1000.0;
        requireJams(options, jams);

        const GTileNaming naming = namingOf(options, *encoding);
        if (!into) ownStore = storeOf(options, naming);
        GTileStore* store = into ? into(naming) : ownStore.store.get();
        storeChosen = true;
        updateLog = ownStore.log;
        GTileLayout layout = layoutOf(options);
        layout.bandHelpers = bandHelpers.get();
        layout.outline = outline;
        GRenderer& renderer =
            GRenderer::create(options.output, *store, *encoding, tileWorkers, layout);
        leftToExit().renderer = &renderer;
        usedRenderer = &renderer;
        if (web) {
            renderLevels<GWebMercator::GWMCalculus>(jams, levels, renderer);
        } else {
            renderLevels<GMercator::GMCalculus>(jams, levels, renderer);
        }
        if (regionsCounted.valid()) regionsCounted.get();
        // An archive is put in place last: a console that is already broken fails the run
        // before it, and a failure after it (the report) says that the archive was published,
        // or a caller would take the old archive for the one being served.
        if (options.archive()) requireConsole();
        const GTileSet tileSet = tileSetOf(options, levels, bounds, record.mark, renderer);
        store->commit(tileSet);
        if (options.archive()) {
            record.published =
                " The archive " + options.output + " was published before this failure.";
            writeArchiveTileJson(options.output, tileSet);
        }
        if (!options.expiredFile.empty() || options.changes) {
            publishExpired(options, record.mark, updateLog);
            if (updateLog != nullptr) updateLog->expiredPublished();
        }
        leftToExit().jams = std::move(jams);
    } catch (const std::exception& failure) {
        record.message = failure.what() + record.published;
        printMessage(record.message);
        // What a failed update wrote or removed is listed too (caches must drop it), and
        // kept in the tree for the next run's list.
        if (storeChosen && (!options.expiredFile.empty() || options.changes)) {
            if (updateLog != nullptr) updateLog->keepExpired();
            try {
                publishExpired(options, record.mark, updateLog);
            } catch (const std::exception& listFailure) {
                printMessage(listFailure.what());
            }
        }
        return finish(options, record, usedRenderer, 1, startTicks);
    }
    // The report is printed as the run statistics end, after the last check above.
    if (!std::cout.flush()) {
        record.message = consoleFailure + record.published;
        printMessage(record.message);
        return finish(options, record, usedRenderer, 1, startTicks);
    }
    return finish(options, record, usedRenderer, 0, startTicks);
}
