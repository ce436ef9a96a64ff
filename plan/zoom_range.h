// The zoom range argument of the command line ("9-17" or "17") and its grammar.
// Used by the plan (plan/plan.h).
#pragma once

#include <string>

constexpr int MinimumZoom = 9;
constexpr int MaximumZoom = 17;

// Reads the leading and the trailing run of digits of text as the first and the last
// zoom level. Throws std::invalid_argument when either lies outside 9..17.
void parseZoomRange(const std::string& text, int& first, int& last);
