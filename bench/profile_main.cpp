// The program's pipeline with a clock around each step, for the benchmark harness:
//   jamtiles_profile ZOOMS SNAPSHOT.xml OUTPUT_DIR
// prints one JSON object with the seconds of each step and the number of tiles. The steps
// are the product's own pieces, run in the driver's order with one worker; drawing is
// timed once more on a spare surface, since the renderer draws and writes in one call.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "plan/zoom_range.h"
#include "input/xml/jam_reader.h"
#include "input/xml/xml_source.h"
#include "jamgeometry/arrows.h"
#include "encoding/png_tiles.h"
#include "storing/tree_store.h"
#include "tilepath/renderer.h"
#include "zoom/mercator.h"
#include "zoom/tile_cutter.h"

namespace {

using Clock = std::chrono::steady_clock;
using Calculus = GMercator::GMCalculus;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Steps {
    double read = 0, transform = 0, cut = 0, draw = 0, output = 0;
    long tiles = 0;
};

void profileLevel(GJamMap jams, int zoom, GRenderer& renderer, GCairo::GDraw& spare, Steps& steps) {
    const auto scales = JamGeometry::GZoomScales::of<Calculus>(zoom);
    renderer.beginZoom(zoom, scales.lineWidth);
    spare.setLineWidth(scales.lineWidth);
    auto start = Clock::now();
    JamGeometry::transformLevel(jams, scales);
    steps.transform += secondsSince(start);
    start = Clock::now();
    const GTileMap tiles = GGeographicZoom::GTileCutter<Calculus>(scales).cutAll(jams);
    steps.cut += secondsSince(start);
    for (const auto& entry : tiles) {
        start = Clock::now();
        spare.drawPieces(entry.second);
        steps.draw += secondsSince(start);
        spare.clear();
    }
    start = Clock::now();
    renderer.renderTiles(tiles);
    steps.output += secondsSince(start);
    steps.tiles += static_cast<long>(tiles.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: jamtiles_profile ZOOMS SNAPSHOT.xml OUTPUT_DIR\n";
        return 1;
    }
    const std::string output = argv[3];
    try {
        Steps steps;
        int first = 0, last = 0;
        parseZoomRange(argv[1], first, last);
        auto start = Clock::now();
        GXmlSource source(argv[2]);
        source.evaluate("//jam");
        GJamMap jams;
        std::int64_t speedSum = 0;
        int speedCount = 0;
        {
            GLXAdaptor reader(jams, GProjection{Calculus::mercatorX, Calculus::mercatorY}, speedSum,
                              speedCount);
            for (int i = 0; i < source.count(); ++i) reader(source.node(i));
        }
        steps.read = secondsSince(start);
        GTreeStore store(output, GTileNaming(), false);
        const GPngTiles encoding(false, 256, 1, GCairo::drawingLibraryVersion());
        GRenderer renderer(output, store, encoding, 1);
        GCairo::GDraw spare;
        for (int zoom = first; zoom <= last; ++zoom)
            profileLevel(jams, zoom, renderer, spare, steps);
        std::cout << "{\"jams\": " << jams.size() << ", \"tiles\": " << steps.tiles
                  << ", \"read\": " << steps.read << ", \"transform\": " << steps.transform
                  << ", \"cut\": " << steps.cut << ", \"draw\": " << steps.draw
                  << ", \"output\": " << steps.output << "}" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
