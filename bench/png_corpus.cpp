// Compares PNG encoders on a corpus of real tiles: the tiles of an output tree are loaded as
// surfaces, encoded by cairo's writer and by the fast encoder under several settings, and
// the times, sizes and decoded pixels are compared.
//   jamtiles_png_corpus OUTPUT_TREE [MAX_TILES]
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "render/png_encoder.h"

namespace {

std::vector<unsigned char> decode(const std::string& png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    return pixels;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: jamtiles_png_corpus OUTPUT_TREE [MAX_TILES]\n";
        return 1;
    }
    const std::size_t limit = argc > 2 ? std::stoul(argv[2]) : 100000;
    std::vector<cairo_surface_t*> surfaces;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (entry.path().extension() != ".png" || surfaces.size() >= limit) continue;
        cairo_surface_t* surface = cairo_image_surface_create_from_png(entry.path().c_str());
        if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
            surfaces.push_back(surface);
        } else {
            cairo_surface_destroy(surface);
        }
    }
    std::cout << surfaces.size() << " tiles\n";

    using Clock = std::chrono::steady_clock;
    std::vector<std::string> reference(surfaces.size());
    auto start = Clock::now();
    std::size_t referenceBytes = 0;
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        encodePngWithCairo(surfaces[i], reference[i]);
        referenceBytes += reference[i].size();
    }
    const double referenceSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-28s %9.3f s %12zu bytes\n", "cairo writer", referenceSeconds, referenceBytes);

    int mismatches = 0;
    auto measure = [&](const char* name, auto encode) {
        std::string png;
        std::size_t bytes = 0;
        double seconds = 0;
        for (std::size_t i = 0; i < surfaces.size(); ++i) {
            start = Clock::now();
            encode(surfaces[i], png);
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            bytes += png.size();
            if (decode(png) != decode(reference[i])) ++mismatches;
        }
        std::printf("%-28s %9.3f s %12zu bytes   speed-up %5.2fx   size %4.2fx\n", name, seconds,
                    bytes, referenceSeconds / seconds, static_cast<double>(bytes) / referenceBytes);
    };
    struct Named {
        const char* name;
        GPngSettings settings;
    };
    const Named candidates[] = {
        {"libpng 1, none, default", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE}},
        {"libpng 1, none, rle", {1, Z_RLE, PNG_FILTER_NONE}},
        {"libpng 1, up, rle", {1, Z_RLE, PNG_FILTER_UP}},
        {"libpng 1, all, rle", {1, Z_RLE, PNG_ALL_FILTERS}},
        {"libpng 6, all, default", {6, Z_DEFAULT_STRATEGY, PNG_ALL_FILTERS}},
    };
    for (const Named& candidate : candidates) {
        measure(candidate.name, [&](cairo_surface_t* surface, std::string& png) {
            encodePngWithLibpng(surface, png, candidate.settings);
        });
    }
    for (int level : {1, 4, 6}) {
        const std::string name = "libdeflate " + std::to_string(level) + ", none";
        measure(name.c_str(), [&](cairo_surface_t* surface, std::string& png) {
            encodePngWithLibdeflate(surface, png, level);
        });
    }
    measure("scanline compressor (used)",
            [&](cairo_surface_t* surface, std::string& png) { encodePng(surface, png); });
    std::cout << mismatches << " tiles decoded differently\n";
    for (cairo_surface_t* surface : surfaces) cairo_surface_destroy(surface);
    return mismatches == 0 ? 0 : 1;
}
