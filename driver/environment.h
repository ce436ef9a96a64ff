// Settings the run takes from its environment. Read by the driver alone, which hands the
// values down.
#pragma once

// The number of tile workers: JAMTILES_THREADS when set, else the hardware's thread count.
// Throws std::invalid_argument when JAMTILES_THREADS is set but not a positive integer.
int tileWorkersFromEnvironment();
