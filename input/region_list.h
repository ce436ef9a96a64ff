// The regions whose traffic keeps left (--left-hand-regions FILE): read once by the driver
// before anything is written; the reader marks the jams of these regions left-hand.
#pragma once

#include <set>
#include <string>

// The region names of a --left-hand-regions file: one a line, UTF-8; blank lines and
// a line's trailing carriage return do not count.
std::set<std::string> readRegionList(const std::string& path);
