// The 256x256 ARGB cairo surface every tile is drawn on, the wipe that follows each tile,
// and the drawing of one tile's pieces. Owned by the renderer, which hands the pixels to the
// encoding (encoding/png_encoder.h).
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "encoding/png_encoder.h"
#include "input/jam.h"
#include "zoom/tiles.h"

namespace GCairo {

// An outline drawn under every line and arrowhead of a tile (a style's): width in pixels on
// each side of the stroke, 0 for none.
struct GOutline {
    GColor color;
    double width = 0;
};

// Rows top..bottom-1 and columns left..right-1 of a tile.
struct GPixelBlock {
    int top, bottom, left, right;
};

// Puts PNG bytes in place as the file fileName; false on failure. saveToPng writes through
// it: the layer that stores tiles sets it (the tree's atomic file writer).
using GPngFileWriter = bool (*)(const std::string& fileName, std::string&& png);
extern GPngFileWriter pngFileWriter;

// The version of the drawing library, which decides the pixels as much as the strokes do.
int drawingLibraryVersion();

// The pixels of an ARGB32 image surface (flushed); an empty view when it is not one.
GPixelView pixelsOf(cairo_surface_t* surface);

class Surface {
  public:
    // side: the tile's side in pixels (256, or 512 at twice the scale).
    explicit Surface(int side = GNumbers::TileSize);
    virtual ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    // Writes the surface as a PNG file through pngFileWriter and adds the time to
    // FileGenerationTicks; throws std::runtime_error("PNG - Failed to write " + fileName)
    // when the file cannot be written.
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
    void setOutline(const GOutline& outline_) { outline = outline_; }
    void clear();
    // The surface's pixels, for the encoder.
    GPixelView pixels() { return pixelsOf(imageSurface); }

    double lineWidth = 0;
    double arrowLineWidth = 1.0;
    GOutline outline;
};

}  // namespace GCairo

// The PNG form of the surface as cairo's own writer produces it; false on an encoder error.
bool encodePngWithCairo(cairo_surface_t* surface, std::string& png);
// encodePng and pngScanlines of encoding/png_encoder.h on a cairo image surface (cairo's
// writer for a surface that is not ARGB32).
bool encodePng(cairo_surface_t* surface, std::string& png);
bool pngScanlines(cairo_surface_t* surface, std::vector<unsigned char>& rows, int& width,
                  int& height);
