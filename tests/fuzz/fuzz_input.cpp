// libFuzzer target: arbitrary bytes as the snapshot file, through the XML source and the jam
// reader, as the driver runs them. Every failure must be a std::exception with a message;
// anything else (a crash, a leak, a sanitizer report, a hang) is a bug. The same bytes read
// in parts by several threads must give the classic read's jams, or decline; they must
// decline whenever the classic read fails.
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "input/xml/jam_reader.h"
#include "input/xml/parallel_read.h"
#include "input/xml/xml_source.h"
#include "zoom/mercator.h"

namespace {

void quiet(void*, const char*, ...) {}

std::string temporaryFile() {
    static const std::string path = "/tmp/jamtiles-fuzz-input-" + std::to_string(getpid()) + ".xml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    xmlSetGenericErrorFunc(nullptr, quiet);
    const std::string path = temporaryFile();
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    GJamMap jams;
    std::int64_t speedSum = 0;
    int speedCount = 0;
    const GProjection projection{GMercator::GMCalculus::mercatorX,
                                 GMercator::GMCalculus::mercatorY};
    bool classicRead = false;
    try {
        GXmlSource source(path);
        source.evaluate("//jam");
        GLXAdaptor reader(jams, projection, speedSum, speedCount);
        for (int i = 0; i < source.count(); ++i) reader(source.node(i));
        reader.closeConverter();
        classicRead = true;
    } catch (const std::exception& failure) {
        if (failure.what() == nullptr) __builtin_trap();
    }
    std::remove(path.c_str());

    GJamMap parts;
    GBounds bounds;
    std::int64_t partsSpeedSum = 0;
    int partsSpeedCount = 0;
    const bool readInParts =
        readJamsInParallel(std::string(reinterpret_cast<const char*>(data), size), projection,
                           GReaderSettings(), 3, parts, bounds, partsSpeedSum, partsSpeedCount);
    xmlSetGenericErrorFunc(nullptr, quiet);
    if (readInParts) {
        if (!classicRead || parts.size() != jams.size() || partsSpeedSum != speedSum ||
            partsSpeedCount != speedCount) {
            __builtin_trap();
        }
        auto other = parts.begin();
        for (const auto& entry : jams) {
            const GJam& a = entry.second;
            const GJam& b = other->second;
            if (entry.first != other->first || a.id != b.id || a.from != b.from || a.to != b.to ||
                a.speed != b.speed || a.maxSpeed != b.maxSpeed || a.polyline.size() != b.polyline.size()) {
                __builtin_trap();
            }
            for (std::size_t k = 0; k < a.polyline.size(); ++k) {
                const bool same = (a.polyline[k].x == b.polyline[k].x ||
                                   (a.polyline[k].x != a.polyline[k].x && b.polyline[k].x != b.polyline[k].x)) &&
                                  (a.polyline[k].y == b.polyline[k].y ||
                                   (a.polyline[k].y != a.polyline[k].y && b.polyline[k].y != b.polyline[k].y));
                if (!same) __builtin_trap();
            }
            ++other;
        }
    }
    return 0;
}
