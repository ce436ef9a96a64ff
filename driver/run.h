// One run of the program on parsed options: the phases in order, the report, the files
// of the option modes, and the exit code. Called by the entry point.
#pragma once

#include <functional>

#include "plan/plan.h"
#include "storing/tile_names.h"
#include "storing/tile_store.h"

// A store the run's tiles go to instead of the output the options name: given the names
// the run's files would have, a store that outlives the run (an in-memory store for tests,
// a server's snapshot).
using GStoreOverride = std::function<GTileStore*(const GTileNaming&)>;

// Returns the exit code: 0 after a complete run, 1 after any failure (reported).
int runJamtiles(const GPlan& plan, const GStoreOverride& into = nullptr);
