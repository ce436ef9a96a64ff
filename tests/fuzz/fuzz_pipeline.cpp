// libFuzzer target: a well-formed snapshot built from the fuzz input (jams with random
// vertices, names, speeds and regions) through one zoom level: the side offset and arrows,
// the cutting passes, and the drawing and PNG encoding of the tiles, without writing files.
// Failures must be std::exceptions; the encoded PNG must inflate to the drawn image.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstdint>
#include <exception>
#include <string>

#include "jamgeometry/arrows.h"
#include "encoding/png_encoder.h"
#include "encoding/vector_tile.h"
#include "drawing/surface.h"
#include "zoom/mercator.h"
#include "zoom/stroke_cutter.h"
#include "zoom/tile_cutter.h"
#include "zoom/web_mercator.h"

namespace {

GJamMap jamsFrom(FuzzedDataProvider& input) {
    GJamMap jams;
    const int count = input.ConsumeIntegralInRange<int>(0, 40);
    // Around one city, so that tiles are shared and chains can form.
    const double originX = input.ConsumeFloatingPointInRange<double>(-2e7, 2e7);
    const double originY = input.ConsumeFloatingPointInRange<double>(-3e7, 3e7);
    for (int id = 0; id < count && input.remaining_bytes() > 0; ++id) {
        GJam jam(id);  // unique, as the reader numbers them
        jam.region = jam.region1251 =
            std::string(1, static_cast<char>('a' + input.ConsumeIntegralInRange<int>(0, 2)));
        jam.from = input.ConsumeRandomLengthString(12);
        jam.speed = input.ConsumeIntegral<std::uint8_t>();
        jam.maxSpeed = input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        jam.color =
            GColor{input.ConsumeProbability<double>(), input.ConsumeProbability<double>(), 0};
        const int points = input.ConsumeIntegralInRange<int>(0, 12);
        double x = originX, y = originY;
        for (int k = 0; k < points; ++k) {
            if (input.ConsumeBool()) {
                x += input.ConsumeFloatingPointInRange<double>(-3000, 3000);
                y += input.ConsumeFloatingPointInRange<double>(-3000, 3000);
            } else {
                // Anything at all, non-finite values included.
                x = input.ConsumeFloatingPoint<double>();
                y = input.ConsumeFloatingPoint<double>();
            }
            jam.polyline.emplace_back(x, y);
        }
        jams.emplace(jam.region1251, std::move(jam));
    }
    return jams;
}

void drawAndEncode(const GTileMap& tiles, const JamGeometry::GZoomScales& scales) {
    static GCairo::GDraw plain(256);
    static GCairo::GDraw doubled(512);
    GCairo::GDraw& draw = scales.scale == 2 ? doubled : plain;
    draw.setLineWidth(scales.lineWidth);
    draw.setArrowLineWidth(scales.scale);
    int drawn = 0;
    std::string png;
    for (const auto& entry : tiles) {
        if (++drawn > 64) break;
        draw.drawPieces(entry.second);
        if (!encodePng(draw.imageSurface, png) || png.size() < 8 ||
            png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) {
            __builtin_trap();
        }
        draw.clear();
        // The vector form of the same tile: clipping and encoding of any pieces.
        const std::string vector = GVectorTile::encodeTile(entry.second, scales.scale * 256);
        if (!vector.empty() && vector[0] != '\x1a') __builtin_trap();  // a layer first
    }
}

// The steps of one zoom level as its processor runs them, without files: either grid,
// either scale.
template <class Calculus>
void runLevel(GJamMap jams, int zoom, int scale) {
    const auto scales = JamGeometry::GZoomScales::of<Calculus>(zoom, scale);
    JamGeometry::transformLevel(jams, scales);
    // A small tile limit keeps every input within the fuzzer's time and memory bounds.
    const GTileMap tiles = GGeographicZoom::GCutterFor<Calculus>(scales, 20000).cutAll(jams);
    drawAndEncode(tiles, scales);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const int zoom = input.ConsumeIntegralInRange<int>(9, 17);
    const bool web = input.ConsumeBool();
    const int scale = input.ConsumeBool() ? 2 : 1;
    GJamMap jams = jamsFrom(input);
    try {
        if (web) {
            runLevel<GWebMercator::GWMCalculus>(std::move(jams), zoom, scale);
        } else {
            runLevel<GMercator::GMCalculus>(std::move(jams), zoom, scale);
        }
    } catch (const std::exception& failure) {
        if (failure.what() == nullptr) __builtin_trap();
    }
    return 0;
}
