// The vector tile encoder's choices on small tiles: each piece once, nothing outside the
// buffer, lines clipped at it, arrowheads as clockwise rings. Whole runs are decoded by
// independent readers in viewer/test/mvt.test.mjs.
#include <gtest/gtest.h>
#include <protozero/pbf_reader.hpp>

#include <map>
#include <string>
#include <vector>

#include "encoding/vector_tile.h"

namespace {

// One feature as stored: its geometry type and the raw command stream, with commands and zigzag
// parameters still packed as unsigned integers.
struct Feature {
    std::uint32_t type = 0;
    std::vector<std::uint32_t> geometry;
};

// Layer name -> features, read with protozero's reader.
std::map<std::string, std::vector<Feature>> layersOf(const std::string& bytes) {
    std::map<std::string, std::vector<Feature>> layers;
    protozero::pbf_reader tile(bytes);
    // Field 3 of a vector tile is a layer; next(3) passes over other fields.
    while (tile.next(3)) {
        protozero::pbf_reader layer = tile.get_message();
        std::string name;
        std::vector<Feature> features;
        while (layer.next()) {
            if (layer.tag() == 1) {
                name = layer.get_string();
            } else if (layer.tag() == 2) {
                protozero::pbf_reader message = layer.get_message();
                Feature feature;
                while (message.next()) {
                    if (message.tag() == 3) {
                        feature.type = message.get_enum();
                    } else if (message.tag() == 4) {
                        const auto range = message.get_packed_uint32();
                        feature.geometry.assign(range.begin(), range.end());
                    } else {
                        // protozero needs each field read or skipped before next() is called
                        // again.
                        message.skip();
                    }
                }
                features.push_back(feature);
            } else {
                layer.skip();
            }
        }
        // Filed only once the layer is read to its end, so the name may come before or after the
        // features.
        layers[name] = features;
    }
    return layers;
}

std::int32_t unzig(std::uint32_t value) {
    // Undoes zigzag coding: even values are non-negative, odd ones negative. 320 gives 160; 255
    // gives 127 with its bits inverted, which is -128.
    return static_cast<std::int32_t>((value >> 1) ^ (~(value & 1) + 1));
}

GTilePiece& addLine(GTile& tile, const GJamRecord& jam, std::vector<GMercator::GPixelPoint> points) {
    GTilePiece& piece = tile.addPiece(jam);
    // Sets the pixel form directly, without addPoint(), so a test chooses exact pixels whatever
    // the tile's scale; the other forms stay empty.
    piece.pixelPoints = std::move(points);
    return piece;
}

}  // namespace

TEST(VectorTile, ListsATwiceListedPieceOnceAndNothingBeyondTheBuffer) {
    // The pieces share this one record, so the repeated line below has the same jam as well as the
    // same points.
    auto jam = std::make_shared<GJam>(7);
    GTile tile(1, 1);
    addLine(tile, jam, {{10, 10}, {100, 10}});
    addLine(tile, jam, {{10, 10}, {100, 10}});   // the same piece again
    addLine(tile, jam, {{300, 10}, {400, 10}});  // beyond the 8 px buffer
    addLine(tile, jam, {{50, 50}});              // a single point draws nothing
    const auto layers = layersOf(GVectorTile::encodeTile(tile, 256));
    ASSERT_EQ(layers.count("jams"), 1u);
    const std::vector<Feature>& jams = layers.at("jams");
    ASSERT_EQ(jams.size(), 1u);
    // A command holds its id in the low three bits and its count above them: one MoveTo is 9, one
    // LineTo is 10. Pixels become 16 units each, so 10 px is 160, zigzag 320. LineTo carries the
    // difference, 1600 - 160 = 1440, zigzag 2880.
    const std::vector<std::uint32_t> expected = {(1 << 3) | 1, 320, 320, (1 << 3) | 2, 2880, 0};
    EXPECT_EQ(jams[0].geometry, expected);  // (160, 160) to (1600, 160) in tile units
    EXPECT_EQ(layers.count("arrows"), 0u);
}

TEST(VectorTile, ClipsALineAtTheBufferAndDropsAnEmptyTile) {
    auto jam = std::make_shared<GJam>(3);
    GTile tile(1, 1);
    addLine(tile, jam, {{-100, 128}, {128, 128}});
    const auto layers = layersOf(GVectorTile::encodeTile(tile, 256));
    const std::vector<std::uint32_t>& g = layers.at("jams").at(0).geometry;
    ASSERT_EQ(g.size(), 6u);
    // The buffer ends at -8 px, and -8 * 16 = -128; y stays at 128 * 16 = 2048.
    EXPECT_EQ(unzig(g[1]), -128);  // starts 8 px left of the tile
    EXPECT_EQ(unzig(g[2]), 2048);

    GTile outside(1, 1);
    addLine(outside, jam, {{-100, 128}, {-20, 128}});
    // The line ends at -20 px, short of the buffer, so the result is no bytes at all instead of a
    // tile with empty layers.
    EXPECT_TRUE(GVectorTile::encodeTile(outside, 256).empty());
}

TEST(VectorTile, WritesArrowheadsAsClockwiseRings) {
    auto jam = std::make_shared<GJam>(5);
    // The two wing orders wind in opposite directions, so taking the corners as given would pass
    // one round and fail the other.
    for (bool flipped : {false, true}) {
        GTile tile(1, 1);
        GTilePiece& piece = tile.addPiece(jam);
        piece.pixelArrow.empty = false;
        piece.pixelArrow.tip = {100, 100};
        piece.pixelArrow.leftWing = flipped ? GMercator::GPixelPoint{90, 110} : GMercator::GPixelPoint{110, 110};
        piece.pixelArrow.rightWing = flipped ? GMercator::GPixelPoint{110, 110} : GMercator::GPixelPoint{90, 110};
        const auto layers = layersOf(GVectorTile::encodeTile(tile, 256));
        const Feature& arrow = layers.at("arrows").at(0);
        EXPECT_EQ(arrow.type, 3u);
        ASSERT_EQ(arrow.geometry.size(), 9u);  // MoveTo 1, LineTo 2, ClosePath
        std::int32_t x = 0, y = 0;
        std::vector<std::pair<long, long>> ring;
        // The x parameters sit at 1, 4 and 6, since places 0, 3 and 8 hold commands. Each pair is
        // relative to the corner before, hence the running sums.
        for (std::size_t k : {1u, 4u, 6u}) {
            x += unzig(arrow.geometry[k]);
            y += unzig(arrow.geometry[k + 1]);
            ring.push_back({x, y});
        }
        long area = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // Shoelace sum, twice the signed area. With y pointing down a positive sum means
            // clockwise, as the format asks of an outer ring. Tip, left, right gives 51200 here
            // when not flipped and -51200 when flipped.
            area += ring[k].first * ring[(k + 1) % 3].second - ring[(k + 1) % 3].first * ring[k].second;
        }
        EXPECT_GT(area, 0) << "flipped " << flipped;
        EXPECT_EQ(arrow.geometry[8], 15u);  // ClosePath once
    }
}

TEST(VectorTile, GradesAndColoursFollowTheLegend) {
    EXPECT_EQ(GVectorTile::jamClass(GColor{0, 1, 0}), 0);
    EXPECT_EQ(GVectorTile::jamClass(GColor{0.5, 1, 0}), 1);
    EXPECT_EQ(GVectorTile::jamClass(GColor{1, 0, 0}), 2);
    EXPECT_EQ(GVectorTile::jamClass(GColor{0.75, 0, 0}), 3);
    EXPECT_EQ(GVectorTile::jamClass(GColor{0.5, 0, 0}), 4);
    // Channels are rounded, not cut off: 0.75 * 255 = 191.25 gives bf, and below 0.5 * 255 = 127.5
    // gives 80, where cutting off would give 7f.
    EXPECT_EQ(GVectorTile::colorText(GColor{0.75, 0, 0}), "#bf0000");
    EXPECT_EQ(GVectorTile::colorText(GColor{0.5, 1, 0}), "#80ff00");
}
