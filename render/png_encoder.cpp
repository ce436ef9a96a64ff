/*
 * Turns a cairo image surface into the bytes of a PNG file, by one of four routes: cairo's own
 * writer, libpng, libdeflate, or the scanline compressor that encodePng uses. The last three read
 * the pixels through a SurfaceView and fall back to cairo's writer when the surface is not a plain
 * ARGB32 image. The libdeflate and scanline routes first flag the empty rows, then build
 * unfiltered scanlines, compress them and wrap the stream in PNG chunks. Scratch buffers and the
 * libdeflate compressor are kept per thread, so threads can encode different surfaces at the same
 * time.
 */
#include "render/png_encoder.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "render/deflate.h"

namespace {

constexpr int TileSide = 256;

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// One row of premultiplied native-endian ARGB32 into straight RGBA bytes: each colour
// channel c of a pixel with alpha a becomes (c * 255 + a / 2) / a, and a fully transparent
// pixel becomes four zero bytes, as cairo's writer does it.
void unpremultiplyRow(const std::uint32_t* source, int width, unsigned char* target) {
    // Most pixels of a row are transparent: clear the row at once and visit only the others.
    std::memset(target, 0, static_cast<std::size_t>(width) * 4);
    for (int x = 0; x < width; ++x) {
        const std::uint32_t pixel = source[x];
        // The channels are taken by shifts from the whole 32-bit value, which gives the same RGBA
        // bytes on either byte order.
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
            // Adding alpha / 2 rounds to the nearest value: channel 64 at alpha 128 gives (64 *
            // 255 + 64) / 128 = 128. A premultiplied channel is at most alpha, which keeps the
            // result within 255.
            out[0] = static_cast<unsigned char>((((pixel >> 16) & 0xFF) * 255 + alpha / 2) / alpha);
            out[1] = static_cast<unsigned char>((((pixel >> 8) & 0xFF) * 255 + alpha / 2) / alpha);
            out[2] = static_cast<unsigned char>(((pixel & 0xFF) * 255 + alpha / 2) / alpha);
            out[3] = static_cast<unsigned char>(alpha);
        }
    }
}

// Tests whole pixels, not just alpha. A row with colour bits under zero alpha therefore counts as
// not transparent, and unpremultiplyRow still turns those pixels into zero bytes.
bool rowIsTransparent(const std::uint32_t* row, int width) {
    std::uint32_t any = 0;
    for (int x = 0; x < width; ++x) any |= row[x];
    return any == 0;
}

// Borrows the surface's pixels without owning them, so it must not be used after the surface is
// destroyed. stride is in bytes and can exceed width * 4, which is why row() steps by it.
struct SurfaceView {
    const unsigned char* data;
    int width;
    int height;
    int stride;

    const std::uint32_t* row(int y) const {
        return reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    }
};

// Flushes the surface and describes its pixels; false when it is not a usable ARGB32 image.
bool viewOf(cairo_surface_t* surface, SurfaceView& view) {
    // Cairo may hold back drawing, so the flush has to come before the pixels are read directly.
    cairo_surface_flush(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
        return false;
    }
    view = SurfaceView{
        cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
        cairo_image_surface_get_height(surface), cairo_image_surface_get_stride(surface)};
    return view.data != nullptr && view.width > 0 && view.height > 0;
}

// --- libpng ---------------------------------------------------------------------------

void appendPngData(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))
        ->append(reinterpret_cast<const char*>(data), length);
}

// Given no flush function, libpng would use its default, which treats the io pointer as a FILE;
// here that pointer is a std::string.
void flushNothing(png_structp) {}

// libpng reports errors by longjmp; the handler must not return.
[[noreturn]] void failEncoding(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

// --- the PNG container -------------------------------------------------------------------

void appendBigEndian(std::string& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

void appendChunk(std::string& out, const char* type, const unsigned char* data, std::size_t size) {
    appendBigEndian(out, static_cast<std::uint32_t>(size));
    // The checksum covers the type and the data but not the length, so it starts after the four
    // length bytes and spans size + 4 bytes.
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), size);
    const std::uint32_t crc = libdeflate_crc32(0, out.data() + start, size + 4);
    appendBigEndian(out, crc);
}

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};

// One compressor per thread and level; they are small and reused for every tile.
libdeflate_compressor* compressorFor(int level) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
    thread_local int compressorLevel = -1;
    if (!compressor || compressorLevel != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        // A failed allocation leaves the level at -1, so the next call tries again. The caller
        // gets nullptr then, and in no case owns the result: the compressor is freed when the
        // level changes or the thread ends.
        compressorLevel = compressor ? level : -1;
    }
    return compressor.get();
}

// One flag per row of the image: whether every pixel of it is transparent. Returns whether
// they all are.
bool transparentRows(const SurfaceView& view, std::vector<unsigned char>& zeroRows) {
    zeroRows.resize(static_cast<std::size_t>(view.height));
    bool all = true;
    for (int y = 0; y < view.height; ++y) {
        const bool transparent = rowIsTransparent(view.row(y), view.width);
        zeroRows[static_cast<std::size_t>(y)] = transparent;
        // The loop does not stop at the first drawn row, because the callers need a flag for every
        // row.
        all = all && transparent;
    }
    return all;
}

// The unfiltered scanlines (filter byte 0, then straight RGBA) of the image.
void filteredRows(const SurfaceView& view, const std::vector<unsigned char>& zeroRows,
                  std::vector<unsigned char>& raw) {
    // One filter byte and four bytes per pixel: a 256-pixel row takes 1025 bytes, and 256 such
    // rows take 262400.
    const std::size_t rowBytes = 1 + static_cast<std::size_t>(view.width) * 4;
    // raw may be a reused buffer, and resize keeps its old bytes. So the filter byte and the zeros
    // of empty rows are written explicitly below.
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
void wrapPng(const SurfaceView& view, const std::string& idat, std::string& png) {
    png.clear();
    // The framing takes 8 bytes of signature, 25 for IHDR, 18 for bKGD and 12 each for IDAT and
    // IEND, 75 in all, so the string need not grow while it is filled.
    png.reserve(idat.size() + 80);
    png.append("\x89PNG\r\n\x1a\n", 8);
    unsigned char header[13] = {0};
    for (int i = 0; i < 4; ++i) {
        // For i = 0 to 3 the shift is 24, 16, 8 and 0, so a width of 256 is stored as 0, 0, 1, 0.
        // Bytes 10 to 12 keep their zeros: standard compression, standard filtering, no
        // interlacing.
        header[i] =
            static_cast<unsigned char>(static_cast<std::uint32_t>(view.width) >> (24 - 8 * i));
        header[4 + i] =
            static_cast<unsigned char>(static_cast<std::uint32_t>(view.height) >> (24 - 8 * i));
    }
    header[8] = 8;  // bits per channel
    header[9] = 6;  // RGBA
    appendChunk(png, "IHDR", header, sizeof header);
    // Three 16-bit samples, high byte first. With 8-bit channels white is 255, hence the pairs 0,
    // 255. PNG requires this chunk to stand before the image data.
    const unsigned char white[6] = {0, 255, 0, 255, 0, 255};
    appendChunk(png, "bKGD", white, sizeof white);
    appendChunk(png, "IDAT", reinterpret_cast<const unsigned char*>(idat.data()), idat.size());
    appendChunk(png, "IEND", nullptr, 0);
}

bool encodeWithLibdeflate(const SurfaceView& view, int level, std::string& png) {
    libdeflate_compressor* compressor = compressorFor(level);
    if (compressor == nullptr) return false;
    std::vector<unsigned char> zeroRows;
    std::vector<unsigned char> raw;
    transparentRows(view, zeroRows);
    filteredRows(view, zeroRows, raw);
    // Sized for the worst case, so the compressed data fits, and cut down to the real length
    // afterwards. A result of 0 means that nothing was produced; png then keeps what it held
    // before.
    std::string idat(libdeflate_zlib_compress_bound(compressor, raw.size()), '\0');
    const std::size_t size =
        libdeflate_zlib_compress(compressor, raw.data(), raw.size(), &idat[0], idat.size());
    if (size == 0) return false;
    idat.resize(size);
    wrapPng(view, idat, png);
    return true;
}

// zeroRows must hold one flag per row of this same view: filteredRows writes flagged rows as zeros
// without looking at their pixels, and the compressor is given the same flags.
bool encodeWithScanlineCompressor(const SurfaceView& view,
                                  const std::vector<unsigned char>& zeroRows, std::string& png) {
    thread_local std::vector<unsigned char> raw;
    thread_local std::string idat;
    filteredRows(view, zeroRows, raw);
    // The buffer still holds the thread's previous image; clearing it drops those bytes but keeps
    // the capacity.
    idat.clear();
    compressScanlines(raw.data(), raw.size(), 1 + static_cast<std::size_t>(view.width) * 4, idat,
                      zeroRows.data());
    wrapPng(view, idat, png);
    return true;
}

}  // namespace

bool encodePngWithCairo(cairo_surface_t* surface, std::string& png) {
    png.clear();
    return cairo_surface_write_to_png_stream(surface, appendToString, &png) == CAIRO_STATUS_SUCCESS;
}

// libpng reads the image through an array of row pointers into rgba, so both vectors have to stay
// alive and unmoved until png_write_png returns.
bool encodePngWithLibpng(cairo_surface_t* surface, std::string& png, const GPngSettings& settings) {
    SurfaceView view;
    if (!viewOf(surface, view)) return encodePngWithCairo(surface, png);
    std::vector<unsigned char> rgba(static_cast<std::size_t>(view.width) * view.height * 4);
    for (int y = 0; y < view.height; ++y) {
        unpremultiplyRow(view.row(y), view.width,
                         rgba.data() + static_cast<std::size_t>(y) * view.width * 4);
    }
    png.clear();
    png_structp writer =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failEncoding, ignoreWarning);
    if (writer == nullptr) return false;
    png_infop info = png_create_info_struct(writer);
    if (info == nullptr) {
        png_destroy_write_struct(&writer, nullptr);
        return false;
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(view.height));
    for (int y = 0; y < view.height; ++y) {
        rows[static_cast<std::size_t>(y)] =
            rgba.data() + static_cast<std::size_t>(y) * view.width * 4;
    }
    // An error inside libpng jumps back here with a nonzero value. The vectors are built above
    // this point because a jump must not skip the destructor of a C++ object made after it. What
    // was written so far is dropped, so a failure leaves png empty.
    if (setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        png.clear();
        return false;
    }
    png_set_write_fn(writer, &png, appendPngData, flushNothing);
    png_set_compression_level(writer, settings.level);
    png_set_compression_strategy(writer, settings.strategy);
    png_set_filter(writer, PNG_FILTER_TYPE_BASE, settings.filters);
    png_set_IHDR(writer, info, static_cast<png_uint_32>(view.width),
                 static_cast<png_uint_32>(view.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color_16 white;
    std::memset(&white, 0, sizeof white);
    white.red = white.green = white.blue = white.gray = 255;
    png_set_bKGD(writer, info, &white);
    png_set_rows(writer, info, rows.data());
    png_write_png(writer, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&writer, &info);
    return true;
}

bool encodePngWithLibdeflate(cairo_surface_t* surface, std::string& png, int level) {
    SurfaceView view;
    if (!viewOf(surface, view)) return encodePngWithCairo(surface, png);
    return encodeWithLibdeflate(view, level, png);
}

bool encodePng(cairo_surface_t* surface, std::string& png) {
    SurfaceView view;
    if (!viewOf(surface, view)) return encodePngWithCairo(surface, png);

    // One pass over the pixels finds the empty rows, which the compressor then skips.
    thread_local std::vector<unsigned char> zeroRows;
    // The flags serve twice: together they tell whether the whole tile is blank, and otherwise
    // they go on to the compressor.
    const bool transparent = transparentRows(view, zeroRows);
    // The size is checked too, since the stored image is 256 by 256 and a blank surface of other
    // dimensions needs its own header and data.
    if (transparent && view.width == TileSide && view.height == TileSide) {
        // Tiles that only a segment passing outside them touches draw nothing: their image
        // is the same every time.
        static std::once_flag once;
        static std::string blank;
        // The first blank tile is encoded while other threads that arrive here wait. After that
        // blank is only read, so copying it needs no lock.
        std::call_once(once, [&] { encodeWithScanlineCompressor(view, zeroRows, blank); });
        png = blank;
        return true;
    }
    return encodeWithScanlineCompressor(view, zeroRows, png);
}
