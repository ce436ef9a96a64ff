// Tiles drawn and encoded on request, through the batch's one tile path (GRenderer) into a
// store that keeps the tile in memory; the bytes are the batch tree's for the same snapshot.
// A fixed set of renderers, each with its own surfaces, is shared by the request threads:
// at most that many tiles are drawn at once, the rest wait for a free renderer. As many
// helper processes (at most two thirds of the hardware threads, and 64) draw and encode the
// tiles of pixels (drawing/drawing_processes.h): the threads of one process that all stroke
// at once contend in cairo's process-wide pools, processes do not; a renderer more for each
// helper keeps them drawing. A tile of 2,000 segments and more is drawn one at a time in
// blocks by as many band helpers (drawing/band_processes.h) and its caller, as the batch
// draws it. A tile's records are made apart from its image, only when they are asked for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drawing/band_processes.h"
#include "drawing/drawing_processes.h"
#include "encoding/tile_encoding.h"
#include "encoding/tile_kinds.h"
#include "input/style.h"
#include "tilepath/renderer.h"
#include "zoom/tiles.h"

// The files of one tile position that one drawing (or one encoding) of an image kind
// makes: the image (PNG at scale 1 or 2, or the vector tile) and its records, if any.
struct GMadeTile {
    bool empty = true;       // no jam shows on the tile: it has no files
    std::string image;       // PNG or MVT
    std::string records;     // ".js" (PNG images)
    std::string imageGzip;   // of those of a compressible kind
    std::string recordsGzip;
    std::uint64_t imageDigest = 0;  // the snapshot's digests this tile was made from
    std::uint64_t dataDigest = 0;

    std::size_t bytes() const {
        return sizeof(GMadeTile) + image.size() + records.size() + imageGzip.size() +
               recordsGzip.size();
    }
};

// gzip of text at a level that suits small files served many times.
std::string gzipped(const std::string& text);

// The made tile of an encoded one of an image kind: its files (its records too when
// withRecords), and gzip of those of a compressible kind.
GMadeTile madeOf(const GTileKind& image, GEncodedTile&& encoded, bool withRecords = true);
// The records of a made tile, moved out into a made tile of their own (cached apart).
GMadeTile recordsPartOf(GMadeTile& made);

// The file of a kind in a made tile, plain or gzip-compressed.
const std::string& fileOf(const GMadeTile& made, const GTileKind& kind, bool gzip);

// How many helper processes draw the requested tiles of renderers renderers on a machine of
// hardwareThreads (0: not known): one a renderer, at most two thirds of the hardware threads
// (the rest of each request's path needs cores too) and 64, at least one.
int requestHelpersFor(int renderers, unsigned hardwareThreads);

class GTileMaker {
  public:
    // renderers: how many tiles may be drawn at once; web: the grid's (exact cutting);
    // style: the outline drawn under the lines, as the batch draws it (nullptr: none);
    // processes: whether helper processes draw (else the renderers' threads, as when none
    // can be started). They are forked here: made before the snapshot is read and before
    // the process has other threads.
    GTileMaker(int renderers, bool web, const GStyle* style = nullptr, bool processes = true);
    ~GTileMaker();
    GTileMaker(const GTileMaker&) = delete;
    GTileMaker& operator=(const GTileMaker&) = delete;

    // Draws and encodes tile of level zoom (line width of its level) as the image kind,
    // without its records; throws std::runtime_error when the encoder fails.
    GMadeTile make(const GTileKind& image, int zoom, double lineWidth, const GTile& tile);
    // Whether make draws tile of the image kind in a helper process, as one of the small
    // tiles, while its caller only waits (a fraction of a millisecond): a thread that
    // answers other connections too may then make it itself.
    bool drawsSmall(const GTileKind& image, const GTile& tile) const;
    // The records of the image kind's tile (one whose image shows something), with their
    // gzip when compressible.
    GMadeTile makeRecords(const GTileKind& image, const GTile& tile) const;

    // How many tiles make takes at once: the renderers, and one more for each helper.
    int renderersHeld() const { return static_cast<int>(contexts.size()); }
    // The helper processes that draw requested tiles whole (0: none).
    int requestHelpers() const {
        return helpers ? static_cast<int>(helpers->helperProcesses().size()) : 0;
    }

    // The encoding of an image kind on the grid and its renderers' layout, as make uses
    // them.
    const GTileEncoding& encodingOf(const GTileKind& image) const;
    GTileLayout layoutOf(const GTileKind& image) const;

  private:
    struct Context;
    // The outline at scale 1 and 2, and the encodings of the image kinds on the grid, by
    // the kind's row. Encodings hold no state: one set serves every renderer of the maker.
    GCairo::GOutline outlines[2];
    std::unique_ptr<GTileEncoding> encodings[GTileKinds::count];
    Context* acquire();
    void release(Context* context);

    const bool web;
    std::unique_ptr<GDrawingProcesses> helpers;  // outlive the renderers
    // The banded renderers' helpers for the blocks of large tiles, by the kind's row.
    std::unique_ptr<GBandProcesses> bandHelpers[GTileKinds::count];
    std::mutex lock;
    std::condition_variable freed;
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<Context*> idle;
    std::mutex bandedLock;  // guards banded
    std::unique_ptr<Context> banded;  // renderers with every worker, for large tiles
};
