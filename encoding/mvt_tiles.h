// Mapbox Vector Tiles of the tile's pieces (encoding/vector_tile.h), the records as feature
// properties: no drawing, no ".js" file. A tile of which nothing reaches the tile and its
// buffer gets no file.
#pragma once

#include "encoding/tile_encoding.h"

class GMvtTiles : public GTileEncoding {
  public:
    explicit GMvtTiles(int tilePixels) : tilePixels(tilePixels) {}

    static std::unique_ptr<GTileEncoding> make(const GEncodingSettings& settings) {
        return std::make_unique<GMvtTiles>(256 * settings.scale);
    }

    bool encodesPixels() const override { return false; }
    Result encodeTile(const GTile& tile, std::string& mvt) const override;
    void encodeRecords(const GTile&, std::string& records) const override { records.clear(); }
    GDigest digest(const GTile& tile, double lineWidth) const override;

  private:
    int tilePixels;
};
