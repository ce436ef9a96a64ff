// Helpers shared by the unit tests: reading a snapshot given as text, and zoom processors
// that run their phases without the renderer.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "input/jam_reader.h"
#include "input/xml_source.h"
#include "zoom/arrow_zoom.h"

namespace testing_support {

struct ReadResult {
    GJamMap jams;
    int speedSum = 0;
    int speedCount = 0;
};

inline std::string writeTemporary(const std::string& text) {
    char name[] = "/tmp/jamtiles-test-XXXXXX";
    const int descriptor = mkstemp(name);
    if (descriptor >= 0) close(descriptor);
    std::ofstream(name, std::ios::binary) << text;
    return name;
}

// Reads every "//jam" of the document; exceptions propagate as they do in the driver.
inline ReadResult readJams(const std::string& xml) {
    const std::string path = writeTemporary(xml);
    ReadResult result;
    try {
        GXmlSource source(path);
        source.evaluate("//jam");
        GLXAdaptor reader(result.jams, result.speedSum, result.speedCount);
        for (int i = 0; i < source.count(); ++i) reader(source.node(i));
    } catch (...) {
        std::remove(path.c_str());
        throw;
    }
    std::remove(path.c_str());
    return result;
}

// A zoom processor of either form that transforms and cuts but renders nothing.
template <int WithArrows>
struct DetachedZoom : GArrowZoom::GArrowZoomT<WithArrows> {
    DetachedZoom(GJamMap jams, int zoom)
        : GArrowZoom::GArrowZoomT<WithArrows>(std::move(jams), zoom,
                                              typename GArrowZoom::GZoom::Detached{}) {}
};

inline GJam makeJam(int id, const std::string& region,
                    std::initializer_list<std::pair<double, double>> points) {
    GJam jam(id);
    jam.region = region;
    jam.region1251 = region;
    for (const auto& p : points) jam.polyline.emplace_back(p.first, p.second);
    return jam;
}

}  // namespace testing_support
