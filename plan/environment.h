// Settings a run takes from its environment. Read by the plan alone (plan/plan.h), which
// hands the values down.
#pragma once

#include <cstddef>
#include <string>

// The number of tile workers: JAMTILES_THREADS when set, else the hardware's thread count.
// Throws std::invalid_argument when JAMTILES_THREADS is set but not a positive integer.
int tileWorkersFromEnvironment();

// The most tiles one zoom level may have: JAMTILES_MAX_TILES when set, else 4,000,000.
// Throws std::invalid_argument when JAMTILES_MAX_TILES is set but not a positive integer.
std::size_t maximumTilesFromEnvironment();

// JAMTILES_MAX_MEMORY_MB when set (a positive integer, else std::invalid_argument), else
// 1536 in the option modes and 0 (no bound) in the default mode.
std::size_t maximumMemoryFromEnvironment(bool optionsGiven);

// The memory bound as messages name it: "JAMTILES_MAX_MEMORY_MB=N" when that variable set
// it, else "--max-memory N MiB" (the option, or its default).
std::string memoryBoundText(std::size_t memoryMiB, bool fromOption);
