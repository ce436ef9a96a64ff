// One run of the program on parsed options: the phases in order, the report, the files
// of the option modes, and the exit code. Called by the entry point.
#pragma once

#include "driver/options.h"

// Returns the exit code: 0 after a complete run, 1 after any failure (reported).
int runJamtiles(const GRunOptions& options);
