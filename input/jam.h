// The in-memory jam record and its small value types: colour, vertex and arrowhead, and the
// jam multimap. Filled by the jam reader, transformed per zoom level, carried by tile pieces.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct GColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;  // below 1 only from a style (--style)
};

struct GJamPoint {
    double x = 0;
    double y = 0;
    bool empty = true;  // true only on a default-constructed point

    GJamPoint() = default;
    GJamPoint(double x_, double y_) : x(x_), y(y_), empty(false) {}
};

struct GJamArrow {
    bool empty = true;
    GJamPoint leftWing;
    GJamPoint rightWing;
    GJamPoint tip;
    GJamPoint lineEnd;  // bit for bit the last point of the shortened line
};

struct GJam {
    std::string from;
    std::string to;
    std::string region;
    std::string from1251;
    std::string to1251;
    std::string region1251;
    std::int32_t id;
    GColor color;
    std::uint8_t speed = 0;
    std::uint8_t maxSpeed = 0;
    std::vector<GJamPoint> polyline;
    GJamArrow arrow;
    // The polyline goes on across the antimeridian, beyond +-180 degrees: its tiles are
    // named round the world.
    bool crossesAntimeridian = false;
    // Traffic keeps left here: the line is offset to the left of its direction of travel.
    bool leftHand = false;
    // The jam's class in the run's style (--style), or -1 without one.
    std::int8_t styleClass = -1;

    GJam() : id(-1) {}
    explicit GJam(std::int32_t id_) : id(id_) {}
};

// The jams of a run by WINDOWS-1251 region name, ordered by the bytes of the key as unsigned
// values; equal keys keep insertion order, so the jams of one region stay in file order.
using GJamMap = std::multimap<std::string, GJam>;

// Degrees to projected metres, as the run's grid defines them; given to the reader.
struct GProjection {
    double (*x)(double longitude);
    double (*y)(double latitude);
};

// The reader's palette, in its fixed order.
struct GPalette {
    GColor red{1, 0, 0};
    GColor green{0, 1, 0};
    GColor blue{0, 0, 1};
    GColor darkRed{0.5, 0, 0};
};

// Drawing colour of a jam from its speed (0..255) and maximum speed (1..255): the further
// traffic falls below the limit, the redder the line; standing traffic is dark red.
GColor jamColor(std::uint8_t speed, std::uint8_t maxSpeed, const GPalette& palette);
