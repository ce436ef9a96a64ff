// Encoding of the renderer's 256x256 ARGB surface into PNG bytes in memory.
// Used by the drawing surface before the file is written.
#pragma once

#include <cairo.h>

#include <string>

// The PNG form of the surface as cairo's own writer produces it; false on an encoder error.
bool encodePngWithCairo(cairo_surface_t* surface, std::string& png);

// The same image encoded directly with libpng, tuned for sparse transparent tiles:
// decoded pixels identical to cairo's writer, several times faster.
bool encodePng(cairo_surface_t* surface, std::string& png);
