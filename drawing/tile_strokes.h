// A tile's strokes (colours, pixel points, arrowheads) as flat 8-byte words, the form in
// which tiles reach the helper processes that draw them through shared memory.
#pragma once

#include <cstddef>

#include "zoom/tiles.h"

// The words writeStrokes writes for tile.
std::size_t strokeWords(const GTile& tile);
// Writes tile's strokes at out (strokeWords(tile) words).
void writeStrokes(const GTile& tile, double* out);
// A tile that draws as the one written at in: its pieces with their points and arrowheads,
// each with a jam of its colour (one jam a colour), and nothing else.
GTile readStrokes(const double* in);
