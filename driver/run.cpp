#include "driver/run.h"

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/console.h"
#include "base/platform.h"
#include "driver/environment.h"
#include "driver/run_stats.h"
#include "driver/update_run.h"
#include "driver/zoom_range.h"
#include "input/jam_reader.h"
#include "input/xml_source.h"
#include "render/band_processes.h"
#include "render/output_file.h"
#include "render/renderer.h"
#include "render/tile_archive.h"
#include "render/tilejson.h"
#include "jamgeometry/zoom_scales.h"
#include "zoom/level_pipeline.h"
#include "zoom/mercator.h"
#include "zoom/web_mercator.h"

namespace {

// The console lines and the report are the run's record for the scripts that start it: a
// run that cannot write them must not look like a success.
constexpr const char* consoleFailure = "Failed to write to standard output.";

void requireConsole() {
    if (!std::cout.flush()) throw std::runtime_error(consoleFailure);
}

// What the levels of one run share.
struct GLevels {
    int first = 0;
    int last = 0;
    std::size_t maximumTiles = 0;
    int scale = 1;
    int workers = 1;
};

template <class Calculus>
GProjection projectionOf() {
    return GProjection{Calculus::mercatorX, Calculus::mercatorY};
}

// The level's console line, also when it fails, as the level's processor prints it.
struct GLevelTime {
    int startTicks = platform::tickCount();
    ~GLevelTime() { GGeographicZoom::printLevelTime(startTicks); }
};

// Each level begins, is cut, says what it found and is drawn at its turn. With several
// workers the cutting is done ahead by threads of the pipeline (three levels beyond the one
// being drawn); with one, every level is cut at its turn.
template <class Calculus>
void renderLevels(const GJamMap& jams, const GLevels& levels, GTileSink& renderer) {
    GGeographicZoom::GLevelPipeline<Calculus> pipeline(jams, levels.first, levels.last,
                                                       levels.maximumTiles, levels.scale,
                                                       levels.workers > 1 ? 3 : 0);
    for (int zoom = levels.first; zoom <= levels.last; ++zoom) {
        std::cout << "Processing zoom " << zoom << std::endl;
        requireConsole();
        GLevelTime time;
        renderer.beginZoom(zoom, JamGeometry::GZoomScales::of<Calculus>(zoom, levels.scale).lineWidth);
        GGeographicZoom::GCutLevel level = pipeline.next(zoom);
        releaseMessages(level.messages);
        if (level.failure) std::rethrow_exception(level.failure);
        renderer.renderTiles(level.tiles);
        pipeline.release(std::move(level.tiles));
    }
}

GTileLayout layoutOf(const GRunOptions& options) {
    GTileLayout layout;
    layout.xyzDirectories = options.grid == 3857;
    layout.skipBlankTiles = options.grid == 3857;
    layout.suffix = options.scale == 2 ? "@2x" : "";
    layout.tilePixels = 256 * options.scale;
    layout.arrowLineWidth = options.scale;
    layout.sync = options.sync;
    layout.vectorTiles = options.tiles == "mvt";
    layout.shard.index = options.shardIndex;
    layout.shard.count = options.shardCount;
    return layout;
}

void countRegions(const GJamMap& jams, GRunRecord& record) {
    record.jams = static_cast<long>(jams.size());
    for (const auto& entry : jams) ++record.jamsPerRegion[entry.second.region];
}

// The --expired list: one tile a line, in the order the levels wrote them.
std::string expiredText(const std::vector<std::string>& tiles) {
    std::string text;
    for (const std::string& tile : tiles) text += tile + "\n";
    return text;
}

GTileSet tileSetOf(const GRunOptions& options, const GLevels& levels, const GBounds& bounds) {
    GTileSet tileSet;
    tileSet.grid = options.grid;
    tileSet.scale = options.scale;
    tileSet.minZoom = levels.first;
    tileSet.maxZoom = levels.last;
    tileSet.attribution = options.attribution;
    tileSet.hasBounds = !bounds.empty;
    tileSet.west = bounds.west;
    tileSet.south = bounds.south;
    tileSet.east = bounds.east;
    tileSet.north = bounds.north;
    tileSet.vectorTiles = options.tiles == "mvt";
    return tileSet;
}

// The archive of an archive format, its previous version left in place until commit.
std::unique_ptr<GTileArchive> openArchive(const GRunOptions& options) {
    if (options.format == "dir") return nullptr;
    struct stat status;
    if (::stat(options.output.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw std::invalid_argument("The archive path " + options.output + " is a directory.");
    }
    return openTileArchive(
        options.format == "mbtiles" ? GArchiveFormat::mbtiles : GArchiveFormat::pmtiles,
        options.output, platform::wallClockNow(), options.tiles == "mvt");
}

int finish(const GRunOptions& options, GRunRecord& record, int exitCode, int startTicks) {
    record.exitCode = exitCode;
    record.totalSeconds = (platform::tickCount() - startTicks) / 1000.0;
    if (GRenderer::instance != nullptr) record.levels = GRenderer::instance->levelReports();
    if (options.summaryFile.empty()) return exitCode;
    try {
        writeRunFile(options.summaryFile, summaryText(record), "summary");
    } catch (const std::exception& failure) {
        printMessage(failure.what());
        return 1;
    }
    return exitCode;
}

}  // namespace

int runJamtiles(const GRunOptions& options) {
    const int startTicks = platform::tickCount();
    GRunRecord record;
    record.snapshot = options.snapshot;
    record.output = options.output;
    GLevelLocks locks;
    try {
        // Declared in order of creation, so that a failure releases them in reverse and
        // the report is printed before the message.
        GRunStats stats;
        requireConsole();
        // Joined to the level names, an empty path would write to the filesystem root.
        if (options.output.empty()) throw std::invalid_argument("Output directory is empty.");
        GLevels levels;
        parseZoomRange(options.zooms, levels.first, levels.last);
        if (options.given && !options.allowEmpty && levels.first > levels.last) {
            throw std::invalid_argument("The zoom range " + options.zooms +
                                        " renders no level (give --allow-empty to accept it).");
        }
        if (options.sync) locks.acquire(options.output, levels.first, levels.last, options.wait,
                                      options.shardIndex, options.shardCount);
        levels.scale = options.scale;
        const int tileWorkers =
            options.threads > 0 ? options.threads : tileWorkersFromEnvironment();
        levels.workers = tileWorkers;
        levels.maximumTiles =
            options.maximumTiles > 0 ? options.maximumTiles : maximumTilesFromEnvironment();
        const bool web = options.grid == 3857;
        // Forked before the snapshot is read, while this process is small and has no other
        // thread: a fork copies the page tables of everything already allocated.
        std::unique_ptr<GBandProcesses> bandHelpers;
        if (tileWorkers > 1 && options.bandWorkers == "processes" && !options.sync &&
            options.tiles != "mvt") {
            bandHelpers = GBandProcesses::start(tileWorkers, 256 * options.scale, options.scale);
        }
        GXmlSource source(options.snapshot);
        source.evaluate("//jam");
        GJamMap jams;
        GReaderSettings settings;
        settings.utf8Names = options.utf8Names;
        settings.positionInMessages = options.given;
        GLXAdaptor reader(
            jams,
            web ? projectionOf<GWebMercator::GWMCalculus>() : projectionOf<GMercator::GMCalculus>(),
            stats.speedSum, stats.speedCount, settings);
        for (int i = 0; i < source.count(); ++i) reader(source.node(i));
        reader.closeConverter();
        // Nothing reads the document after the jams: its tree is often the largest thing in
        // memory (a third of the peak on a country-sized snapshot).
        source.release();
        stats.initTicks = platform::tickCount() - stats.startTicks;
        countRegions(jams, record);
        record.readingSeconds = stats.initTicks / 1000.0;
        if (options.given && !options.allowEmpty && jams.empty()) {
            throw std::invalid_argument(
                "The snapshot holds no jam (give --allow-empty to "
                "accept it).");
        }

        std::unique_ptr<GTileArchive> archive = openArchive(options);
        GTileLayout layout = layoutOf(options);
        layout.archive = archive.get();
        layout.bandHelpers = bandHelpers.get();
        GRenderer::create(options.output, tileWorkers, layout);
        GTileSink& renderer = *GRenderer::instance;
        if (web) {
            renderLevels<GWebMercator::GWMCalculus>(jams, levels, renderer);
        } else {
            renderLevels<GMercator::GMCalculus>(jams, levels, renderer);
        }
        if (archive) {
            archive->commit(tileSetOf(options, levels, reader.bounds()));
        } else if (options.given) {
            writeTileJson(options.output, tileSetOf(options, levels, reader.bounds()));
        }
        if (!options.expiredFile.empty()) {
            writeRunFile(options.expiredFile, expiredText(GRenderer::instance->expiredTiles()),
                         "list of expired tiles");
        }
        jams.clear();
    } catch (const std::exception& failure) {
        printMessage(failure.what());
        record.message = failure.what();
        return finish(options, record, 1, startTicks);
    }
    // The report is printed as the run statistics end, after the last check above.
    if (!std::cout.flush()) {
        printMessage(consoleFailure);
        record.message = consoleFailure;
        return finish(options, record, 1, startTicks);
    }
    return finish(options, record, 0, startTicks);
}
