/*
 * Draws a tile's arrowheads and line segments on a cairo ARGB image, encodes it as PNG and wipes
 * it so that the same surface can take the next tile. The line width is set first, then drawPieces
 * strokes the pieces, and saveToPng writes and clears. The cairo context carries its state from
 * call to call, so drawArrow puts back the line width and clear the operator that they change.
 */
#include "render/surface.h"

#include <stdexcept>
#include <utility>

#include "base/console.h"
#include "base/numbers.h"
#include "base/platform.h"
#include "render/output_file.h"
#include "render/png_encoder.h"

namespace GCairo {

Surface::Surface(int side)
    : imageSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side)),
      cairoContext(cairo_create(imageSurface)) {}

Surface::~Surface() {
    cairo_destroy(cairoContext);
    cairo_surface_destroy(imageSurface);
}

void Surface::saveToPng(const std::string& fileName) {
    const int start = platform::tickCount();
    std::string png;
    bool written = encodePng(imageSurface, png);
    // Encoding ends in memory before the file is opened, so a failed encoding leaves the output
    // file untouched.
    if (written) {
        GOutputFile file(fileName);
        written = file.isOpen();
        if (written) {
            file.assign(std::move(png));
            written = file.commit();
        }
    }
    FileGenerationTicks += platform::tickCount() - start;
    if (!written) throw std::runtime_error("PNG - Failed to write " + fileName);
}

GDraw::GDraw(int side) : Surface(side) { cairo_set_line_cap(cairoContext, CAIRO_LINE_CAP_ROUND); }

bool GDraw::isBlank() {
    cairo_surface_flush(imageSurface);
    const unsigned char* data = cairo_image_surface_get_data(imageSurface);
    const int stride = cairo_image_surface_get_stride(imageSurface);
    const int height = cairo_image_surface_get_height(imageSurface);
    // Four bytes a pixel: 256 pixels give 1024. The stride may be longer, and padding is not
    // looked at.
    const int rowBytes = cairo_image_surface_get_width(imageSurface) * 4;
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = data + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < rowBytes; ++x) {
            // Colours are premultiplied by alpha, so a fully transparent pixel is four zero bytes
            // and one nonzero byte settles the answer.
            if (row[x] != 0) return false;
        }
    }
    return true;
}

void GDraw::saveToPng(const std::string& fileName) {
    try {
        Surface::saveToPng(fileName);
    } catch (...) {
        clear();
        throw;
    }
    clear();
}

void GDraw::clear() {
    // Without the save and restore, the CLEAR operator would stay set and later strokes would
    // erase instead of draw.
    cairo_save(cairoContext);
    cairo_set_operator(cairoContext, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cairoContext);
    cairo_restore(cairoContext);
}

void GDraw::setLineWidth(double width) {
    cairo_set_line_width(cairoContext, width);
    lineWidth = width;
}

void GDraw::drawArrow(const GColor& color, const GPixelArrow& arrow) {
    cairo_set_line_width(cairoContext, arrowLineWidth);
    cairo_set_source_rgb(cairoContext, color.red, color.green, color.blue);
    cairo_move_to(cairoContext, arrow.tip.x, arrow.tip.y);
    cairo_line_to(cairoContext, arrow.leftWing.x, arrow.leftWing.y);
    cairo_line_to(cairoContext, arrow.rightWing.x, arrow.rightWing.y);
    cairo_close_path(cairoContext);
    // The path is kept for the fill. The outline is centred on the edges, so a width of 1 adds
    // half a pixel around the triangle.
    cairo_stroke_preserve(cairoContext);
    cairo_fill(cairoContext);
    cairo_set_line_width(cairoContext, lineWidth);
}

void GDraw::drawPieces(const GTile& tile) {
    for (const GTilePiece& piece : tile.pieces) {
        // The arrowhead goes first, so the piece's own line covers it, and it is drawn even when
        // the piece has fewer than two points.
        if (!piece.pixelArrow.empty) drawArrow(piece.jam->color, piece.pixelArrow);
        const auto& points = piece.pixelPoints;
        if (points.size() < 2) continue;
        // Setting the same colour again for each segment would change nothing on the
        // surface; setting it once per piece saves a pattern per segment.
        const GColor& color = piece.jam->color;
        cairo_set_source_rgb(cairoContext, color.red, color.green, color.blue);
        // One path per segment, so that every segment gets its own round caps.
        for (std::size_t i = 1; i < points.size(); ++i) {
            cairo_move_to(cairoContext, points[i - 1].x, points[i - 1].y);
            cairo_line_to(cairoContext, points[i].x, points[i].y);
            cairo_stroke(cairoContext);
        }
    }
}

}  // namespace GCairo
