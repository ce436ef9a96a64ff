// PNG images of the drawn tile, each with its ".js" records.
#pragma once

#include "encoding/tile_encoding.h"

class GPngTiles : public GTileEncoding {
  public:
    // skipBlank: a tile that the drawing left fully transparent gets no files (exact
    // cutting lists tiles whose stroke slivers cover no pixel enough to show). The sizes and
    // the drawing library's version go into the digest.
    // drawingSettings: what else decides the pixels (a style's outline), for the digest.
    GPngTiles(bool skipBlank, int tilePixels, double arrowLineWidth, int drawingVersion,
              const std::string& drawingSettings = std::string())
        : skipBlank(skipBlank), tilePixels(tilePixels), arrowLineWidth(arrowLineWidth),
          drawingVersion(drawingVersion), drawingSettings(drawingSettings) {}

    // The run's PNG tiles: blanks skipped on the web grid, the arrows' lines as wide as the
    // scale.
    static std::unique_ptr<GTileEncoding> make(const GEncodingSettings& settings) {
        return std::make_unique<GPngTiles>(settings.web, 256 * settings.scale, settings.scale,
                                           settings.drawingVersion, settings.drawingSettings);
    }

    bool encodesPixels() const override { return true; }
    Result encodePixels(const GPixelView& pixels, std::string& png) const override;
    void encodeRecords(const GTile& tile, std::string& records) const override;
    GDigest digest(const GTile& tile, double lineWidth) const override;

  private:
    bool skipBlank;
    int tilePixels;
    double arrowLineWidth;
    int drawingVersion;
    std::string drawingSettings;
};
