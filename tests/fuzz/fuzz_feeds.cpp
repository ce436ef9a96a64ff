// libFuzzer target: arbitrary bytes as a GeoJSON collection and as a Waze feed, through the
// format list's readers as the driver runs them. Every failure must be a std::exception
// with a message; anything else (a crash, a leak, a sanitizer report, a hang) is a bug.
// The jams read by one thread and by three must be the same, and so must their failures.
#include <cstdint>
#include <exception>
#include <string>

#include "base/console.h"
#include "input/input_formats.h"
#include "zoom/mercator.h"

namespace {

struct GOutcome {
    std::string failure;
    GJamMap jams;
    std::int64_t speedSum = 0;
    int speedCount = 0;
};

GOutcome readAs(const char* format, const std::string& bytes, int threads) {
    GOutcome outcome;
    const GSnapshotInput input{bytes, "fuzz.json", true, {"speed=v"}, nullptr};
    GReaderSettings settings;
    settings.positionInMessages = true;
    const GProjection projection{GMercator::GMCalculus::mercatorX,
                                 GMercator::GMCalculus::mercatorY};
    try {
        GHeldMessages quiet;
        inputFormatOf(format, bytes)
            .reader()
            .read(input, projection, settings, threads, outcome.jams, outcome.speedSum,
                  outcome.speedCount);
    } catch (const std::exception& failure) {
        if (failure.what() == nullptr || *failure.what() == '\0') __builtin_trap();
        outcome.failure = failure.what();
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const char* format : {"geojson", "waze"}) {
        const GOutcome one = readAs(format, bytes, 1);
        const GOutcome three = readAs(format, bytes, 3);
        if (one.failure != three.failure || one.jams.size() != three.jams.size() ||
            one.speedSum != three.speedSum || one.speedCount != three.speedCount) {
            __builtin_trap();
        }
        auto other = three.jams.begin();
        for (const auto& entry : one.jams) {
            const GJam& a = entry.second;
            const GJam& b = other->second;
            if (entry.first != other->first || a.id != b.id || a.from != b.from ||
                a.speed != b.speed || a.maxSpeed != b.maxSpeed ||
                a.polyline.size() != b.polyline.size()) {
                __builtin_trap();
            }
            ++other;
        }
    }
    return 0;
}
