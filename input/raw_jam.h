// A jam of a JSON input as its document gives it, before the jam rules: speeds already
// checked to be 0..255, names as UTF-8 views into the parsed document, vertices as
// longitude, latitude pairs in a list shared by all the jams of the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct GRawJam {
    static constexpr const char* fieldNames[3] = {"from", "to", "region"};

    std::uint8_t speed = 0;
    std::uint8_t maxSpeed = 0;  // 0: not given (255)
    std::string_view from;
    std::string_view to;
    std::string_view region;
    bool present[3] = {false, false, false};  // from, to, region given
    std::size_t firstVertex = 0;               // pairs into the shared list
    std::size_t vertices = 0;
    int feature = 0;  // the document's feature or jam number, for messages
    int part = -1;    // its part of a multi-part geometry, or -1
};

struct GRawJams {
    std::vector<GRawJam> jams;
    std::vector<double> coordinates;  // longitude, latitude of every vertex, in order
    const char* itemName = "feature";  // what the document's items are called in messages
};

// Where a message about raw points: "feature 12" or "feature 12, part 2".
std::string placeOf(const GRawJams& raws, const GRawJam& raw);
