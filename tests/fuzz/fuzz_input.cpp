// libFuzzer target: arbitrary bytes as the snapshot file, through the XML source and the jam
// reader, as the driver runs them. Every failure must be a std::exception with a message;
// anything else (a crash, a leak, a sanitizer report, a hang) is a bug.
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "input/jam_reader.h"
#include "input/xml_source.h"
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
    try {
        GXmlSource source(path);
        source.evaluate("//jam");
        GLXAdaptor reader(jams, projection, speedSum, speedCount);
        for (int i = 0; i < source.count(); ++i) reader(source.node(i));
        reader.closeConverter();
    } catch (const std::exception& failure) {
        if (failure.what() == nullptr) __builtin_trap();
    }
    std::remove(path.c_str());
    return 0;
}
