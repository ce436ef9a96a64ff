// Encoding of the renderer's 256x256 ARGB surface into PNG bytes in memory.
// Used by the drawing surface before the file is written.
#pragma once

#include <cairo.h>

#include <string>
#include <vector>

// The PNG form of the surface as cairo's own writer produces it; false on an encoder error.
bool encodePngWithCairo(cairo_surface_t* surface, std::string& png);

// The renderer's encoder: the image cairo's writer gives (8-bit RGBA, not interlaced,
// colours divided by alpha with the same rounding), its rows unfiltered and compressed by
// the scanline compressor of render/deflate.h. A fully transparent tile is encoded once.
bool encodePng(cairo_surface_t* surface, std::string& png);

// The two halves of that encoder, for other compressors to be measured against it: the
// image's scanlines as PNG stores them (filter byte 0, then straight RGBA; false when the
// surface is not a usable ARGB32 image), and the PNG file around a zlib stream of them.
bool pngScanlines(cairo_surface_t* surface, std::vector<unsigned char>& rows, int& width,
                  int& height);
void pngFile(int width, int height, const std::string& idat, std::string& png);
