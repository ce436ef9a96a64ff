// Encoding of a tile's pixels (premultiplied native-endian ARGB32, as the drawing surface
// holds them) into PNG bytes in memory. Knows no drawing library: the surface hands it a
// view of its pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Rows of 32-bit pixels, stride bytes apart.
struct GPixelView {
    const unsigned char* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

    const std::uint32_t* row(int y) const {
        return reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    }
};

// The image cairo's PNG writer gives (8-bit RGBA, not interlaced, colours divided by alpha
// with the same rounding), its rows unfiltered and compressed by the scanline compressor of
// encoding/deflate.h. A fully transparent 256 px tile is encoded once. With blank given, a
// fully transparent image is not encoded: *blank tells whether it was. False on an unusable
// view.
bool encodePng(const GPixelView& view, std::string& png, bool* blank = nullptr);

// The two halves of that encoder, for other compressors to be measured against it: the
// image's scanlines as PNG stores them (filter byte 0, then straight RGBA; false on an
// unusable view), and the PNG file around a zlib stream of them.
bool pngScanlines(const GPixelView& view, std::vector<unsigned char>& rows, int& width,
                  int& height);
void pngFile(int width, int height, const std::string& idat, std::string& png);
