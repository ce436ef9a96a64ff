/*
 * Cuts a tile into blocks by reducing each line segment to its middle point and splitting the
 * square again and again. The points sit in one array, and each part of the tile owns a contiguous
 * range of it. A split reorders just that range, so both halves stay contiguous and no point is
 * copied. The blocks cover the square without overlap at every step, so the loop may stop early.
 */
#include "drawing/tile_blocks.h"

#include <algorithm>
#include <cstddef>

namespace GCairo {

std::vector<GPixelBlock> tileBlocks(const GTile& tile, int count, int side) {
    struct Middle {
        float x, y;
    };
    std::vector<Middle> middles;
    // Pulls a middle that lies off the tile onto its border pixels, so its segment still counts
    // for the block there: with side 256, 300 becomes 255 and -5 becomes 0.
    auto inside = [&](double v) {
        return static_cast<float>(v >= 0 && v < side ? v : (v >= side ? side - 1 : 0));
    };
    for (const GTilePiece& piece : tile.pieces) {
        const auto& points = piece.pixelPoints;
        for (std::size_t i = 1; i < points.size(); ++i) {
            middles.push_back({inside((points[i - 1].x + points[i].x) / 2),
                               inside((points[i - 1].y + points[i].y) / 2)});
        }
    }
    struct Part {
        GPixelBlock block;
        std::size_t begin, end;  // its middles
    };
    // Starts with the whole tile as one part, which is also the result when count is 1 or less.
    std::vector<Part> parts{{{0, side, 0, side}, 0, middles.size()}};
    while (static_cast<int>(parts.size()) < count) {
        Part* fullest = &parts[0];
        for (Part& part : parts) {
            if (part.end - part.begin > fullest->end - fullest->begin) fullest = &part;
        }
        GPixelBlock& block = fullest->block;
        const bool acrossRows = block.bottom - block.top >= block.right - block.left;
        const int low = acrossRows ? block.top : block.left;
        const int high = acrossRows ? block.bottom : block.right;
        if (high - low < 2) break;  // the fullest is one pixel wide: cut no further
        auto coordinate = [&](const Middle& m) { return acrossRows ? m.y : m.x; };
        const auto first = middles.begin() + static_cast<std::ptrdiff_t>(fullest->begin);
        const auto last = middles.begin() + static_cast<std::ptrdiff_t>(fullest->end);
        const auto median = first + (last - first) / 2;
        // A part without middles has no median and is cut in half.
        int edge = (low + high) / 2;
        if (first != last) {
            std::nth_element(first, median, last, [&](const Middle& a, const Middle& b) {
                return coordinate(a) < coordinate(b);
            });
            // Keeps at least one row or column on each side of the cut: in 0..256 a median of 0.4
            // gives edge 1, not 0.
            edge = std::min(high - 1, std::max(low + 1, static_cast<int>(coordinate(*median))));
        }
        // nth_element ordered the range around the median, but the edge is a whole pixel, so the
        // range is divided anew. With a median of 100.7 the edge is 100, and a middle at 100.3
        // belongs to the second half.
        const auto split = std::partition(first, last, [&](const Middle& m) {
            return coordinate(m) < static_cast<float>(edge);
        });
        Part second = *fullest;
        fullest->end = static_cast<std::size_t>(split - middles.begin());
        second.begin = fullest->end;
        (acrossRows ? block.bottom : block.right) = edge;
        (acrossRows ? second.block.top : second.block.left) = edge;
        // Comes last because growing the vector can invalidate fullest and block.
        parts.push_back(second);
    }
    std::vector<GPixelBlock> blocks;
    for (const Part& part : parts) blocks.push_back(part.block);
    return blocks;
}


}  // namespace GCairo
