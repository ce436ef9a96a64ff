#include "serving/tile_maker.h"

#include <libdeflate.h>

#include <stdexcept>
#include <utility>

#include "drawing/surface.h"
#include "encoding/mvt_tiles.h"
#include "encoding/png_tiles.h"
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

}  // namespace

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

GMadeTile madeOf(GTileGroup group, GEncodedTile&& encoded) {
    GMadeTile made;
    made.empty = false;
    made.image = std::move(encoded.image);
    made.records = std::move(encoded.records);
    if (group == GTileGroup::mvt) {
        made.imageGzip = gzipped(made.image);
    } else {
        made.recordsGzip = gzipped(made.records);
    }
    return made;
}

GTileLayout GTileMaker::layoutOf(GTileGroup group) const {
    GTileLayout layout;
    if (group == GTileGroup::png2x) {
        layout.tilePixels = 512;
        layout.arrowLineWidth = 2;
    }
    if (group != GTileGroup::mvt) layout.outline = encodings.outline[group == GTileGroup::png2x];
    return layout;
}

// A renderer for each group; workers > 1: large tiles are drawn in blocks (not vector tiles,
// which are not drawn).
struct GTileMaker::Context {
    Context(const GTileMaker& maker, int workers = 1) {
        for (GTileGroup group : {GTileGroup::png, GTileGroup::png2x, GTileGroup::mvt}) {
            const int k = static_cast<int>(group);
            renderers[k] = std::make_unique<GRenderer>(noRoot, stores[k], maker.encodingOf(group),
                                                       group == GTileGroup::mvt ? 1 : workers,
                                                       maker.layoutOf(group));
        }
    }
    GKeptTile stores[3];
    std::unique_ptr<GRenderer> renderers[3];
};

GTileMaker::Encodings::Encodings(bool web, const GStyle* style)
    : outline{outlineOf(style, 1), outlineOf(style, 2)},
      png(web, 256, 1, GCairo::drawingLibraryVersion(), outlineText(outline[0])),
      png2x(web, 512, 2, GCairo::drawingLibraryVersion(), outlineText(outline[1])),
      mvt(256) {}

const GTileEncoding& GTileMaker::encodingOf(GTileGroup group) const {
    if (group == GTileGroup::png) return encodings.png;
    if (group == GTileGroup::png2x) return encodings.png2x;
    return encodings.mvt;
}

GTileMaker::GTileMaker(int renderers, bool web, const GStyle* style) : encodings(web, style) {
    for (int k = 0; k < (renderers < 1 ? 1 : renderers); ++k) {
        contexts.push_back(std::make_unique<Context>(*this));
        idle.push_back(contexts.back().get());
    }
    if (renderers > 1) banded = std::make_unique<Context>(*this, renderers);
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

GMadeTile GTileMaker::make(GTileGroup group, int zoom, double lineWidth, const GTile& tile) {
    // The few large tiles of the low levels are drawn in blocks by every worker at once, one
    // such tile at a time, as a batch run draws them; the others by one renderer each.
    std::size_t segments = 0;
    for (const GTilePiece& piece : tile.pieces) {
        if (piece.pixelPoints.size() > 1) segments += piece.pixelPoints.size() - 1;
    }
    std::unique_lock<std::mutex> bandedGuard;
    Context* context = nullptr;
    if (banded && group != GTileGroup::mvt && segments >= largeTileSegments) {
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
    const int index = static_cast<int>(group);
    GKeptTile& store = context->stores[index];
    store.kept = false;
    context->renderers[index]->renderRequested(zoom, lineWidth, tile);
    if (!store.kept) return GMadeTile();
    GMadeTile made = madeOf(group, std::move(store.tile));
    store.tile = GEncodedTile();
    return made;
}
