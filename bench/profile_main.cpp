// The program's pipeline with a clock around each phase, for the benchmark harness:
//   jamtiles_profile ZOOMS SNAPSHOT.xml OUTPUT_DIR
// prints one JSON object with the seconds of each phase and the number of tiles.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "driver/zoom_range.h"
#include "input/jam_reader.h"
#include "input/xml_source.h"
#include "render/json_writer.h"
#include "render/renderer.h"
#include "zoom/arrow_zoom.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Phases {
    double read = 0, transform = 0, cut = 0, draw = 0, png = 0, json = 0;
    long tiles = 0;
};

template <int WithArrows>
struct ProfiledZoom : GArrowZoom::GArrowZoomT<WithArrows> {
    using Base = GArrowZoom::GArrowZoomT<WithArrows>;
    ProfiledZoom(GJamMap jams, int zoom, Phases& phases)
        : Base(std::move(jams), zoom, typename GArrowZoom::GZoom::Detached{}) {
        if constexpr (WithArrows == 1) {
            // JAMTILES_NEIGHBOUR_SCAN=1 measures the region scan the index replaces.
            const char* scan = std::getenv("JAMTILES_NEIGHBOUR_SCAN");
            this->useNeighbourIndex = !(scan != nullptr && std::string(scan) == "1");
        }
        GRenderer& renderer = *GRenderer::instance;
        renderer.beginZoom(zoom, this->lineWidth);
        auto start = Clock::now();
        this->transformJams();
        phases.transform += secondsSince(start);
        start = Clock::now();
        this->buildTileMap();
        phases.cut += secondsSince(start);
        for (const auto& entry : this->tiles) {
            const GTile& tile = entry.second;
            const std::string name =
                renderer.zoomDirectory + intToText(tile.x) + "_" + intToText(tile.y);
            start = Clock::now();
            renderer.draw.drawPieces(tile);
            phases.draw += secondsSince(start);
            start = Clock::now();
            static_cast<GCairo::Surface&>(renderer.draw).saveToPng(name + ".png");
            renderer.draw.clear();
            phases.png += secondsSince(start);
            start = Clock::now();
            {
                GJson::GJSObjectNotation json(name + ".js");
                for (const GTilePiece& piece : tile.pieces) json.addRecord(piece);
                json.finish();
            }
            phases.json += secondsSince(start);
            ++phases.tiles;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: jamtiles_profile ZOOMS SNAPSHOT.xml OUTPUT_DIR\n";
        return 1;
    }
    const std::string output = argv[3];
    try {
        Phases phases;
        int first = 0, last = 0;
        parseZoomRange(argv[1], first, last);
        auto start = Clock::now();
        GXmlSource source(argv[2]);
        source.evaluate("//jam");
        GJamMap jams;
        int speedSum = 0, speedCount = 0;
        {
            GLXAdaptor reader(jams, speedSum, speedCount);
            for (int i = 0; i < source.count(); ++i) reader(source.node(i));
        }
        phases.read = secondsSince(start);
        GRenderer::create(output);
        for (int zoom = first; zoom <= last; ++zoom) {
            if (zoom < 13) {
                ProfiledZoom<0> level(jams, zoom, phases);
            } else {
                ProfiledZoom<1> level(jams, zoom, phases);
            }
        }
        std::cout << "{\"jams\": " << jams.size() << ", \"tiles\": " << phases.tiles
                  << ", \"read\": " << phases.read << ", \"transform\": " << phases.transform
                  << ", \"cut\": " << phases.cut << ", \"draw\": " << phases.draw
                  << ", \"png\": " << phases.png << ", \"json\": " << phases.json << "}"
                  << std::endl;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
