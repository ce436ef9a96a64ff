// The run statistics: the start line when created, the six-line summary report when
// destroyed. Owned by the driver for the whole run.
#pragma once

struct GRunStats {
    int startTicks;
    int initTicks;
    int speedSum;
    int speedCount;

    GRunStats();
    ~GRunStats();
    GRunStats(const GRunStats&) = delete;
    GRunStats& operator=(const GRunStats&) = delete;
};
