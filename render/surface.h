// The 256x256 ARGB cairo surface every tile is drawn on, its PNG write and the wipe that
// follows it, and the drawing of one tile's pieces. Owned by the renderer.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "input/jam.h"
#include "zoom/tiles.h"

namespace GCairo {

// Rows top..bottom-1 and columns left..right-1 of a tile.
struct GPixelBlock {
    int top, bottom, left, right;
};

// Writes PNG bytes as the tile file fileName and adds the time to FileGenerationTicks;
// throws std::runtime_error("PNG - Failed to write " + fileName) when that fails.
void writePngFile(const std::string& fileName, std::string&& png);

class Surface {
  public:
    // side: the tile's side in pixels (256, or 512 at twice the scale).
    explicit Surface(int side = GNumbers::TileSize);
    virtual ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    // Writes the surface as a PNG file and adds the time to FileGenerationTicks; throws
    // std::runtime_error("PNG - Failed to write " + fileName) when the file cannot be written.
    virtual void saveToPng(const std::string& fileName);

    cairo_surface_t* imageSurface;
    cairo_t* cairoContext;
};

class GDraw : public Surface {
  public:
    explicit GDraw(int side = GNumbers::TileSize);

    // As Surface::saveToPng, then clears the surface to full transparency, also on failure.
    void saveToPng(const std::string& fileName) override;

    void drawArrow(const GColor& color, const GPixelArrow& arrow);
    // Arrowheads and line segments of every piece, in list order.
    void drawPieces(const GTile& tile);
    // The same for one block of pixels only: every stroke that can reach it, in the same
    // order, on this full-size surface, so that the block comes out exactly as drawPieces
    // draws it (a clip or a smaller surface would not: cairo's coverage of a stroke along a
    // clip edge differs). Pixels outside the block hold parts of those strokes.
    void drawPiecesInBlock(const GTile& tile, const GPixelBlock& block);
    // Copies the block of this surface into pixels (the whole image, row by row, width
    // 32-bit pixels each: exactly the surface's width times height), and all of pixels back
    // onto this surface.
    void copyBlockTo(std::uint32_t* pixels, const GPixelBlock& block);
    void copyFrom(const std::uint32_t* pixels);
    // One block: drawPiecesInBlock, the block copied into pixels (as copyBlockTo), and the
    // surface cleared.
    void drawBlockInto(const GTile& tile, const GPixelBlock& block, std::uint32_t* pixels);
    void setLineWidth(double width);
    // The outline width of arrowheads: 1 px, or 2 at twice the scale.
    void setArrowLineWidth(double width) { arrowLineWidth = width; }
    void clear();
    // Whether nothing at all is drawn on the surface.
    bool isBlank();

    double lineWidth = 0;
    double arrowLineWidth = 1.0;
};

}  // namespace GCairo
