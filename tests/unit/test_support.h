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

#include <cmath>
#include <random>
#include <sstream>

namespace testing_support {

// A seeded snapshot of chained jams along curving streets in both directions, with a few
// regions, repeated end points and jams of one and two points.
inline std::string generatedSnapshot(int jams, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::ostringstream xml;
    xml.precision(10);
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><jams>";
    int written = 0;
    while (written < jams) {
        const int region = static_cast<int>(random() % 3);
        double lat = 51.1 + unit(random) * 0.05, lon = 71.4 + unit(random) * 0.08;
        double heading = unit(random) * 6.283;
        std::vector<std::pair<double, double>> street;
        const int vertices = 3 + static_cast<int>(random() % 25);
        for (int k = 0; k < vertices; ++k) {
            street.emplace_back(lat, lon);
            const double step = 10 + unit(random) * 190;
            heading += (unit(random) - 0.5) * 0.6;
            lat += std::cos(heading) * step / 111000.0;
            lon += std::sin(heading) * step / 70000.0;
        }
        auto emit = [&](std::size_t from, std::size_t to, bool reverse) {
            xml << "<jam speed=\"" << random() % 90 << "\" maxSpeed=\"" << 20 + random() % 90
                << "\"><region>R" << region << "</region><geometry><polyline>";
            for (std::size_t k = from; k <= to; ++k) {
                const auto& p = street[reverse ? to - (k - from) : k];
                xml << "<p lat=\"" << p.first << "\" lon=\"" << p.second << "\"/>";
            }
            xml << "</polyline></geometry></jam>";
            ++written;
        };
        std::size_t at = 0;
        const bool both = random() % 2 == 0;
        while (at + 1 < street.size() && written < jams) {
            const std::size_t end = std::min(street.size() - 1, at + random() % 6);
            emit(at, end, false);
            if (both && written < jams) emit(at, end, true);
            at = end == at ? at + 1 : end;
        }
    }
    xml << "</jams>";
    return xml.str();
}

}  // namespace testing_support
