// Helpers shared by the unit tests: reading a snapshot given as text or generated, and the
// passes of one zoom level driven through the product's own pieces.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "input/xml/jam_reader.h"
#include "input/xml/xml_source.h"
#include "jamgeometry/arrows.h"
#include "jamgeometry/offset.h"
#include "jamgeometry/zoom_scales.h"
#include "zoom/mercator.h"
#include "zoom/tile_cutter.h"
#include "zoom/tile_sink.h"

namespace testing_support {

using JamGeometry::GZoomScales;
using Cutter = GGeographicZoom::GTileCutter<GMercator::GMCalculus>;

struct ReadResult {
    GJamMap jams;
    std::int64_t speedSum = 0;
    int speedCount = 0;
};

inline std::string writeTemporary(const std::string& text) {
    char name[] = "/tmp/jamtiles-test-XXXXXX";
    const int descriptor = mkstemp(name);
    if (descriptor >= 0) close(descriptor);
    std::ofstream(name, std::ios::binary) << text;
    return name;
}

inline GProjection mercator() {
    return GProjection{GMercator::GMCalculus::mercatorX, GMercator::GMCalculus::mercatorY};
}

// Reads every "//jam" of the document; exceptions propagate as they do in the driver.
inline ReadResult readJams(const std::string& xml) {
    const std::string path = writeTemporary(xml);
    ReadResult result;
    try {
        GXmlSource source(path);
        source.evaluate("//jam");
        GLXAdaptor reader(result.jams, mercator(), result.speedSum, result.speedCount);
        for (int i = 0; i < source.count(); ++i) reader(source.node(i));
    } catch (...) {
        std::remove(path.c_str());
        throw;
    }
    std::remove(path.c_str());
    return result;
}

// A snapshot of the project's generator, made by the build (see tests/CMakeLists.txt).
inline std::string generatedSnapshot(const std::string& name) {
    std::ifstream file(std::string(JAMTILES_TEST_SNAPSHOTS) + "/" + name + ".xml",
                       std::ios::binary);
    if (!file) throw std::runtime_error("missing generated snapshot " + name);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline GZoomScales scalesAt(int zoom) { return GZoomScales::of<GMercator::GMCalculus>(zoom); }

// The jams of a level after its transform, as the zoom processor of that level does it.
inline GJamMap transformedLevel(GJamMap jams, int zoom) {
    JamGeometry::transformLevel(jams, scalesAt(zoom));
    return jams;
}

// The tile map of the jams as they stand, cut at zoom.
inline GTileMap cutLevel(const GJamMap& jams, int zoom) {
    return Cutter(scalesAt(zoom)).cutAll(jams);
}

// A tile sink that keeps what a zoom processor hands it.
struct RecordingSink : GTileSink {
    void beginZoom(int zoom_, double lineWidth_) override {
        zoom = zoom_;
        lineWidth = lineWidth_;
    }
    void renderTiles(const GTileMap& tiles_) override { tiles = tiles_; }

    int zoom = 0;
    double lineWidth = 0;
    GTileMap tiles;
};

inline GJam makeJam(int id, const std::string& region,
                    std::initializer_list<std::pair<double, double>> points) {
    GJam jam(id);
    jam.region = region;
    jam.region1251 = region;
    for (const auto& p : points) jam.polyline.emplace_back(p.first, p.second);
    return jam;
}

inline GJamMap mapOf(std::vector<GJam> jams) {
    GJamMap map;
    for (auto& jam : jams) map.emplace(jam.region1251, std::move(jam));
    return map;
}

}  // namespace testing_support
