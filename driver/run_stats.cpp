/*
 * Prints the local time and notes the tick count at construction, then at destruction turns the
 * fields and the global file generation counters into a report of average speed, times and shares.
 */
#include "driver/run_stats.h"

#include <iostream>

#include "base/console.h"
#include "base/platform.h"

GRunStats::GRunStats() : startTicks(0), initTicks(0), speedSum(0), speedCount(0) {
    std::cout << platform::localTimeText();
    startTicks = platform::tickCount();
}

GRunStats::~GRunStats() {
    const int now = platform::tickCount();
    const double total = (now - startTicks) / 1000.0;
    double fileGeneration = FileGenerationTicks.load() / 1000.0;
    const int writers = FileGenerationWriters.load();
    // FileGenerationTicks is divided by the number of writers to give a time per writer: 8000
    // ticks from 4 writers are reported as 2 sec.
    if (writers > 1) fileGeneration /= writers;
    const double initialisation = initTicks / 1000.0;
    // A run shorter than one millisecond has no meaningful share; show 0 rather than nan.
    const double fileShare = total != 0.0 ? fileGeneration * 100 / total : 0.0;
    const double initShare = total != 0.0 ? initialisation * 100 / total : 0.0;
    // The division is done in 64 bits and drops the fraction; a run that counted no speeds reports
    // 0.
    const int average = speedCount > 0 ? static_cast<int>(speedSum / speedCount) : 0;

    std::cout << "Average speed: " << average << " kmph" << '\n'
              << "Total execution    " << total << " sec." << '\n'
              << "Initialization     " << initialisation << " sec." << '\n'
              << "File generation    " << fileGeneration << " sec." << '\n'
              << "Initialization makes  " << initShare << "% of total exec time. " << '\n'
              << "File generation makes " << fileShare << "% of total exec time. " << std::endl;
}
