// Tiles drawn and encoded on request, through the batch's one tile path (GRenderer) into a
// store that keeps the tile in memory; the bytes are the batch tree's for the same snapshot.
// A fixed set of renderers, each with its own surfaces, is shared by the request threads:
// at most that many tiles are drawn at once, the rest wait for a free renderer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoding/mvt_tiles.h"
#include "encoding/png_tiles.h"
#include "encoding/tile_encoding.h"
#include "input/style.h"
#include "tilepath/renderer.h"
#include "zoom/tiles.h"

// The files of one tile position that one drawing (or one encoding) makes: the PNG and its
// ".js" at scale 1 or 2, or the vector tile.
enum class GTileGroup { png = 0, png2x = 1, mvt = 2 };

struct GMadeTile {
    bool empty = true;       // no jam shows on the tile: it has no files
    std::string image;       // PNG or MVT
    std::string records;     // ".js" (PNG groups)
    std::string imageGzip;   // the vector tile gzip-compressed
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

// The made tile of an encoded one of group: its files, and gzip of the one sent compressed.
GMadeTile madeOf(GTileGroup group, GEncodedTile&& encoded);

class GTileMaker {
  public:
    // renderers: how many tiles may be drawn at once; web: the grid's (exact cutting);
    // style: the outline drawn under the lines (nullptr: none).
    GTileMaker(int renderers, bool web, const GStyle* style = nullptr);
    ~GTileMaker();
    GTileMaker(const GTileMaker&) = delete;
    GTileMaker& operator=(const GTileMaker&) = delete;

    // Draws and encodes tile of level zoom (line width of its level) for group; throws
    // std::runtime_error when the encoder fails.
    GMadeTile make(GTileGroup group, int zoom, double lineWidth, const GTile& tile);

    // The encoding of group and its renderers' layout, as make uses them.
    const GTileEncoding& encodingOf(GTileGroup group) const;
    GTileLayout layoutOf(GTileGroup group) const;

  private:
    struct Context;
    // Encodings hold no state: one set serves every renderer of the maker.
    struct Encodings {
        Encodings(bool web, const GStyle* style);
        GCairo::GOutline outline[2];  // at scale 1, 2
        GPngTiles png;
        GPngTiles png2x;
        GMvtTiles mvt;
    };
    const Encodings encodings;
    Context* acquire();
    void release(Context* context);

    std::mutex lock;
    std::condition_variable freed;
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<Context*> idle;
    std::mutex bandedLock;  // guards banded
    std::unique_ptr<Context> banded;  // renderers with every worker, for large tiles
};
