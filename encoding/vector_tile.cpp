/*
 * Turns a tile's pieces into Mapbox Vector Tile bytes. encodeTile scales pixel points to the
 * tile's integer grid, clips lines and arrowheads to the tile plus its buffer, rounds them and
 * feeds them to a Geometry, which yields the command stream of one feature. Two Layer objects
 * collect the features and their properties, and protozero writes them out at the end. Clipping
 * comes before rounding, and a feature's tags have to be set before addFeature, which takes them
 * over. The remaining functions supply a jam's class and colour text and the description of the
 * layers.
 */
#include "encoding/vector_tile.h"

#include <protozero/pbf_writer.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jamgeometry/arrows.h"

namespace GVectorTile {

namespace {

// Field numbers and codes of the vector tile schema (vector_tile.proto, version 2.1).
enum : protozero::pbf_tag_type {
    TileLayers = 3,
    LayerName = 1,
    LayerFeatures = 2,
    LayerKeys = 3,
    LayerValues = 4,
    LayerExtent = 5,
    LayerVersion = 15,
    FeatureTags = 2,
    FeatureType = 3,
    FeatureGeometry = 4,
    ValueString = 1,
    ValueInt = 4,
    ValueUint = 5,
};
enum : std::uint32_t { LineString = 2, Polygon = 3 };
enum : std::uint32_t { MoveTo = 1, LineTo = 2, ClosePath = 7 };

// The id sits in the low three bits and the count above them: LineTo with count 3 is 2 | 24 = 26.
std::uint32_t command(std::uint32_t id, std::uint32_t count) { return (id & 7) | (count << 3); }
// Interleaves the signs so that small steps either way stay small numbers: 0, -1, 1, -2 become 0,
// 1, 2, 3. The right shift gives all ones for a negative value, which flips the bits.
std::uint32_t zigzag(std::int32_t value) {
    return (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
}

struct Point {
    double x, y;
    // Exact on purpose: encodeTile compares a point before and after clipping to see whether it
    // was moved.
    bool operator==(const Point& other) const { return x == other.x && y == other.y; }
};
struct IntPoint {
    std::int32_t x, y;
    bool operator==(const IntPoint& other) const { return x == other.x && y == other.y; }
    bool operator!=(const IntPoint& other) const { return !(*this == other); }
};

// One pair of limits serves both x and y, the tile being square.
struct Box {
    double low, high;
};

// The part of segment a-b inside the box (Liang-Barsky); false when none.
bool clipSegment(Point& a, Point& b, const Box& box) {
    // t0 and t1 bound the part kept, as fractions of the way from a to b. Each side of the box can
    // only narrow them.
    double t0 = 0, t1 = 1;
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x - box.low, box.high - a.x, a.y - box.low, box.high - a.y};
    for (int k = 0; k < 4; ++k) {
        // The segment runs parallel to this side, so it is wholly in or out, and dividing by p
        // would fail. A segment of no length comes through here for all four sides.
        if (p[k] == 0) {
            if (q[k] < 0) return false;
            continue;
        }
        const double t = q[k] / p[k];
        // A negative p means that the segment enters across this side, a positive one that it
        // leaves. With low = -128, a segment from x = -228 to x = -28 has p = -200 and q = -100,
        // so t0 becomes 0.5 and the kept part starts at x = -128.
        if (p[k] < 0) {
            if (t > t1) return false;
            t0 = std::max(t0, t);
        } else {
            if (t < t0) return false;
            t1 = std::min(t1, t);
        }
    }
    // Both ends are worked out before either is assigned, because each needs the original a. An
    // end that was not cut keeps its exact bits, which encodeTile relies on to recognise it.
    const Point start{a.x + t0 * dx, a.y + t0 * dy};
    const Point end{a.x + t1 * dx, a.y + t1 * dy};
    if (t1 < 1) b = end;
    if (t0 > 0) a = start;
    return true;
}

// The polygon clipped to the box (Sutherland-Hodgman, one edge at a time).
std::vector<Point> clipPolygon(std::vector<Point> ring, const Box& box) {
    // Each pass cuts the ring against one side and hands its result to the next. A ring wholly
    // beyond a side comes out empty and ends the loop.
    for (int edge = 0; edge < 4 && !ring.empty(); ++edge) {
        auto inside = [&](const Point& p) {
            switch (edge) {
                case 0: return p.x >= box.low;
                case 1: return p.x <= box.high;
                case 2: return p.y >= box.low;
                default: return p.y <= box.high;
            }
        };
        // Called only for two points on different sides of the bound, so the divisor is not zero.
        // Even edges use the low bound and odd ones the high; the first two cut x, the others y.
        auto cross = [&](const Point& a, const Point& b) {
            const double bound = edge % 2 == 0 ? box.low : box.high;
            const double t = edge < 2 ? (bound - a.x) / (b.x - a.x) : (bound - a.y) / (b.y - a.y);
            return Point{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
        };
        std::vector<Point> out;
        for (std::size_t k = 0; k < ring.size(); ++k) {
            const Point& current = ring[k];
            // The first vertex's predecessor is the last one, which closes the ring. Adding the
            // size first keeps the unsigned index from wrapping at k = 0.
            const Point& previous = ring[(k + ring.size() - 1) % ring.size()];
            // The crossing goes in before the current point on the way in, and stands alone on the
            // way out, so the ring keeps its direction.
            if (inside(current)) {
                if (!inside(previous)) out.push_back(cross(previous, current));
                out.push_back(current);
            } else if (inside(previous)) {
                out.push_back(cross(previous, current));
            }
        }
        ring = std::move(out);
    }
    return ring;
}

// Rounds to the nearest unit, halves away from zero. The points come here clipped, so they fit the
// integer type easily.
IntPoint toGrid(const Point& p) {
    return IntPoint{static_cast<std::int32_t>(std::lround(p.x)),
                    static_cast<std::int32_t>(std::lround(p.y))};
}

// A feature's geometry commands, the cursor carried from one part to the next.
class Geometry {
  public:
    // Needs at least two points. From a fresh cursor, (10,10) to (12,9) gives 9, 20, 20 for the
    // move and 10, 4, 1 for the line: each command, then its zigzag steps in x and y.
    void line(const std::vector<IntPoint>& points) {
        commands.push_back(command(MoveTo, 1));
        move(points[0]);
        commands.push_back(command(LineTo, static_cast<std::uint32_t>(points.size() - 1)));
        for (std::size_t k = 1; k < points.size(); ++k) move(points[k]);
    }
    // points must not repeat the first point at the end, since ClosePath draws the last side. That
    // command leaves the cursor on the last point listed.
    void ring(const std::vector<IntPoint>& points) {
        commands.push_back(command(MoveTo, 1));
        move(points[0]);
        commands.push_back(command(LineTo, static_cast<std::uint32_t>(points.size() - 1)));
        for (std::size_t k = 1; k < points.size(); ++k) move(points[k]);
        commands.push_back(command(ClosePath, 1));
    }
    bool empty() const { return commands.empty(); }
    const std::vector<std::uint32_t>& encoded() const { return commands; }

  private:
    // Coordinates are stored as steps from the previous point, so parts must be added in the order
    // in which they are to be read.
    void move(const IntPoint& p) {
        commands.push_back(zigzag(p.x - cursor.x));
        commands.push_back(zigzag(p.y - cursor.y));
        cursor = p;
    }
    std::vector<std::uint32_t> commands;
    IntPoint cursor{0, 0};
};

// A layer being built: its features, and the keys and values they refer to, each once.
class Layer {
  public:
    explicit Layer(const char* name_) : name(name_) {}

    struct Value {
        // The kind decides the protobuf field in write: text a string, number a signed integer,
        // whole an unsigned one.
        enum Kind { text, number, whole } kind;
        std::string string;
        std::int64_t integer = 0;
        // The order valueIndex needs. The kind is compared first, so a whole 5 and a number 5
        // remain two values.
        bool operator<(const Value& other) const {
            if (kind != other.kind) return kind < other.kind;
            if (kind == text) return string < other.string;
            return integer < other.integer;
        }
    };

    // Adds one property to the feature being prepared, as a pair of indexes. In an empty layer,
    // speed 40 and maxSpeed 60 give tags 0 0 1 1; a next feature with 60 and 60 gives 0 1 1 1,
    // storing nothing new.
    void tag(const char* key, Value value) {
        // The index offered is the position the key would get in keys. It is kept only if the key
        // is new, and then the push follows, so map and vector stay in step.
        const auto k = keyIndex.emplace(key, static_cast<std::uint32_t>(keys.size()));
        if (k.second) keys.push_back(key);
        const auto v = valueIndex.emplace(value, static_cast<std::uint32_t>(values.size()));
        if (v.second) values.push_back(std::move(value));
        tags.push_back(k.first->second);
        tags.push_back(v.first->second);
    }
    void addFeature(std::uint32_t type, const Geometry& geometry) {
        // Takes the tags gathered since the last feature. The clear that follows is needed because
        // a moved-from vector has no promised content.
        features.push_back(Feature{type, std::move(tags), geometry.encoded()});
        tags.clear();
    }
    void dropTags() { tags.clear(); }
    bool empty() const { return features.empty(); }

    void write(protozero::pbf_writer& tile) const {
        // A nested protozero writer fills in its message's length when it is destroyed. So each
        // feature and value has its own scope, and the layer is complete only when this function
        // returns.
        protozero::pbf_writer layer(tile, TileLayers);
        layer.add_uint32(LayerVersion, 2);
        layer.add_string(LayerName, name);
        for (const Feature& feature : features) {
            protozero::pbf_writer out(layer, LayerFeatures);
            out.add_packed_uint32(FeatureTags, feature.tags.begin(), feature.tags.end());
            out.add_enum(FeatureType, static_cast<std::int32_t>(feature.type));
            out.add_packed_uint32(FeatureGeometry, feature.geometry.begin(),
                                  feature.geometry.end());
        }
        // Written in index order, because the tags refer to keys and values by position.
        for (const std::string& key : keys) layer.add_string(LayerKeys, key);
        for (const Value& value : values) {
            protozero::pbf_writer out(layer, LayerValues);
            if (value.kind == Value::text) {
                out.add_string(ValueString, value.string);
            } else if (value.kind == Value::whole) {
                out.add_uint64(ValueUint, static_cast<std::uint64_t>(value.integer));
            } else {
                out.add_int64(ValueInt, value.integer);
            }
        }
        layer.add_uint32(LayerExtent, Extent);
    }

  private:
    struct Feature {
        std::uint32_t type;
        std::vector<std::uint32_t> tags;
        std::vector<std::uint32_t> geometry;
    };
    // Only the pointer is kept, so the text must outlive the layer; encodeTile passes literals.
    const char* name;
    std::vector<Feature> features;
    std::vector<std::string> keys;
    std::map<std::string, std::uint32_t> keyIndex;
    std::vector<Value> values;
    std::map<Value, std::uint32_t> valueIndex;
    // The properties waiting for the next addFeature.
    std::vector<std::uint32_t> tags;
};

Layer::Value text(const std::string& s) { return Layer::Value{Layer::Value::text, s, 0}; }
// For values that cannot be negative, since write casts them to unsigned. An id goes through
// number instead, as it is signed and -1 by default.
Layer::Value whole(std::int64_t n) { return Layer::Value{Layer::Value::whole, {}, n}; }
Layer::Value number(std::int64_t n) { return Layer::Value{Layer::Value::number, {}, n}; }

// Whether two pieces are the same piece listed twice.
bool samePiece(const GTilePiece& a, const GTilePiece& b) {
    // The same jam may come as two objects, so equal ids are enough. Coordinates below are
    // compared exactly, without tolerance.
    if (a.jam != b.jam && a.jam->id != b.jam->id) return false;
    if (a.pixelPoints.size() != b.pixelPoints.size() ||
        a.pixelArrow.empty != b.pixelArrow.empty) {
        return false;
    }
    for (std::size_t k = 0; k < a.pixelPoints.size(); ++k) {
        if (a.pixelPoints[k].x != b.pixelPoints[k].x || a.pixelPoints[k].y != b.pixelPoints[k].y) {
            return false;
        }
    }
    // Both flags were found equal above, so here neither piece has an arrow.
    if (a.pixelArrow.empty) return true;
    const GPixelArrow &p = a.pixelArrow, &q = b.pixelArrow;
    return p.tip.x == q.tip.x && p.tip.y == q.tip.y && p.leftWing.x == q.leftWing.x &&
           p.leftWing.y == q.leftWing.y && p.rightWing.x == q.rightWing.x &&
           p.rightWing.y == q.rightWing.y;
}

// Leaves the arrow out: pieces that differ only there share a hash, and samePiece tells them
// apart.
std::size_t pieceHash(const GTilePiece& piece) {
    std::size_t hash = std::hash<std::int32_t>()(piece.jam->id);
    for (const auto& point : piece.pixelPoints) {
        hash = hash * 1000003u ^ std::hash<double>()(point.x);
        hash = hash * 1000003u ^ std::hash<double>()(point.y);
    }
    return hash;
}

}  // namespace

// Works back from the colour to the grade by exact comparison. The two colours written out here
// repeat those in jamColor and have to change along with them, or such jams fall to 0. Speed 20
// under a limit of 60 deviates by 40, between 30 and 45, so it is red and gets 2.
int jamClass(const GColor& color) {
    const GPalette palette;
    auto is = [&](double r, double g, double b) {
        return color.red == r && color.green == g && color.blue == b;
    };
    if (is(palette.darkRed.red, palette.darkRed.green, palette.darkRed.blue)) return 4;
    if (is(0.75, 0, 0)) return 3;
    if (is(palette.red.red, palette.red.green, palette.red.blue)) return 2;
    if (is(0.5, 1, 0)) return 1;
    return 0;
}

// Channels are clamped to 0..1, then scaled and rounded: 0.75 gives 191.25, so 191, written "bf".
// Alpha is not part of the text.
std::string colorText(const GColor& color) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "#";
    for (double channel : {color.red, color.green, color.blue}) {
        const long value = std::lround(std::max(0.0, std::min(1.0, channel)) * 255);
        text += digits[value >> 4];
        text += digits[value & 15];
    }
    return text;
}

std::string encodeTile(const GTile& tile, int tilePixels) {
    // For a 256 pixel tile the scale is 16 and the buffer 128 units, so the box runs from -128 to
    // 4224. The buffer in units does not depend on tilePixels.
    const double scale = static_cast<double>(Extent) / tilePixels;
    const double buffer = BufferPixels * Extent / 256.0;
    const Box box{-buffer, Extent + buffer};
    Layer jams("jams");
    Layer arrows("arrows");
    // Points into tile.pieces. A multimap, because different pieces may share a hash.
    std::unordered_multimap<std::size_t, const GTilePiece*> seen;

    for (const GTilePiece& piece : tile.pieces) {
        const std::size_t hash = pieceHash(piece);
        const auto range = seen.equal_range(hash);
        if (std::any_of(range.first, range.second,
                        [&](const auto& entry) { return samePiece(*entry.second, piece); })) {
            continue;
        }
        seen.emplace(hash, &piece);
        const GJam& jam = *piece.jam;
        // A style's class where there is one, else the built-in legend's grade.
        const int grade = jam.styleClass >= 0 ? jam.styleClass : jamClass(jam.color);

        // The line, clipped segment by segment; consecutive pieces of it stay one part.
        Geometry line;
        std::vector<IntPoint> part;
        // A piece shorter than a unit (1/16 px) collapses to one point, which a vector tile
        // line cannot be; the PNG draws it as a dot (round caps), and its record is listed.
        bool collapsed = false;
        IntPoint dot{};
        // Ends the current part. Two or more points become a line, a single one is remembered as
        // the dot if it is the first such, and an empty part changes nothing.
        auto flush = [&] {
            if (part.size() >= 2) line.line(part);
            if (part.size() == 1 && !collapsed) {
                collapsed = true;
                dot = part.front();
            }
            part.clear();
        };
        // Starts at the second point, so a piece with fewer than two points yields no line.
        for (std::size_t k = 1; k < piece.pixelPoints.size(); ++k) {
            Point a{piece.pixelPoints[k - 1].x * scale, piece.pixelPoints[k - 1].y * scale};
            Point b{piece.pixelPoints[k].x * scale, piece.pixelPoints[k].y * scale};
            const Point original = a;
            if (!clipSegment(a, b, box)) {
                flush();
                continue;
            }
            const IntPoint start = toGrid(a), end = toGrid(b);
            // A new part starts where clipping moved the segment's start, or where no open part
            // ends at that point. Otherwise the segment carries on the open part and its start is
            // not repeated.
            if (!(a == original) || part.empty() || part.back() != start) {
                flush();
                part.push_back(start);
            }
            // Short segments can round to the point already there; a step of no length is left
            // out.
            if (end != part.back()) part.push_back(end);
            if (!(b.x == piece.pixelPoints[k].x * scale && b.y == piece.pixelPoints[k].y * scale)) {
                flush();  // left the box: the next segment starts a new part
            }
        }
        flush();
        // Kept as a line of one unit, whose round caps draw the PNG's dot.
        if (line.empty() && collapsed) line.line({dot, IntPoint{dot.x + 1, dot.y}});
        // The line and the arrow are judged separately: a piece may give a feature to either
        // layer, to both or to neither.
        if (!line.empty()) {
            jams.tag("speed", whole(jam.speed));
            jams.tag("maxSpeed", whole(jam.maxSpeed));
            jams.tag("class", whole(grade));
            jams.tag("color", text(colorText(jam.color)));
            jams.tag("region", text(jam.region));
            jams.tag("from", text(jam.from));
            jams.tag("to", text(jam.to));
            jams.tag("id", number(jam.id));
            jams.addFeature(LineString, line);
        }

        if (!piece.pixelArrow.empty) {
            const GPixelArrow& arrow = piece.pixelArrow;
            // Clipped at full precision, before rounding. The ring is empty when the arrowhead
            // lies wholly outside the box.
            std::vector<Point> ring = clipPolygon(
                {Point{arrow.tip.x * scale, arrow.tip.y * scale},
                 Point{arrow.leftWing.x * scale, arrow.leftWing.y * scale},
                 Point{arrow.rightWing.x * scale, arrow.rightWing.y * scale}},
                box);
            std::vector<IntPoint> points;
            for (const Point& p : ring) {
                const IntPoint q = toGrid(p);
                if (points.empty() || q != points.back()) points.push_back(q);
            }
            while (points.size() > 1 && points.back() == points.front()) points.pop_back();
            // The exterior ring turns clockwise on screen: positive area with y down.
            long long area = 0;
            // Sums twice the signed area. For (0,0), (10,0), (0,10) the terms are 0, 100 and 0;
            // the positive sum means clockwise with y down.
            for (std::size_t k = 0; k < points.size(); ++k) {
                const IntPoint& p = points[k];
                const IntPoint& q = points[(k + 1) % points.size()];
                area += static_cast<long long>(p.x) * q.y - static_cast<long long>(q.x) * p.y;
            }
            // After rounding, a tiny arrowhead may have lost a corner or fallen onto one line; it
            // then gets no polygon.
            if (points.size() >= 3 && area != 0) {
                // Reversing all but the first point flips the direction and keeps the starting
                // point.
                if (area < 0) std::reverse(points.begin() + 1, points.end());
                Geometry polygon;
                polygon.ring(points);
                arrows.tag("id", number(jam.id));
                arrows.tag("class", whole(grade));
                arrows.addFeature(Polygon, polygon);
            }
        }
    }
    std::string bytes;
    if (jams.empty() && arrows.empty()) return bytes;
    protozero::pbf_writer out(bytes);
    if (!jams.empty()) jams.write(out);
    if (!arrows.empty()) arrows.write(out);
    return bytes;
}

// The field lists repeat by hand the tags that encodeTile sets on each layer, so a property added
// or renamed there has to be changed here too. Arrows start at the later of minZoom and the first
// zoom that has them.
std::string vectorLayersJson(int minZoom, int maxZoom) {
    const std::string zooms = "\"minzoom\": " + std::to_string(minZoom) +
                              ", \"maxzoom\": " + std::to_string(maxZoom);
    const std::string arrowZooms =
        "\"minzoom\": " + std::to_string(std::max(minZoom, JamGeometry::FirstArrowZoom)) +
        ", \"maxzoom\": " + std::to_string(maxZoom);
    return "[{\"id\": \"jams\", \"description\": \"Jam lines as drawn, offset to the "
           "right-hand side\", \"fields\": {\"speed\": \"Number\", \"maxSpeed\": \"Number\", "
           "\"class\": \"Number\", \"color\": \"String\", \"region\": \"String\", \"from\": "
           "\"String\", \"to\": \"String\", \"id\": \"Number\"}, " +
           zooms +
           "}, {\"id\": \"arrows\", \"description\": \"Arrowheads at the ends of the jams\", "
           "\"fields\": {\"id\": \"Number\", \"class\": \"Number\"}, " +
           arrowZooms + "}]";
}

}  // namespace GVectorTile
