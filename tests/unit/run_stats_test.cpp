/*
 * Checks the average speed line that GRunStats prints on destruction, by capturing standard output
 * around the object's lifetime.
 */
#include "driver/run_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string reportOf(std::int64_t speedSum, int speedCount) {
    testing::internal::CaptureStdout();
    {
        // The inner scope destroys the object before the captured text is fetched; otherwise the
        // report would be missing from it.
        GRunStats stats;
        stats.speedSum = speedSum;
        stats.speedCount = speedCount;
    }
    return testing::internal::GetCapturedStdout();
}

TEST(RunStats, AverageSpeedOfTheReport) {
    struct Case {
        std::int64_t speedSum;
        int speedCount;
        const char* line;
    };
    // No speeds must give 0 rather than a division by zero, and 85 / 2 = 42.5 is cut to 42.
    const Case cases[] = {
        {0, 0, "Average speed: 0 kmph\n"},
        {85, 2, "Average speed: 42 kmph\n"},
        // 8.5 million jams at 255 km/h: beyond an int, which printed -250.
        {255LL * 8500000, 8500000, "Average speed: 255 kmph\n"},
    };
    for (const Case& c : cases) {
        const std::string report = reportOf(c.speedSum, c.speedCount);
        EXPECT_NE(report.find(c.line), std::string::npos) << report;
    }
}

}  // namespace
