// Encoding of the renderer's 256x256 ARGB surface into PNG bytes in memory.
// Used by the drawing surface before the file is written.
#pragma once

#include <cairo.h>

#include <string>

// The PNG form of the surface as cairo's own writer produces it; false on an encoder error.
bool encodePngWithCairo(cairo_surface_t* surface, std::string& png);

// zlib and PNG filter settings for encoding with libpng.
struct GPngSettings {
    int level;     // zlib compression level
    int strategy;  // zlib strategy (Z_DEFAULT_STRATEGY, Z_RLE, ...)
    int filters;   // libpng filter mask (PNG_FILTER_NONE, PNG_ALL_FILTERS, ...)
};

// The same image as cairo's writer gives (8-bit RGBA, not interlaced, colours divided by
// alpha with the same rounding), encoded with libpng under the given settings.
bool encodePngWithLibpng(cairo_surface_t* surface, std::string& png, const GPngSettings& settings);

// The same image again, its rows unfiltered and compressed by libdeflate at the given level.
bool encodePngWithLibdeflate(cairo_surface_t* surface, std::string& png, int level);

// The renderer's encoder: the same image, its rows unfiltered and compressed by the
// scanline compressor of render/deflate.h. A fully transparent tile is encoded once.
bool encodePng(cairo_surface_t* surface, std::string& png);
