/*
 * Checks integer formatting, cairo drawing and the renderer's output by reading back pixels,
 * drawing state and files on disk. The drawing tests each build their own GDraw, draw on it and
 * sample single pixels, so no state passes between tests. The renderer test runs one tile through
 * the whole path: beginZoom sets the directory and line width, then renderTile writes an image and
 * a script file and leaves the surface clear for the next tile.
 */
#include "tilepath/renderer.h"

#include "encoding/png_tiles.h"
#include "storing/tree_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

// Flushes first so that pending cairo drawing is in memory before the read. Rows are stride bytes
// apart, which may exceed four times the width. The value is a native-endian premultiplied ARGB
// word, so opaque red reads 0xFFFF0000. Coordinates are not checked and must lie inside the
// surface.
std::uint32_t pixelAt(cairo_surface_t* surface, int x, int y) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
}

TEST(IntToText, ClassicDecimal) {
    EXPECT_EQ(intToText(9), "9");
    EXPECT_EQ(intToText(17), "17");
    EXPECT_EQ(intToText(-3), "-3");
    EXPECT_EQ(intToText(1527), "1527");
    EXPECT_EQ(intToText(0), "0");
    EXPECT_EQ(intToText(1234567), "1234567");
    // The magnitude 2147483648 does not fit in an int, so simply negating the value would
    // overflow.
    EXPECT_EQ(intToText(INT_MIN), "-2147483648");
}

TEST(Draw, SurfaceSettings) {
    GCairo::GDraw draw;
    EXPECT_EQ(cairo_image_surface_get_format(draw.imageSurface), CAIRO_FORMAT_ARGB32);
    EXPECT_EQ(cairo_image_surface_get_width(draw.imageSurface), 256);
    EXPECT_EQ(cairo_image_surface_get_height(draw.imageSurface), 256);
    EXPECT_EQ(cairo_get_line_cap(draw.cairoContext), CAIRO_LINE_CAP_ROUND);
    EXPECT_EQ(pixelAt(draw.imageSurface, 128, 128), 0u);
}

TEST(Draw, ArrowRestoresTheLineWidthAndClearKeepsTheState) {
    GCairo::GDraw draw;
    draw.setLineWidth(5.0);
    GPixelArrow arrow;
    arrow.empty = false;
    arrow.tip = {100, 100};
    arrow.leftWing = {80, 90};
    arrow.rightWing = {80, 110};
    draw.drawArrow(GColor{1, 0, 0}, arrow);
    EXPECT_EQ(cairo_get_line_width(draw.cairoContext), 5.0);
    // Halfway between the wings at x 80 and the tip at x 100 the head spans y 95 to 105, so this
    // pixel is well inside it.
    EXPECT_EQ(pixelAt(draw.imageSurface, 90, 100), 0xFFFF0000u);
    EXPECT_EQ(pixelAt(draw.imageSurface, 120, 100), 0u);

    // A source colour set just before the clear shows at the end whether clearing disturbed it.
    cairo_set_source_rgb(draw.cairoContext, 0, 0, 1);
    draw.clear();
    EXPECT_EQ(pixelAt(draw.imageSurface, 90, 100), 0u);
    EXPECT_EQ(cairo_get_operator(draw.cairoContext), CAIRO_OPERATOR_OVER);
    EXPECT_EQ(cairo_get_line_width(draw.cairoContext), 5.0);
    EXPECT_EQ(cairo_get_line_cap(draw.cairoContext), CAIRO_LINE_CAP_ROUND);
    double red = 0, green = 0, blue = 0;
    cairo_pattern_get_rgba(cairo_get_source(draw.cairoContext), &red, &green, &blue, nullptr);
    EXPECT_EQ(blue, 1.0);
}

TEST(Draw, PiecesInOrderLaterOnTop) {
    GCairo::GDraw draw;
    draw.setLineWidth(4.0);
    GTile tile(1, 1);
    auto colouredJam = [](int id, GColor color) {
        GJam jam(id);
        jam.color = color;
        return jam;
    };
    // The 4 px strokes cover y 48 to 52 here and x 98 to 102 for the next piece, so both cover
    // (100, 50) and the later one decides its colour.
    tile.addPiece(colouredJam(1, GColor{1, 0, 0})).pixelPoints = {{10, 50}, {200, 50}};
    tile.addPiece(colouredJam(2, GColor{0, 1, 0})).pixelPoints = {{100, 10}, {100, 200}};
    tile.addPiece(colouredJam(3, GColor{0, 0, 1})).pixelPoints = {{30, 30}};
    draw.drawPieces(tile);
    EXPECT_EQ(pixelAt(draw.imageSurface, 50, 50), 0xFFFF0000u);
    EXPECT_EQ(pixelAt(draw.imageSurface, 100, 50), 0xFF00FF00u);
    EXPECT_EQ(pixelAt(draw.imageSurface, 30, 30), 0u);  // one point draws no line
}

TEST(Draw, FailedPngWriteIsReportedAndStillClears) {
    GCairo::GDraw draw;
    draw.setLineWidth(4.0);
    cairo_set_source_rgb(draw.cairoContext, 1, 0, 0);
    // Paints the whole surface, so the zero read at the end can only come from the clear after the
    // failed write.
    cairo_paint(draw.cairoContext);
    try {
        static_cast<GCairo::Surface&>(draw).saveToPng("/nonexistent-dir/1_1.png");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PNG - Failed to write /nonexistent-dir/1_1.png");
    }
    EXPECT_EQ(pixelAt(draw.imageSurface, 10, 10), 0u);
}

TEST(Renderer, ZoomDirectoryAndPaths) {
    char name[] = "/tmp/jamtiles-render-XXXXXX";
    const std::string root = std::string(mkdtemp(name)) + "/";
    GTreeStore store(root, GTileNaming(), false);
    const GPngTiles encoding(false, 256, 1, GCairo::drawingLibraryVersion());
    GRenderer renderer(root, store, encoding);
    renderer.beginZoom(12, 4.0);
    // The root already ends in a slash. The doubled one is harmless because POSIX treats repeated
    // slashes as one, so the files below are found under root + "12/".
    EXPECT_EQ(renderer.zoomDirectory, root + "/12/");
    EXPECT_EQ(renderer.zoomText, "12");
    EXPECT_EQ(renderer.draw.lineWidth, 4.0);
    GTile tile(1, 1);
    tile.x = -3;
    tile.y = 7;
    // This diagonal passes through (128, 128), the pixel sampled after rendering.
    tile.addPiece(GJam(0)).pixelPoints = {{0, 0}, {256, 256}};
    tile.pieces[0].centiPixelPoints = {{0, 25500}, {25600, -100}};
    renderer.renderTile(tile);
    EXPECT_EQ(access((root + "12/-3_7.png").c_str(), R_OK), 0);
    EXPECT_EQ(access((root + "12/-3_7.js").c_str(), R_OK), 0);
    // The next tile starts from a clear surface.
    EXPECT_EQ(pixelAt(renderer.draw.imageSurface, 128, 128), 0u);
    // The files go first because rmdir removes only empty directories.
    unlink((root + "12/-3_7.png").c_str());
    unlink((root + "12/-3_7.js").c_str());
    rmdir((root + "12").c_str());
    rmdir(root.c_str());
}

}  // namespace
