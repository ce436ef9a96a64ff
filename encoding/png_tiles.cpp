/*
 * Encodes drawn pixels as PNG and the tile's pieces as JSON text.
 */
#include "encoding/png_tiles.h"

#include "encoding/json_records.h"

GTileEncoding::Result GPngTiles::encodePixels(const GPixelView& pixels, std::string& png) const {
    bool blank = false;
    // Passing null keeps blank false, so a transparent tile still yields an image; otherwise png
    // is left untouched for it.
    if (!encodePng(pixels, png, skipBlank ? &blank : nullptr)) return Result::failed;
    return blank ? Result::nothing : Result::image;
}

void GPngTiles::encodeRecords(const GTile& tile, std::string& records) const {
    records = GJson::tileJsonText(tile);
}

GDigest GPngTiles::digest(const GTile& tile, double lineWidth) const {
    // Line widths count here because they change the pixels.
    return drawDigest(tile, tilePixels, lineWidth, arrowLineWidth, drawingVersion,
                      drawingSettings);
}
