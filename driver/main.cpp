// Entry point of jamtiles: reads a jam snapshot and writes its map tiles for a range of
// zoom levels. Parses argv, runs the phases in order and maps failures to exit code 1.
#include <cstddef>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/console.h"
#include "base/platform.h"
#include "driver/environment.h"
#include "driver/run_stats.h"
#include "driver/zoom_range.h"
#include "input/jam_reader.h"
#include "input/xml_source.h"
#include "render/output_file.h"
#include "render/renderer.h"
#include "zoom/arrow_zoom.h"
#include "zoom/mercator.h"

namespace {

// The console lines and the report are the run's record for the scripts that start it: a
// run that cannot write them must not look like a success.
constexpr const char* consoleFailure = "Failed to write to standard output.";

void requireConsole() {
    if (!std::cout.flush()) throw std::runtime_error(consoleFailure);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cout << "[Zoom range <9-17 or just 17>] [XML file] [dir to store files]" << std::endl;
        return 1;
    }
    removeTemporariesOnTermination();
    const std::string zoomRangeText = argv[1];
    const std::string xmlPath = argv[2];
    const std::string outputDirectory = argv[3];

    try {
        // Declared in order of creation, so that a failure releases them in reverse and
        // the report is printed before the message.
        GRunStats stats;
        requireConsole();
        // Joined to the level names, an empty path would write to the filesystem root.
        if (outputDirectory.empty()) throw std::invalid_argument("Output directory is empty.");
        int firstZoom = 0;
        int lastZoom = 0;
        parseZoomRange(zoomRangeText, firstZoom, lastZoom);
        const int tileWorkers = tileWorkersFromEnvironment();
        const std::size_t maximumTiles = maximumTilesFromEnvironment();
        GXmlSource source(xmlPath);
        source.evaluate("//jam");
        GJamMap jams;
        const GProjection projection{GMercator::GMCalculus::mercatorX,
                                     GMercator::GMCalculus::mercatorY};
        GLXAdaptor reader(jams, projection, stats.speedSum, stats.speedCount);
        for (int i = 0; i < source.count(); ++i) reader(source.node(i));
        reader.closeConverter();
        stats.initTicks = platform::tickCount() - stats.startTicks;

        GRenderer::create(outputDirectory, tileWorkers);
        GTileSink& renderer = *GRenderer::instance;
        for (int zoom = firstZoom; zoom <= lastZoom; ++zoom) {
            std::cout << "Processing zoom " << zoom << std::endl;
            requireConsole();
            if (zoom < 13) {
                GArrowZoom::GArrowZoomT<0> level(jams, zoom, renderer, maximumTiles);
            } else {
                GArrowZoom::GArrowZoomT<1> level(jams, zoom, renderer, maximumTiles);
            }
        }
        jams.clear();
        source.release();
    } catch (const std::exception& failure) {
        printMessage(failure.what());
        return 1;
    }
    // The report is printed as the run statistics end, after the last check above.
    if (!std::cout.flush()) {
        printMessage(consoleFailure);
        return 1;
    }
    return 0;
}
