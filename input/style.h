// A map style (--style FILE): the classes of speed a jam is coloured by, a class of its own
// for closed roads (speed 0), whether free flow is drawn, an outline under the lines, and
// the line widths per zoom level. The reader gives each jam its class and colour from it;
// the drawing takes the outline, the zoom levels the widths. Without --style the reader's
// built-in colour rule applies (jamColor), which styles/default.json reproduces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input/jam.h"

struct GStyleClass {
    std::string label;
    // Relative classes: the largest delay, maxSpeed - speed <= bound * maxSpeed. Absolute
    // classes: the lowest speed in km/h, speed >= bound. The last class has none and takes
    // every speed left.
    bool bounded = false;
    double bound = 0;
    GColor color;
};

struct GStyle {
    std::string name;
    bool absolute = false;  // classes by speed in km/h, not relative to the maximum speed
    std::vector<GStyleClass> classes;
    bool hasClosed = false;  // jams of speed 0 get the class after the last of classes
    GStyleClass closed;
    bool hideFreeFlow = false;  // jams of class 0 are neither drawn nor listed
    double outlineWidth = 0;    // pixels each side of a line at scale 1; 0: no outline
    GColor outline;
    // Line widths in pixels at scale 1 for zoom 9..17, 0 where the grid's own width holds.
    double lineWidths[18] = {};

    // The class of a jam of these speeds (maxSpeed 1..255): 0..classes.size() - 1, or
    // classes.size() for a closed road.
    int classOf(std::uint8_t speed, std::uint8_t maxSpeed) const;
    const GStyleClass& styleClass(int index) const {
        return index == static_cast<int>(classes.size()) ? closed : classes[index];
    }
};

// Reads and checks a style file; throws std::invalid_argument with a message that names
// the file and the field (for a JSON syntax error, the line and column).
GStyle readStyleFile(const std::string& path);

// The style's legend as the TileJSON documents carry it ("jamtiles:style"): name, classes
// with label and colour, free flow shown or hidden.
std::string styleLegendJson(const GStyle& style);

// "#rrggbb", or "#rrggbbaa" when not opaque: the colour's channels rounded to bytes.
std::string colourText(const GColor& color);
