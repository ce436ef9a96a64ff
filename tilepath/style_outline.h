// A style's outline as the tile path draws it (drawing/surface.h) and as the PNG digest
// names it. Used by the batch and the server, so that both draw and name the same tiles.
#pragma once

#include <string>

#include "drawing/surface.h"
#include "input/style.h"

// The outline of style (none without one) in pixels of scale.
GCairo::GOutline outlineOf(const GStyle* style, int scale);

// The outline as text for the tiles' digests; empty without an outline.
std::string outlineText(const GCairo::GOutline& outline);
