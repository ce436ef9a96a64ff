#include "encoding/png_encoder.h"

#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/numbers.h"
#include "encoding/deflate.h"

namespace {

// One row of premultiplied native-endian ARGB32 into straight RGBA bytes: each colour
// channel c of a pixel with alpha a becomes (c * 255 + a / 2) / a, and a fully transparent
// pixel becomes four zero bytes, as cairo's writer does it.
void unpremultiplyRow(const std::uint32_t* source, int width, unsigned char* target) {
    // Most pixels of a row are transparent: clear the row at once and visit only the others.
    std::memset(target, 0, static_cast<std::size_t>(width) * 4);
    for (int x = 0; x < width; ++x) {
        // Four transparent pixels at once: the usual case.
        if ((x & 3) == 0 && x + 4 <= width &&
            (source[x] | source[x + 1] | source[x + 2] | source[x + 3]) == 0) {
            x += 3;
            continue;
        }
        const std::uint32_t pixel = source[x];
        const unsigned alpha = pixel >> 24;
        unsigned char* out = target + 4 * x;
        if (alpha == 0) {
            continue;
        } else if (alpha == 255) {
            out[0] = static_cast<unsigned char>(pixel >> 16);
            out[1] = static_cast<unsigned char>(pixel >> 8);
            out[2] = static_cast<unsigned char>(pixel);
            out[3] = 255;
        } else {
            out[0] = static_cast<unsigned char>((((pixel >> 16) & 0xFF) * 255 + alpha / 2) / alpha);
            out[1] = static_cast<unsigned char>((((pixel >> 8) & 0xFF) * 255 + alpha / 2) / alpha);
            out[2] = static_cast<unsigned char>(((pixel & 0xFF) * 255 + alpha / 2) / alpha);
            out[3] = static_cast<unsigned char>(alpha);
        }
    }
}

bool rowIsTransparent(const std::uint32_t* row, int width) {
    std::uint32_t any = 0;
    for (int x = 0; x < width; ++x) any |= row[x];
    return any == 0;
}

// --- the PNG container -------------------------------------------------------------------

void appendBigEndian(std::string& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

void appendChunk(std::string& out, const char* type, const unsigned char* data, std::size_t size) {
    appendBigEndian(out, static_cast<std::uint32_t>(size));
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), size);
    const std::uint32_t crc = libdeflate_crc32(0, out.data() + start, size + 4);
    appendBigEndian(out, crc);
}

// One flag per row of the image: whether every pixel of it is transparent. Returns whether
// they all are.
bool transparentRows(const GPixelView& view, std::vector<unsigned char>& zeroRows) {
    zeroRows.resize(static_cast<std::size_t>(view.height));
    bool all = true;
    for (int y = 0; y < view.height; ++y) {
        const bool transparent = rowIsTransparent(view.row(y), view.width);
        zeroRows[static_cast<std::size_t>(y)] = transparent;
        all = all && transparent;
    }
    return all;
}

// The scanlines of the image as PNG stores them: filter byte 0 (none), then straight RGBA.
void scanlines(const GPixelView& view, const std::vector<unsigned char>& zeroRows,
               std::vector<unsigned char>& raw) {
    const std::size_t rowBytes = 1 + static_cast<std::size_t>(view.width) * 4;
    raw.resize(rowBytes * static_cast<std::size_t>(view.height));
    for (int y = 0; y < view.height; ++y) {
        unsigned char* line = raw.data() + rowBytes * static_cast<std::size_t>(y);
        line[0] = 0;
        // Most rows of a tile are empty: no division needed.
        if (zeroRows[static_cast<std::size_t>(y)]) {
            std::memset(line + 1, 0, rowBytes - 1);
        } else {
            unpremultiplyRow(view.row(y), view.width, line + 1);
        }
    }
}

// The PNG file around an IDAT stream: signature, IHDR (8-bit RGBA, not interlaced), a
// white background as cairo's writer records it, the data, IEND.
void wrapPng(int width, int height, const std::string& idat, std::string& png) {
    png.clear();
    png.reserve(idat.size() + 80);
    png.append("\x89PNG\r\n\x1a\n", 8);
    unsigned char header[13] = {0};
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<unsigned char>(static_cast<std::uint32_t>(width) >> (24 - 8 * i));
        header[4 + i] =
            static_cast<unsigned char>(static_cast<std::uint32_t>(height) >> (24 - 8 * i));
    }
    header[8] = 8;  // bits per channel
    header[9] = 6;  // RGBA
    appendChunk(png, "IHDR", header, sizeof header);
    const unsigned char white[6] = {0, 255, 0, 255, 0, 255};
    appendChunk(png, "bKGD", white, sizeof white);
    appendChunk(png, "IDAT", reinterpret_cast<const unsigned char*>(idat.data()), idat.size());
    appendChunk(png, "IEND", nullptr, 0);
}

bool encodeWithScanlineCompressor(const GPixelView& view,
                                  const std::vector<unsigned char>& zeroRows, std::string& png) {
    thread_local std::vector<unsigned char> raw;
    thread_local std::string idat;
    scanlines(view, zeroRows, raw);
    idat.clear();
    compressScanlines(raw.data(), raw.size(), 1 + static_cast<std::size_t>(view.width) * 4, idat,
                      zeroRows.data());
    wrapPng(view.width, view.height, idat, png);
    return true;
}

}  // namespace

bool encodePng(const GPixelView& view, std::string& png, bool* blank) {
    if (view.data == nullptr || view.width <= 0 || view.height <= 0) return false;

    // One pass over the pixels finds the empty rows, which the compressor then skips.
    thread_local std::vector<unsigned char> zeroRows;
    const bool transparent = transparentRows(view, zeroRows);
    if (blank != nullptr) {
        *blank = transparent;
        if (transparent) return true;
    }
    if (transparent && view.width == GNumbers::TileSize && view.height == GNumbers::TileSize) {
        // Tiles that only a segment passing outside them touches draw nothing: their image
        // is the same every time.
        static std::once_flag once;
        static std::string blank;
        std::call_once(once, [&] { encodeWithScanlineCompressor(view, zeroRows, blank); });
        png = blank;
        return true;
    }
    return encodeWithScanlineCompressor(view, zeroRows, png);
}

bool pngScanlines(const GPixelView& view, std::vector<unsigned char>& rows, int& width,
                  int& height) {
    if (view.data == nullptr || view.width <= 0 || view.height <= 0) return false;
    std::vector<unsigned char> zeroRows;
    transparentRows(view, zeroRows);
    scanlines(view, zeroRows, rows);
    width = view.width;
    height = view.height;
    return true;
}

void pngFile(int width, int height, const std::string& idat, std::string& png) {
    wrapPng(width, height, idat, png);
}
