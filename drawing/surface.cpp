/*
 * Draws a tile's strokes with cairo on a square ARGB32 surface and passes the result on as a PNG
 * file, a PNG string or raw 32-bit rows. drawPieces and drawPiecesInBlock share drawStrokes and
 * differ only in the filters they give it, so a block gets its strokes in the same order and
 * settings as a whole tile. One surface can serve tile after tile, provided it is blank before
 * each: GDraw::saveToPng and drawBlockInto clear it themselves, while drawPieces leaves that to
 * the caller. The line width lives both in the cairo context and in lineWidth, so change it
 * through setLineWidth.
 */
#include "drawing/surface.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "base/console.h"
#include "base/numbers.h"
#include "base/platform.h"

namespace GCairo {

// The context is made from imageSurface, which must therefore stay declared before cairoContext:
// members are initialised in declaration order.
Surface::Surface(int side)
    : imageSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side)),
      cairoContext(cairo_create(imageSurface)) {}

Surface::~Surface() {
    cairo_destroy(cairoContext);
    cairo_surface_destroy(imageSurface);
}

// Gets the file name and the PNG bytes and returns whether they were written. While it is null,
// Surface::saveToPng throws.
GPngFileWriter pngFileWriter = nullptr;

int drawingLibraryVersion() { return cairo_version(); }

// The view points into the surface's own memory, so it is usable only while the surface lives.
GPixelView pixelsOf(cairo_surface_t* surface) {
    // Finishes cairo's pending drawing, so that the memory read directly holds every stroke.
    cairo_surface_flush(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
        // encodePng recognises this case by the null data and lets cairo write the PNG instead.
        return GPixelView();
    }
    GPixelView view;
    view.data = cairo_image_surface_get_data(surface);
    view.width = cairo_image_surface_get_width(surface);
    view.height = cairo_image_surface_get_height(surface);
    view.stride = cairo_image_surface_get_stride(surface);
    return view;
}

void Surface::saveToPng(const std::string& fileName) {
    const int start = platform::tickCount();
    std::string png;
    const bool written = ::encodePng(imageSurface, png) && pngFileWriter != nullptr &&
                         pngFileWriter(fileName, std::move(png));
    // Counted before the check below, so failed attempts add their time too.
    FileGenerationTicks += platform::tickCount() - start;
    if (!written) throw std::runtime_error("PNG - Failed to write " + fileName);
}

}  // namespace GCairo

namespace {

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool encodePngWithCairo(cairo_surface_t* surface, std::string& png) {
    // appendToString only appends, once for each chunk cairo delivers, so old contents would end
    // up in front of the image.
    png.clear();
    return cairo_surface_write_to_png_stream(surface, appendToString, &png) == CAIRO_STATUS_SUCCESS;
}

bool encodePng(cairo_surface_t* surface, std::string& png) {
    const GPixelView view = GCairo::pixelsOf(surface);
    if (view.data == nullptr) return encodePngWithCairo(surface, png);
    return encodePng(view, png);
}

// Has no fallback like encodePng's: a view without pixels is passed on as it is.
bool pngScanlines(cairo_surface_t* surface, std::vector<unsigned char>& rows, int& width,
                  int& height) {
    return pngScanlines(GCairo::pixelsOf(surface), rows, width, height);
}

namespace GCairo {

GDraw::GDraw(int side) : Surface(side) { cairo_set_line_cap(cairoContext, CAIRO_LINE_CAP_ROUND); }

void GDraw::saveToPng(const std::string& fileName) {
    try {
        Surface::saveToPng(fileName);
    } catch (...) {
        // A failed write must not leave this tile's strokes under the next one.
        clear();
        throw;
    }
    clear();
}

void GDraw::clear() {
    // Save and restore keep the CLEAR operator from staying set, which would make later strokes
    // erase instead of draw.
    cairo_save(cairoContext);
    cairo_set_operator(cairoContext, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cairoContext);
    cairo_restore(cairoContext);
}

void GDraw::setLineWidth(double width) {
    cairo_set_line_width(cairoContext, width);
    // Kept for drawArrow and drawStrokes, which change the context's width and put this one back,
    // and for the reach of a stroke in drawPiecesInBlock.
    lineWidth = width;
}

namespace {

void setSource(cairo_t* context, const GColor& color) {
    if (color.alpha == 1) {
        cairo_set_source_rgb(context, color.red, color.green, color.blue);
    } else {
        cairo_set_source_rgba(context, color.red, color.green, color.blue, color.alpha);
    }
}

// The arrowhead's triangle as the current path.
void arrowPath(cairo_t* context, const GPixelArrow& arrow) {
    cairo_move_to(context, arrow.tip.x, arrow.tip.y);
    cairo_line_to(context, arrow.leftWing.x, arrow.leftWing.y);
    cairo_line_to(context, arrow.rightWing.x, arrow.rightWing.y);
    cairo_close_path(context);
}

// One path per segment the filter accepts, so that every segment gets its own round caps.
template <class SegmentFilter>
void strokeSegments(cairo_t* context, const std::vector<GMercator::GPixelPoint>& points,
                    SegmentFilter segmentDrawn) {
    // Starts at the second point, so a list of none or one draws nothing. Points a, b, c give two
    // strokes, which overlap at b: a translucent colour is blended twice there.
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (!segmentDrawn(points[i - 1], points[i])) continue;
        cairo_move_to(context, points[i - 1].x, points[i - 1].y);
        cairo_line_to(context, points[i].x, points[i].y);
        cairo_stroke(context);
    }
}

}  // namespace

void GDraw::drawArrow(const GColor& color, const GPixelArrow& arrow) {
    cairo_set_line_width(cairoContext, arrowLineWidth);
    setSource(cairoContext, color);
    arrowPath(cairoContext, arrow);
    // Keeps the path for the fill; a plain stroke would empty it.
    cairo_stroke_preserve(cairoContext);
    cairo_fill(cairoContext);
    cairo_set_line_width(cairoContext, lineWidth);
}

namespace {

// The pieces' arrowheads and segments in list order, those the filters accept: arrow(a)
// for an arrowhead, segment(a, b) for the segment from a to b.
template <class ArrowFilter, class SegmentFilter>
void drawStrokes(GDraw& draw, const GTile& tile, ArrowFilter arrowDrawn,
                 SegmentFilter segmentDrawn) {
    cairo_t* context = draw.cairoContext;
    if (draw.outline.width > 0) {
        // The outlines of every piece first, so that no outline covers a line.
        setSource(context, draw.outline.color);
        for (const GTilePiece& piece : tile.pieces) {
            if (!piece.pixelArrow.empty && arrowDrawn(piece.pixelArrow)) {
                // A stroke is centred on its path, so twice the outline width shows it once on
                // each side: a line of 4 with an outline of 1 is stroked at 6.
                cairo_set_line_width(context, draw.arrowLineWidth + 2 * draw.outline.width);
                arrowPath(context, piece.pixelArrow);
                cairo_stroke(context);
            }
            // Set again for each piece, because its arrowhead may have changed the width.
            cairo_set_line_width(context, draw.lineWidth + 2 * draw.outline.width);
            strokeSegments(context, piece.pixelPoints, segmentDrawn);
        }
        cairo_set_line_width(context, draw.lineWidth);
    }
    for (const GTilePiece& piece : tile.pieces) {
        if (!piece.pixelArrow.empty && arrowDrawn(piece.pixelArrow)) {
            draw.drawArrow(piece.jam->color, piece.pixelArrow);
        }
        const auto& points = piece.pixelPoints;
        // Skips only the segments: a piece with a single point still gets its arrowhead above.
        if (points.size() < 2) continue;
        // Setting the same colour again for each segment would change nothing on the
        // surface; setting it once per piece saves a pattern per segment.
        setSource(context, piece.jam->color);
        strokeSegments(context, points, segmentDrawn);
    }
}

}  // namespace

void GDraw::drawPieces(const GTile& tile) {
    drawStrokes(
        *this, tile, [](const GPixelArrow&) { return true; },
        [](const GMercator::GPixelPoint&, const GMercator::GPixelPoint&) { return true; });
}

// Nothing is clipped: accepted strokes also colour pixels outside the block, where other strokes
// may be left out. Only the block's own pixels are complete.
void GDraw::drawPiecesInBlock(const GTile& tile, const GPixelBlock& block) {
    // How far beyond its points a stroke can colour a pixel: half the line width and the
    // antialiasing pixel for segments; arrowheads' miter joins reach 5 px at 1 px outlines.
    const double lineReach = lineWidth / 2 + outline.width + 2;
    // With arrowLineWidth 1 this is 6 without an outline and 18 with an outline of 1.
    const double arrowReach = 6 * (arrowLineWidth + 2 * outline.width);
    // Bottom and right are exclusive. For a block of rows 0 to 63 (bottom 64) and a reach of 5, a
    // stroke whose top is 68 is kept and one at 69 is skipped. Accepting too much costs only time;
    // skipping too much would lose pixels.
    auto reaches = [&](double left, double right, double top, double bottom, double reach) {
        return bottom + reach >= block.top && top - reach < block.bottom &&
               right + reach >= block.left && left - reach < block.right;
    };
    // A stroke with a coordinate cairo cannot hold in its fixed-point form (or NaN) is
    // drawn on every block: what cairo makes of it is not bounded by its coordinates.
    auto bounded = [](std::initializer_list<double> values) {
        for (double v : values) {
            if (!(std::fabs(v) < 1e6)) return false;  // also NaN
        }
        return true;
    };
    drawStrokes(
        *this, tile,
        [&](const GPixelArrow& arrow) {
            if (!bounded({arrow.tip.x, arrow.tip.y, arrow.leftWing.x, arrow.leftWing.y,
                          arrow.rightWing.x, arrow.rightWing.y})) {
                return true;
            }
            return reaches(std::min({arrow.tip.x, arrow.leftWing.x, arrow.rightWing.x}),
                           std::max({arrow.tip.x, arrow.leftWing.x, arrow.rightWing.x}),
                           std::min({arrow.tip.y, arrow.leftWing.y, arrow.rightWing.y}),
                           std::max({arrow.tip.y, arrow.leftWing.y, arrow.rightWing.y}),
                           arrowReach);
        },
        [&](const GMercator::GPixelPoint& a, const GMercator::GPixelPoint& b) {
            if (!bounded({a.x, a.y, b.x, b.y})) return true;
            // Tests the segment's bounding box, so a diagonal that passes by the block's corner
            // may be drawn needlessly.
            return reaches(std::min(a.x, b.x), std::max(a.x, b.x), std::min(a.y, b.y),
                           std::max(a.y, b.y), lineReach);
        });
}

// The target is a whole tile's buffer, width pixels a row without padding. Only the block's place
// in it is written, so several processes can fill separate blocks of one tile.
void GDraw::copyBlockTo(std::uint32_t* pixels, const GPixelBlock& block) {
    cairo_surface_flush(imageSurface);
    const unsigned char* data = cairo_image_surface_get_data(imageSurface);
    const int stride = cairo_image_surface_get_stride(imageSurface);
    const int width = cairo_image_surface_get_width(imageSurface);
    const int height = cairo_image_surface_get_height(imageSurface);
    // Clips the block to the surface: columns -10 to 50 become 0 to 50, or 200 bytes a row. An
    // empty range has to return here, as a negative difference would turn into a huge size below.
    const int left = std::max(0, block.left), right = std::min(block.right, width);
    if (left >= right) return;
    for (int y = std::max(0, block.top); y < std::min(block.bottom, height); ++y) {
        const std::size_t row = static_cast<std::size_t>(y);
        // The target counts in pixels, the source in bytes: hence left here, but 4 * left and
        // cairo's stride there.
        std::memcpy(pixels + row * static_cast<std::size_t>(width) + left,
                    data + row * static_cast<std::size_t>(stride) + 4 * left,
                    static_cast<std::size_t>(right - left) * 4);
    }
}

// Needs a blank surface and the line width already set. The copy has to come before the clear,
// which readies the surface for the next block.
void GDraw::drawBlockInto(const GTile& tile, const GPixelBlock& block, std::uint32_t* pixels) {
    drawPiecesInBlock(tile, block);
    copyBlockTo(pixels, block);
    clear();
}

// Replaces the whole surface, so the buffer must hold width times height pixels in the unpadded
// layout copyBlockTo writes.
void GDraw::copyFrom(const std::uint32_t* pixels) {
    cairo_surface_flush(imageSurface);
    unsigned char* data = cairo_image_surface_get_data(imageSurface);
    const int stride = cairo_image_surface_get_stride(imageSurface);
    const int width = cairo_image_surface_get_width(imageSurface);
    const int height = cairo_image_surface_get_height(imageSurface);
    for (int y = 0; y < height; ++y) {
        std::memcpy(data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                    pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
                    static_cast<std::size_t>(width) * 4);
    }
    // Tells cairo that the memory changed behind its back, so that it does not go on using cached
    // contents.
    cairo_surface_mark_dirty(imageSurface);
}

}  // namespace GCairo
