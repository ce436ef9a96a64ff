#include "encoding/png_encoder.h"

#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/numbers.h"
#include "encoding/deflate.h"

namespace {

// (c * 255 + a / 2) / a, kept to a byte, for every alpha a > 0 and channel c: a table,
// as the divisions of the antialiased pixels along every line were most of the rows' cost.
const unsigned char* unpremultiplied() {
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> values(256 * 256, 0);
        for (unsigned alpha = 1; alpha < 256; ++alpha) {
            for (unsigned channel = 0; channel < 256; ++channel) {
                values[alpha * 256 + channel] =
                    static_cast<unsigned char>((channel * 255 + alpha / 2) / alpha);
            }
        }
        return values;
    }();
    return table.data();
}

inline void unpremultiplyPixel(std::uint32_t pixel, const unsigned char* table, unsigned char* out) {
    const unsigned alpha = pixel >> 24;
    if (alpha == 0) return;  // stays four zero bytes
    if (alpha == 255) {
        out[0] = static_cast<unsigned char>(pixel >> 16);
        out[1] = static_cast<unsigned char>(pixel >> 8);
        out[2] = static_cast<unsigned char>(pixel);
        out[3] = 255;
        return;
    }
    const unsigned char* row = table + alpha * 256;
    out[0] = row[(pixel >> 16) & 0xFF];
    out[1] = row[(pixel >> 8) & 0xFF];
    out[2] = row[pixel & 0xFF];
    out[3] = static_cast<unsigned char>(alpha);
}

// One row of premultiplied native-endian ARGB32 into straight RGBA bytes: each colour
// channel c of a pixel with alpha a becomes (c * 255 + a / 2) / a, and a fully transparent
// pixel becomes four zero bytes, as cairo's writer does it. Returns whether any pixel of
// the row is not transparent.
bool unpremultiplyRow(const std::uint32_t* source, int width, unsigned char* target) {
    const unsigned char* const table = unpremultiplied();
    // Most pixels of a row are transparent: clear the row at once and visit only the others.
    std::memset(target, 0, static_cast<std::size_t>(width) * 4);
    bool any = false;
    int x = 0;
#if defined(__SSE2__)
    // Sixteen transparent pixels at once, the usual case, then four.
    auto transparent = [&](int at, int count) {
        __m128i bits = _mm_setzero_si128();
        for (int k = at; k < at + count; k += 4) {
            bits = _mm_or_si128(bits, _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k)));
        }
        return _mm_movemask_epi8(_mm_cmpeq_epi32(bits, _mm_setzero_si128())) == 0xFFFF;
    };
#else
    auto transparent = [&](int at, int count) {
        std::uint32_t bits = 0;
        for (int k = at; k < at + count; ++k) bits |= source[k];
        return bits == 0;
    };
#endif
    for (; x + 16 <= width; x += 16) {
        if (transparent(x, 16)) continue;
        any = true;
        for (int group = x; group < x + 16; group += 4) {
            if (transparent(group, 4)) continue;
            for (int k = group; k < group + 4; ++k) unpremultiplyPixel(source[k], table, target + 4 * k);
        }
    }
    for (; x + 4 <= width; x += 4) {
        if (transparent(x, 4)) continue;
        any = true;
        for (int k = x; k < x + 4; ++k) unpremultiplyPixel(source[k], table, target + 4 * k);
    }
    for (; x < width; ++x) {
        any = any || source[x] != 0;
        unpremultiplyPixel(source[x], table, target + 4 * x);
    }
    return any;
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

// The scanlines of the image as PNG stores them (filter byte 0, none, then straight RGBA),
// with one flag per row: whether every pixel of it is transparent. Returns whether they
// all are.
bool scanlines(const GPixelView& view, std::vector<unsigned char>& zeroRows,
               std::vector<unsigned char>& raw) {
    const std::size_t rowBytes = 1 + static_cast<std::size_t>(view.width) * 4;
    raw.resize(rowBytes * static_cast<std::size_t>(view.height));
    zeroRows.resize(static_cast<std::size_t>(view.height));
    bool all = true;
    for (int y = 0; y < view.height; ++y) {
        unsigned char* line = raw.data() + rowBytes * static_cast<std::size_t>(y);
        line[0] = 0;
        const bool any = unpremultiplyRow(view.row(y), view.width, line + 1);
        zeroRows[static_cast<std::size_t>(y)] = !any;
        all = all && !any;
    }
    return all;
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

// The PNG of scanlines made by scanlines().
void compressToPng(const GPixelView& view, const std::vector<unsigned char>& raw,
                   const std::vector<unsigned char>& zeroRows, std::string& png) {
    thread_local std::string idat;
    idat.clear();
    compressScanlines(raw.data(), raw.size(), 1 + static_cast<std::size_t>(view.width) * 4, idat,
                      zeroRows.data());
    wrapPng(view.width, view.height, idat, png);
}

}  // namespace

bool encodePng(const GPixelView& view, std::string& png, bool* blank) {
    if (view.data == nullptr || view.width <= 0 || view.height <= 0) return false;

    // One pass over the pixels makes the scanlines and finds the empty rows, which the
    // compressor then skips.
    thread_local std::vector<unsigned char> raw;
    thread_local std::vector<unsigned char> zeroRows;
    const bool transparent = scanlines(view, zeroRows, raw);
    if (blank != nullptr) {
        *blank = transparent;
        if (transparent) return true;
    }
    if (transparent && view.width == GNumbers::TileSize && view.height == GNumbers::TileSize) {
        // Tiles that only a segment passing outside them touches draw nothing: their image
        // is the same every time.
        static std::once_flag once;
        static std::string blank;
        std::call_once(once, [&] { compressToPng(view, raw, zeroRows, blank); });
        png = blank;
        return true;
    }
    compressToPng(view, raw, zeroRows, png);
    return true;
}

bool pngScanlines(const GPixelView& view, std::vector<unsigned char>& rows, int& width,
                  int& height) {
    if (view.data == nullptr || view.width <= 0 || view.height <= 0) return false;
    std::vector<unsigned char> zeroRows;
    scanlines(view, zeroRows, rows);
    width = view.width;
    height = view.height;
    return true;
}

void pngFile(int width, int height, const std::string& idat, std::string& png) {
    wrapPng(width, height, idat, png);
}
