// The regions whose traffic keeps left (--left-hand-regions FILE): read once by the driver
// before anything is written; the reader marks the jams of these regions left-hand.
#pragma once

#include <cstddef>
#include <set>
#include <string>

// The largest region list taken: its names are copied into tiles.json and looked up for
// every jam, and real lists are a few hundred bytes.
constexpr std::size_t maximumRegionListBytes = std::size_t(1) << 20;

// The region names of a --left-hand-regions file: one a line, UTF-8; blank lines, a line's
// trailing carriage return and a byte-order mark at the file's start do not count. Throws
// std::invalid_argument when the path is not a regular file that can be read, is larger
// than maximumRegionListBytes, or a line is not UTF-8 or longer than the reader's longest
// name (GJamRules::maximumNameBytes: no region of a snapshot could match it).
std::set<std::string> readRegionList(const std::string& path);
