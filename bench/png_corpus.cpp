// Compares PNG encoders on a corpus of real tiles: the tiles of an output tree are loaded as
// surfaces, encoded by cairo's writer and by the fast encoder under several settings, and
// the times, sizes and decoded pixels are compared.
//   jamtiles_png_corpus [--used] OUTPUT_TREE [MAX_TILES]
// --used times only the encoder in use (ten rounds, each tile's bytes checked against the
// first round's; the fastest round is the figure on a busy machine), for comparing builds.
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "drawing/surface.h"
#include "encoding/png_encoder.h"

namespace {

// zlib and PNG filter settings for encoding with libpng.
struct GPngSettings {
    int level;     // zlib compression level
    int strategy;  // zlib strategy (Z_DEFAULT_STRATEGY, Z_RLE, ...)
    int filters;   // libpng filter mask (PNG_FILTER_NONE, PNG_ALL_FILTERS, ...)
};

// Called by libpng for each chunk of output; the I/O pointer is the std::string handed to
// png_set_write_fn, and it grows by length bytes per call.
void appendPngData(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))
        ->append(reinterpret_cast<const char*>(data), length);
}
// Given explicitly because libpng replaces a null flush callback with one that treats the I/O
// pointer as a FILE, and here it is a string.
void flushNothing(png_structp) {}
// libpng reports errors by longjmp; the handler must not return.
[[noreturn]] void failEncoding(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Keeps libpng's warnings from being printed among the results.
void ignoreWarning(png_structp, png_const_charp) {}

// The image our encoder writes (the same straight RGBA rows and white background), encoded
// by libpng under the given settings.
bool encodeWithLibpng(cairo_surface_t* surface, std::string& png, const GPngSettings& settings) {
    std::vector<unsigned char> scanlines;
    int width = 0, height = 0;
    if (!pngScanlines(surface, scanlines, width, height)) return false;
    // A scanline is one filter byte followed by four bytes a pixel: 1025 bytes for a tile 256
    // pixels wide.
    const std::size_t rowBytes = 1 + static_cast<std::size_t>(width) * 4;
    png.clear();
    png_structp writer =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failEncoding, ignoreWarning);
    if (writer == nullptr) return false;
    png_infop info = png_create_info_struct(writer);
    if (info == nullptr) {
        png_destroy_write_struct(&writer, nullptr);
        return false;
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        // Steps over the filter byte, since libpng expects bare pixels and writes its own: at 256
        // pixels, row 1 starts at byte 1026. The pointers reach into scanlines, which must neither
        // be resized nor destroyed before the image is written.
        rows[static_cast<std::size_t>(y)] = scanlines.data() + rowBytes * y + 1;
    }
    // Errors in the libpng calls below come back here through failEncoding. The vectors are built
    // before this point because a longjmp must not skip the destructors of objects created after
    // it.
    if (setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        // Drops what was written before the error, so that an aborted image cannot pass for a
        // complete one.
        png.clear();
        return false;
    }
    png_set_write_fn(writer, &png, appendPngData, flushNothing);
    png_set_compression_level(writer, settings.level);
    png_set_compression_strategy(writer, settings.strategy);
    png_set_filter(writer, PNG_FILTER_TYPE_BASE, settings.filters);
    png_set_IHDR(writer, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Samples are on the scale of the 8-bit depth set in the header, so 255 is full white;
    // clearing the struct first also sets the palette index, which this colour type does not use.
    png_color_16 white;
    std::memset(&white, 0, sizeof white);
    white.red = white.green = white.blue = white.gray = 255;
    png_set_bKGD(writer, info, &white);
    png_set_rows(writer, info, rows.data());
    // Writes everything from the signature to the end chunk, so the header, background and rows
    // must all have been set before.
    png_write_png(writer, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&writer, &info);
    return true;
}

// The same scanlines compressed by libdeflate at the given level.
bool encodeWithLibdeflate(cairo_surface_t* surface, std::string& png, int level) {
    std::vector<unsigned char> scanlines;
    int width = 0, height = 0;
    if (!pngScanlines(surface, scanlines, width, height)) return false;
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    if (compressor == nullptr) return false;
    // Sized for the worst case, so the stream fits even when the data does not shrink; the string
    // is cut to the real length afterwards.
    std::string idat(libdeflate_zlib_compress_bound(compressor, scanlines.size()), '\0');
    const std::size_t size = libdeflate_zlib_compress(compressor, scanlines.data(),
                                                      scanlines.size(), &idat[0], idat.size());
    libdeflate_free_compressor(compressor);
    if (size == 0) return false;
    idat.resize(size);
    pngFile(width, height, idat, png);
    return true;
}

// Decodes to 8-bit RGBA whatever the file's own layout, so that the output of different encoders
// can be compared byte for byte; a file that cannot be decoded gives an empty vector.
std::vector<unsigned char> decode(const std::string& png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
    // Must be set before PNG_IMAGE_SIZE, which derives the buffer's size from it: 256 x 256 pixels
    // take 262144 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    return pixels;
}

}  // namespace

// Loads the whole corpus into memory before any clock starts, so disk reads and decoding stay out
// of the figures. The exit status is 1 for wrong arguments or any difference found, so a script
// can rely on it.
int main(int argc, char** argv) {
    const bool usedOnly = argc > 1 && std::string(argv[1]) == "--used";
    // Shifts the arguments so that the tree is argv[1] and the limit argv[2] in both modes.
    if (usedOnly) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::cerr << "usage: jamtiles_png_corpus [--used] OUTPUT_TREE [MAX_TILES]\n";
        return 1;
    }
    const std::size_t limit = argc > 2 ? std::stoul(argv[2]) : 100000;
    std::vector<cairo_surface_t*> surfaces;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
        // The limit counts surfaces loaded, not files met, so a file that cairo cannot read does
        // not use up a place.
        if (entry.path().extension() != ".png" || surfaces.size() >= limit) continue;
        cairo_surface_t* surface = cairo_image_surface_create_from_png(entry.path().c_str());
        if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
            surfaces.push_back(surface);
        } else {
            // Cairo reports a failed load through the status of a surface it still returns, so
            // that one is released too.
            cairo_surface_destroy(surface);
        }
    }
    std::cout << surfaces.size() << " tiles\n";

    using Clock = std::chrono::steady_clock;
    if (usedOnly) {
        std::vector<std::string> first(surfaces.size());
        int differing = 0;
        double fastest = 0;
        for (int round = 0; round < 10; ++round) {
            std::string png;
            std::size_t bytes = 0;
            const auto start = Clock::now();
            for (std::size_t i = 0; i < surfaces.size(); ++i) {
                // Round 0 fills first, the reference for the later rounds, which share the one
                // string png and so reuse its memory.
                encodePng(surfaces[i], round == 0 ? first[i] : png);
                if (round > 0 && png != first[i]) ++differing;
                bytes += first[i].size();
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // Round 0 has to set the figure, because no measured time would fall below the initial
            // 0.
            if (round == 0 || seconds < fastest) fastest = seconds;
            if (round == 0) std::printf("scanline compressor: %zu bytes\n", bytes);
        }
        std::printf("scanline compressor: fastest of 10 rounds %.3f s\n", fastest);
        for (cairo_surface_t* surface : surfaces) cairo_surface_destroy(surface);
        return differing == 0 ? 0 : 1;
    }
    std::vector<std::string> reference(surfaces.size());
    auto start = Clock::now();
    std::size_t referenceBytes = 0;
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        encodePngWithCairo(surfaces[i], reference[i]);
        referenceBytes += reference[i].size();
    }
    const double referenceSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-28s %9.3f s %12zu bytes\n", "cairo writer", referenceSeconds, referenceBytes);

    // Summed over all nine encoders measured below, so a tile that each of them got wrong would
    // count nine times.
    int mismatches = 0;
    // Runs one encoder over the corpus and prints its totals against cairo's. The encoder is
    // called through a template parameter, so the lambdas below need no common type.
    auto measure = [&](const char* name, auto encode) {
        std::string png;
        std::size_t bytes = 0;
        double seconds = 0;
        for (std::size_t i = 0; i < surfaces.size(); ++i) {
            start = Clock::now();
            encode(surfaces[i], png);
            // The clock is read again before the check below, so decoding is not charged to the
            // encoder.
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            bytes += png.size();
            // Pixels are compared rather than files, because encoders may compress the same image
            // into different bytes.
            if (decode(png) != decode(reference[i])) ++mismatches;
        }
        // Both ratios are relative to cairo: 0.5 s against its 2 s prints 4.00x, and 3 MB against
        // its 2 MB prints 1.50x, so a higher speed-up is better but a higher size is worse.
        std::printf("%-28s %9.3f s %12zu bytes   speed-up %5.2fx   size %4.2fx\n", name, seconds,
                    bytes, referenceSeconds / seconds, static_cast<double>(bytes) / referenceBytes);
    };
    struct Named {
        const char* name;
        GPngSettings settings;
    };
    // The first four entries differ from their neighbour in one setting, strategy or filter, so
    // its effect can be read off directly; the last changes both level and strategy.
    const Named candidates[] = {
        {"libpng 1, none, default", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE}},
        {"libpng 1, none, rle", {1, Z_RLE, PNG_FILTER_NONE}},
        {"libpng 1, up, rle", {1, Z_RLE, PNG_FILTER_UP}},
        {"libpng 1, all, rle", {1, Z_RLE, PNG_ALL_FILTERS}},
        {"libpng 6, all, default", {6, Z_DEFAULT_STRATEGY, PNG_ALL_FILTERS}},
    };
    for (const Named& candidate : candidates) {
        measure(candidate.name, [&](cairo_surface_t* surface, std::string& png) {
            encodeWithLibpng(surface, png, candidate.settings);
        });
    }
    for (int level : {1, 4, 6}) {
        const std::string name = "libdeflate " + std::to_string(level) + ", none";
        measure(name.c_str(), [&](cairo_surface_t* surface, std::string& png) {
            encodeWithLibdeflate(surface, png, level);
        });
    }
    measure("scanline compressor (used)",
            [&](cairo_surface_t* surface, std::string& png) { encodePng(surface, png); });
    std::cout << mismatches << " tiles decoded differently\n";
    for (cairo_surface_t* surface : surfaces) cairo_surface_destroy(surface);
    return mismatches == 0 ? 0 : 1;
}
