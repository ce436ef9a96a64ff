// What a tile becomes on its way to a store: an encoding is chosen once per run (PNG images
// with their ".js" records, or Mapbox Vector Tiles) and turns each tile into the bytes of
// its files. An encoding of pixels is given the tile as drawn; one of geometry is given the
// tile's pieces. Encodings hold no state of their own and are safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include "encoding/png_encoder.h"
#include "encoding/tile_stamp.h"
#include "zoom/tiles.h"

// A tile as its files name it: the zoom level and the tree's x and y (the default grid's
// column and row, the web grid's X and Y).
struct GTileId {
    int zoom = 0;
    int x = 0;
    int y = 0;
};

// One tile's files as a store is handed them.
struct GEncodedTile {
    enum class Image {
        kept,     // not encoded: the store said its image is current (GTileStore::wants)
        encoded,  // image holds the bytes
        failed,   // the encoder failed: the store reports the image as not written
    };
    Image state = Image::encoded;
    std::string image;    // PNG or MVT bytes
    std::string records;  // the ".js" text; empty for an encoding without records
    GDigest digest{};     // of the draw list, when the store asked for digests
};

// What an encoding is made for: the grid, the scale, and what else decides the pixels.
struct GEncodingSettings {
    bool web = false;         // the web grid's exact cutting
    int scale = 1;            // 256 px tiles, or 512 px at 2
    int drawingVersion = 0;   // the drawing library's, for the digest
    std::string drawingSettings;  // a style's outline, for the digest
};

class GTileEncoding {
  public:
    GTileEncoding() = default;
    virtual ~GTileEncoding() = default;
    GTileEncoding(const GTileEncoding&) = delete;
    GTileEncoding& operator=(const GTileEncoding&) = delete;

    // Whether the image is made from the tile's drawn pixels (encodePixels) rather than
    // from its pieces (encodeTile).
    virtual bool encodesPixels() const = 0;

    enum class Result {
        image,    // the image's bytes
        nothing,  // the tile shows nothing and gets no files
        failed,
    };
    virtual Result encodePixels(const GPixelView&, std::string&) const { return Result::failed; }
    virtual Result encodeTile(const GTile&, std::string&) const { return Result::failed; }
    // The ".js" text of the tile, or nothing.
    virtual void encodeRecords(const GTile& tile, std::string& records) const = 0;
    // The digest of everything that decides the tile's image at this line width.
    virtual GDigest digest(const GTile& tile, double lineWidth) const = 0;
};
