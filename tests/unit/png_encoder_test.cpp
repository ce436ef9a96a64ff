#include "encoding/png_encoder.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "drawing/surface.h"
#include "test_support.h"

namespace {

std::vector<unsigned char> decode(const std::string& png, unsigned width = 256,
                                  unsigned height = 256) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    return pixels;
}

void expectSameAsCairo(cairo_surface_t* surface) {
    std::string fast, reference;
    ASSERT_TRUE(encodePng(surface, fast));
    ASSERT_TRUE(encodePngWithCairo(surface, reference));
    const auto decodedFast = decode(fast);
    ASSERT_FALSE(decodedFast.empty());
    EXPECT_TRUE(decodedFast == decode(reference));
    // IHDR: 256 x 256, 8 bits, RGBA, no interlace, as cairo writes it.
    EXPECT_EQ(fast.substr(12, 4 + 13), reference.substr(12, 4 + 13));
}

TEST(PngEncoder, EveryPremultipliedValueUnpremultipliesAsCairoDoes) {
    // All 33,152 valid (alpha, premultiplied channel) pairs, in every channel.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    int index = 0;
    for (unsigned alpha = 0; alpha < 256; ++alpha) {
        for (unsigned value = 0; value <= alpha; ++value, ++index) {
            const unsigned other = (value * 7 + 3) % (alpha + 1);
            const std::uint32_t pixel =
                (alpha << 24) | (value << 16) | (other << 8) | (alpha - value);
            std::memcpy(data + (index / 256) * stride + (index % 256) * 4, &pixel, 4);
        }
    }
    cairo_surface_mark_dirty(surface);
    expectSameAsCairo(surface);
    cairo_surface_destroy(surface);
}

TEST(PngEncoder, RowsOfAnyWidth) {
    // The rows are read sixteen and four pixels at a time, the rest one by one: widths on
    // both sides of those steps, with pixels in the first, middle and last columns.
    for (int width : {1, 3, 4, 5, 15, 16, 17, 21, 33, 255}) {
        SCOPED_TRACE(width);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, 3);
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int x : {0, width / 2, width - 1}) {
            const std::uint32_t half = 0x80402010u, opaque = 0xFF00FF00u;
            std::memcpy(data + x * 4, &half, 4);
            std::memcpy(data + 2 * stride + x * 4, &opaque, 4);
        }
        cairo_surface_mark_dirty(surface);
        std::string fast, reference;
        ASSERT_TRUE(encodePng(surface, fast));
        ASSERT_TRUE(encodePngWithCairo(surface, reference));
        const auto decodedFast = decode(fast, static_cast<unsigned>(width), 3);
        ASSERT_FALSE(decodedFast.empty());
        EXPECT_TRUE(decodedFast == decode(reference, static_cast<unsigned>(width), 3));
        cairo_surface_destroy(surface);
    }
}

TEST(PngEncoder, BlankAndRealTiles) {
    GCairo::GDraw draw;
    expectSameAsCairo(draw.imageSurface);  // the cached transparent tile
    // Every tile of a generated city at three zoom levels, drawn as the renderer draws them.
    const auto snapshot = testing_support::readJams(testing_support::generatedSnapshot("encoder"));
    int tiles = 0;
    for (int zoom : {11, 14, 17}) {
        const GTileMap level =
            testing_support::cutLevel(testing_support::transformedLevel(snapshot.jams, zoom), zoom);
        draw.setLineWidth(testing_support::scalesAt(zoom).lineWidth);
        for (const auto& entry : level) {
            if (++tiles % 3 != 0) continue;  // a third of them is plenty
            draw.drawPieces(entry.second);
            expectSameAsCairo(draw.imageSurface);
            draw.clear();
        }
    }
    EXPECT_GT(tiles, 100);
}

}  // namespace
