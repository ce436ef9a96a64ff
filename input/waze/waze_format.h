// The Waze jams feed (Waze Data Feed 3.0) as a snapshot format: its row of the format list.
// Each element of "jams" is a jam: "line" its vertices (x longitude, y latitude); its speed
// speedKMH (or speed in m/s) rounded, 0 at level 5 (blocked); its maximum the free-flow
// speed that length, speed and delay imply, else the level's (see maximumOfLevel); region
// city (else country), from street, to endNode. endTimeMillis is the snapshot's time;
// alerts and irregularities are read past and counted.
#pragma once

#include <cstdint>

#include "input/input_formats.h"
#include "input/json/json_document.h"
#include "input/json/json_fields.h"

GInputFormat wazeInputFormat();

struct GWazeFacts {
    std::int64_t endTimeMillis = -1;  // or -1: not given
    long alerts = 0;
    long irregularities = 0;
};

// The maximum speed of a jam of speed km/h at level (0..5, -1: none) when the feed implies
// no free-flow speed: speed over a share that falls in the middle of the level's colour
// grade, at most 255; 0 (read as 255) when blocked or without a level.
std::uint8_t maximumOfLevel(int level, int speed);

// The jams of document into raws; throws std::runtime_error naming the jam that cannot be
// a jam.
void readWazeFeed(const GJsonDocument& document, GRawJams& raws, GWazeFacts& facts);
