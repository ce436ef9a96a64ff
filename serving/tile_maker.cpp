#include "serving/tile_maker.h"

#include <libdeflate.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "drawing/band_processes.h"
#include "drawing/drawing_processes.h"
#include "drawing/surface.h"
#include "storing/tile_store.h"
#include "tilepath/renderer.h"
#include "tilepath/style_outline.h"

namespace {

// Keeps the one tile the renderer hands over.
class GKeptTile : public GTileStore {
  public:
    void beginLevel(int) override {}
    void put(const GTileId&, GEncodedTile&& encoded) override {
        if (encoded.state != GEncodedTile::Image::encoded) {
            throw std::runtime_error("Failed to encode the tile.");
        }
        tile = std::move(encoded);
        kept = true;
    }
    GLevelReport endLevel() override { return GLevelReport(); }
    GLevelReport progress() const override { return GLevelReport(); }
    void commit(const GTileSet&) override {}

    bool kept = false;
    GEncodedTile tile;
};

const std::string noRoot;

// A tile of this many line segments (a few of the lowest levels') is drawn in blocks by
// every worker: alone it would hold up its requests for a tenth of a second and more.
constexpr std::size_t largeTileSegments = 30000;
// With helper processes for the blocks, from this many: one helper alone would take a few
// milliseconds and more (some of these tiles a tenth of a second), and the walk of a
// level's tiles waits for its slowest; the blocks of the banded tile at hand keep every
// helper drawing at once, without the threads' contention.
constexpr std::size_t largeTileSegmentsInHelpers = 2000;

constexpr int maximumHelpers = 64;

std::size_t segmentsOf(const GTile& tile) {
    std::size_t segments = 0;
    for (const GTilePiece& piece : tile.pieces) {
        if (piece.pixelPoints.size() > 1) segments += piece.pixelPoints.size() - 1;
    }
    return segments;
}

}  // namespace

int requestHelpersFor(int renderers, unsigned hardwareThreads) {
    // The helpers keep a third of the machine's hardware threads free for the rest of a
    // request's path (polling the connections, cutting the tile and handing it over, the
    // network stack): helpers on every core make each of those wake-ups wait for a core,
    // and a request waits for several in turn.
    const int free = hardwareThreads == 0 ? renderers
                                          : std::max(1, static_cast<int>(hardwareThreads * 2 / 3));
    return std::max(1, std::min({renderers, free, maximumHelpers}));
}

std::string gzipped(const std::string& text) {
    struct Compressor {
        libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
        ~Compressor() { libdeflate_free_compressor(compressor); }
    };
    thread_local Compressor state;
    if (state.compressor == nullptr) throw std::bad_alloc();
    std::string out(libdeflate_gzip_compress_bound(state.compressor, text.size()), '\0');
    const std::size_t size =
        libdeflate_gzip_compress(state.compressor, text.data(), text.size(), &out[0], out.size());
    if (size == 0) throw std::runtime_error("Failed to compress a response.");
    out.resize(size);
    return out;
}

GMadeTile madeOf(const GTileKind& image, GEncodedTile&& encoded, bool withRecords) {
    GMadeTile made;
    made.empty = false;
    made.image = std::move(encoded.image);
    const GTileKind* records = GTileKinds::recordsOf(image);
    if (image.compressible) made.imageGzip = gzipped(made.image);
    if (!withRecords) return made;
    made.records = std::move(encoded.records);
    if (records != nullptr && records->compressible) made.recordsGzip = gzipped(made.records);
    return made;
}

GMadeTile recordsPartOf(GMadeTile& made) {
    GMadeTile records;
    records.empty = made.empty;
    records.records = std::move(made.records);
    records.recordsGzip = std::move(made.recordsGzip);
    made.records.clear();
    made.recordsGzip.clear();
    return records;
}

const std::string& fileOf(const GMadeTile& made, const GTileKind& kind, bool gzip) {
    if (kind.records) return gzip ? made.recordsGzip : made.records;
    return gzip ? made.imageGzip : made.image;
}

GTileLayout GTileMaker::layoutOf(const GTileKind& image) const {
    GTileLayout layout;
    layout.tilePixels = 256 * image.scale;
    layout.arrowLineWidth = image.scale;
    layout.outline = outlines[image.scale == 2 ? 1 : 0];
    return layout;
}

// A renderer for each image kind of the grid, without records; workers > 1: large tiles
// are drawn in blocks (not those of an encoding of geometry, which are not drawn); one
// worker and helpers: they draw the tiles of pixels (the renderer when they cannot).
struct GTileMaker::Context {
    Context(const GTileMaker& maker, const std::size_t* helperKinds, int workers = 1) {
        for (const GTileKind& kind : tileKindTable) {
            if (kind.records || !GTileKinds::onGrid(kind, maker.web ? 3857 : 3395)) continue;
            const std::size_t k = GTileKinds::indexOf(kind);
            const GTileEncoding& encoding = maker.encodingOf(kind);
            GTileLayout layout = maker.layoutOf(kind);
            layout.records = false;
            if (workers == 1 && encoding.encodesPixels()) {
                layout.requestHelpers = maker.helpers.get();
                layout.requestKind = helperKinds[k];
            }
            if (workers > 1) layout.bandHelpers = maker.bandHelpers[k].get();
            renderers[k] = std::make_unique<GRenderer>(noRoot, stores[k], encoding,
                                                       encoding.encodesPixels() ? workers : 1,
                                                       layout);
        }
    }
    GKeptTile stores[GTileKinds::count];
    std::unique_ptr<GRenderer> renderers[GTileKinds::count];
};

const GTileEncoding& GTileMaker::encodingOf(const GTileKind& image) const {
    const std::unique_ptr<GTileEncoding>& encoding =
        encodings[GTileKinds::indexOf(GTileKinds::imageOf(image))];
    if (!encoding) throw std::logic_error("No encoding of that kind on this grid.");
    return *encoding;
}

GTileMaker::GTileMaker(int renderers, bool web_, const GStyle* style, bool processes)
    : outlines{outlineOf(style, 1), outlineOf(style, 2)}, web(web_) {
    for (const GTileKind& kind : tileKindTable) {
        if (kind.records || !GTileKinds::onGrid(kind, web ? 3857 : 3395)) continue;
        GEncodingSettings settings;
        settings.web = web;
        settings.scale = kind.scale;
        settings.drawingVersion = GCairo::drawingLibraryVersion();
        settings.drawingSettings = outlineText(outlines[kind.scale == 2 ? 1 : 0]);
        encodings[GTileKinds::indexOf(kind)] = kind.encoding(settings);
    }
    renderers = renderers < 1 ? 1 : renderers;
    std::size_t helperKinds[GTileKinds::count] = {};
    if (processes) {
        std::vector<GDrawingProcesses::Kind> kinds;
        for (const GTileKind& kind : tileKindTable) {
            if (kind.records || !GTileKinds::onGrid(kind, web ? 3857 : 3395)) continue;
            const GTileEncoding& encoding = encodingOf(kind);
            if (!encoding.encodesPixels()) continue;
            const GTileLayout layout = layoutOf(kind);
            helperKinds[GTileKinds::indexOf(kind)] = kinds.size();
            kinds.push_back(GDrawingProcesses::Kind{&encoding, layout.tilePixels,
                                                    layout.arrowLineWidth, layout.outline});
        }
        // A helper a renderer draws, within two thirds of the hardware threads; the tiles in
        // hand of a renderer more for each keep them drawing while the requests' threads
        // cut the next tiles and answer the last. A slot for each tile make takes at once:
        // no caller waits for a slot, only queued tiles for a helper.
        const int drawers = requestHelpersFor(renderers, std::thread::hardware_concurrency());
        helpers = GDrawingProcesses::start(drawers, static_cast<std::size_t>(renderers + drawers),
                                           kinds);
    }
    if (helpers && renderers > 1) {
        // The blocks of large tiles, one such tile at a time: as many helpers again, and the
        // thread that asked draws blocks too. They run at the threads' priority: a large
        // tile's blocks go before the request helpers' next tiles.
        const int blockDrawers = static_cast<int>(helpers->helperProcesses().size());
        for (const GTileKind& kind : tileKindTable) {
            if (kind.records || !GTileKinds::onGrid(kind, web ? 3857 : 3395)) continue;
            const GTileEncoding& encoding = encodingOf(kind);
            if (!encoding.encodesPixels()) continue;
            const GTileLayout layout = layoutOf(kind);
            bandHelpers[GTileKinds::indexOf(kind)] = GBandProcesses::start(
                blockDrawers, encoding, layout.tilePixels, layout.arrowLineWidth, layout.outline);
        }
    }
    const int held =
        helpers ? renderers + static_cast<int>(helpers->helperProcesses().size()) : renderers;
    for (int k = 0; k < held; ++k) {
        contexts.push_back(std::make_unique<Context>(*this, helperKinds));
        idle.push_back(contexts.back().get());
    }
    if (renderers > 1) banded = std::make_unique<Context>(*this, helperKinds, renderers);
}

GTileMaker::~GTileMaker() = default;

GTileMaker::Context* GTileMaker::acquire() {
    std::unique_lock<std::mutex> guard(lock);
    freed.wait(guard, [&] { return !idle.empty(); });
    Context* context = idle.back();
    idle.pop_back();
    return context;
}

void GTileMaker::release(Context* context) {
    {
        std::lock_guard<std::mutex> guard(lock);
        idle.push_back(context);
    }
    freed.notify_one();
}

GMadeTile GTileMaker::make(const GTileKind& image, int zoom, double lineWidth, const GTile& tile) {
    // The few large tiles of the low levels are drawn in blocks by every worker at once, one
    // such tile at a time, as a batch run draws them; the others by one renderer each.
    const std::size_t segments = segmentsOf(tile);
    std::unique_lock<std::mutex> bandedGuard;
    Context* context = nullptr;
    const std::size_t index = GTileKinds::indexOf(image);
    const std::size_t large =
        bandHelpers[index] ? largeTileSegmentsInHelpers : largeTileSegments;
    if (banded && encodingOf(image).encodesPixels() && segments >= large) {
        bandedGuard = std::unique_lock<std::mutex>(bandedLock);
        context = banded.get();
    } else {
        context = acquire();
    }
    struct Release {
        GTileMaker* maker;
        Context* context;
        ~Release() {
            if (context != nullptr) maker->release(context);
        }
    } releaseOnExit{this, context == banded.get() ? nullptr : context};
    GKeptTile& store = context->stores[index];
    store.kept = false;
    context->renderers[index]->renderRequested(zoom, lineWidth, tile);
    if (!store.kept) return GMadeTile();
    GMadeTile made = madeOf(image, std::move(store.tile), false);
    store.tile = GEncodedTile();
    return made;
}

bool GTileMaker::drawsSmall(const GTileKind& image, const GTile& tile) const {
    return helpers && helpers->drawing() && encodingOf(image).encodesPixels() &&
           segmentsOf(tile) < largeTileSegmentsInHelpers;
}

GMadeTile GTileMaker::makeRecords(const GTileKind& image, const GTile& tile) const {
    GMadeTile made;
    made.empty = false;
    encodingOf(image).encodeRecords(tile, made.records);
    const GTileKind* records = GTileKinds::recordsOf(image);
    if (records != nullptr && records->compressible) made.recordsGzip = gzipped(made.records);
    return made;
}
