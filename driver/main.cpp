// Entry point of jamtiles: reads a jam snapshot and writes its map tiles for a range of
// zoom levels. Parses argv, runs the phases in order and maps failures to exit code 1.
#include <exception>
#include <iostream>
#include <string>

#include "driver/platform.h"
#include "driver/run_stats.h"
#include "driver/zoom_range.h"
#include "input/jam_reader.h"
#include "input/xml_source.h"
#include "render/renderer.h"
#include "zoom/arrow_zoom.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cout << "[Zoom range <9-17 or just 17>] [XML file] [dir to store files]" << std::endl;
        return 1;
    }
    const std::string zoomRangeText = argv[1];
    const std::string xmlPath = argv[2];
    const std::string outputDirectory = argv[3];

    try {
        // Declared in order of creation, so that a failure releases them in reverse and
        // the report is printed before the message.
        GRunStats stats;
        int firstZoom = 0;
        int lastZoom = 0;
        parseZoomRange(zoomRangeText, firstZoom, lastZoom);
        const int tileWorkers = tileWorkersFromEnvironment();
        GXmlSource source(xmlPath);
        source.evaluate("//jam");
        GJamMap jams;
        GLXAdaptor reader(jams, stats.speedSum, stats.speedCount);
        for (int i = 0; i < source.count(); ++i) reader(source.node(i));
        reader.closeConverter();
        stats.initTicks = platform::tickCount() - stats.startTicks;

        GRenderer::create(outputDirectory, tileWorkers);
        for (int zoom = firstZoom; zoom <= lastZoom; ++zoom) {
            std::cout << "Processing zoom " << zoom << std::endl;
            if (zoom < 13) {
                GArrowZoom::GArrowZoomT<0> level(jams, zoom);
            } else {
                GArrowZoom::GArrowZoomT<1> level(jams, zoom);
            }
        }
        jams.clear();
        source.release();
    } catch (const std::exception& failure) {
        printMessage(failure.what());
        return 1;
    }
    return 0;
}
