#include "drawing/tile_strokes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// A tile's strokes as drawing needs them, in 8-byte words: piece count, then per piece
// red, green, blue, alpha, arrowhead flag, tip x y, left wing x y, right wing x y, point
// count, points x y.
std::size_t strokeWords(const GTile& tile) {
    std::size_t words = 1;
    for (const GTilePiece& piece : tile.pieces) words += 13 + 2 * piece.pixelPoints.size();
    return words;
}

void writeStrokes(const GTile& tile, double* out) {
    std::uint64_t count = tile.pieces.size();
    std::memcpy(out++, &count, 8);
    for (const GTilePiece& piece : tile.pieces) {
        const GColor& color = piece.jam->color;
        *out++ = color.red;
        *out++ = color.green;
        *out++ = color.blue;
        *out++ = color.alpha;
        *out++ = piece.pixelArrow.empty ? 0.0 : 1.0;
        *out++ = piece.pixelArrow.tip.x;
        *out++ = piece.pixelArrow.tip.y;
        *out++ = piece.pixelArrow.leftWing.x;
        *out++ = piece.pixelArrow.leftWing.y;
        *out++ = piece.pixelArrow.rightWing.x;
        *out++ = piece.pixelArrow.rightWing.y;
        const std::uint64_t points = piece.pixelPoints.size();
        std::memcpy(out++, &points, 8);
        for (const auto& point : piece.pixelPoints) {
            *out++ = point.x;
            *out++ = point.y;
        }
    }
}

GTile readStrokes(const double* in) {
    GTile tile(0, 0);
    std::uint64_t count;
    std::memcpy(&count, in++, 8);
    tile.pieces.resize(count);
    // Drawing reads only a jam's colour, and there are few colours: one jam for each.
    std::vector<std::shared_ptr<GJam>> jams;
    for (GTilePiece& piece : tile.pieces) {
        GColor color;
        color.red = *in++;
        color.green = *in++;
        color.blue = *in++;
        color.alpha = *in++;
        auto same = std::find_if(jams.begin(), jams.end(), [&](const std::shared_ptr<GJam>& jam) {
            return jam->color.red == color.red && jam->color.green == color.green &&
                   jam->color.blue == color.blue && jam->color.alpha == color.alpha;
        });
        if (same == jams.end()) {
            jams.push_back(std::make_shared<GJam>());
            jams.back()->color = color;
            same = jams.end() - 1;
        }
        piece.jam = *same;
        piece.pixelArrow.empty = *in++ == 0.0;
        piece.pixelArrow.tip.x = *in++;
        piece.pixelArrow.tip.y = *in++;
        piece.pixelArrow.leftWing.x = *in++;
        piece.pixelArrow.leftWing.y = *in++;
        piece.pixelArrow.rightWing.x = *in++;
        piece.pixelArrow.rightWing.y = *in++;
        std::uint64_t points;
        std::memcpy(&points, in++, 8);
        piece.pixelPoints.resize(points);
        for (auto& point : piece.pixelPoints) {
            point.x = *in++;
            point.y = *in++;
        }
    }
    return tile;
}
