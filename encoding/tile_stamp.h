// What lets an update run leave an unchanged tile alone: a digest of everything that
// decides a tile's pixels (its draw list, the sizes, the drawing library), kept in a private
// ancillary PNG chunk ("jtSd") together with a digest of the file's other chunks, so that a
// file edited, truncated or replaced by hand never passes for current. Stamped and checked by
// the synced tree (--sync).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "zoom/tiles.h"

using GDigest = std::array<unsigned char, 32>;

// SHA-256 of data.
GDigest sha256(const void* data, std::size_t size);

// Sets the digest library up. OpenSSL does so on first use, partly in state of the thread
// that uses it first, which it does not free when that thread ends before the process: the
// main thread calls this before threads that end take digests.
void prepareDigests();

// The digest of what is drawn on a tile of tilePixels pixels with the given widths by the
// drawing library of the given version, with the run's drawing settings (a style's
// outline, as text; empty without one).
GDigest drawDigest(const GTile& tile, int tilePixels, double lineWidth, double arrowLineWidth,
                   int drawingVersion, const std::string& drawingSettings = std::string());

// png with the stamp chunk inserted before its first IDAT chunk.
std::string stampedPng(const std::string& png, const GDigest& draw);

// Whether bytes (a file's) are a PNG whose stamp says it was drawn from draw and whose other
// chunks are exactly those it was stamped with; any doubt answers false.
bool pngIsCurrent(const std::string& bytes, const GDigest& draw);
