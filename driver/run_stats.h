// Console side of a run: the message printer, the file-generation tick counter and the run
// statistics whose destruction prints the six-line summary report. Used by the driver,
// the jam reader, the arrow geometry and the tile writers.
#pragma once

#include <atomic>
#include <string>

// Milliseconds spent writing tile files (PNG and JSON), summed over the whole process.
// Atomic so that tile writers on several threads can add to it without a race.
extern std::atomic<int> FileGenerationTicks;

// Divisor applied to FileGenerationTicks in the report: the number of tile writers that ran
// side by side, so that the figure stays the elapsed time spent writing.
extern std::atomic<int> FileGenerationWriters;

// Writes the local time line and then the text as a second line to standard error.
void printMessage(const std::string& text);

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
