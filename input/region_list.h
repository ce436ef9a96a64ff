// The --left-hand-regions file: the region names whose traffic keeps left. Read before a
// run or a server starts.
#pragma once

#include <set>
#include <string>

// The region names of a --left-hand-regions file: one a line, UTF-8; blank lines and
// a line's trailing carriage return do not count.
std::set<std::string> readRegionList(const std::string& path);
