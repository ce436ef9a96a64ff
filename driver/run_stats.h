// The run statistics: the start line when created, the six-line summary report when
// destroyed. Owned by the driver for the whole run.
#pragma once

#include <cstdint>

struct GRunStats {
    int startTicks;
    int initTicks;
    std::int64_t speedSum;  // 64 bits: millions of jams at 255 km/h overflow an int
    int speedCount;

    GRunStats();
    ~GRunStats();
    GRunStats(const GRunStats&) = delete;
    GRunStats& operator=(const GRunStats&) = delete;
};
