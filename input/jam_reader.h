// The jam reader: turns each selected "jam" element into a GJam filed in the region
// multimap under its WINDOWS-1251 region name. Used by the driver; the map feeds every
// zoom level.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "input/jam.h"
#include "input/text_converter.h"

class GLXAdaptor {
  public:
    // Longer names are refused: one huge name would be copied into every record of every
    // tile of its jam.
    static constexpr std::size_t maximumNameBytes = 4096;

    // Vertices are projected with projection; the speed sum and count feed the report.
    GLXAdaptor(GJamMap& jams, const GProjection& projection, std::int64_t& speedSum,
               int& speedCount);
    GLXAdaptor(const GLXAdaptor&) = delete;
    GLXAdaptor& operator=(const GLXAdaptor&) = delete;

    // Reads one jam element and inserts it; throws std::logic_error on a malformed
    // structure and std::invalid_argument on a name that cannot be converted.
    void operator()(xmlNodePtr node);

    void closeConverter() { converter.close(); }

  private:
    void readSpeeds(GJam& jam);
    void readChildren(GJam& jam);
    void readText(xmlNodePtr element, const char* name, std::string& text, std::string& text1251);
    void readPolyline(xmlNodePtr geometry, GJam& jam);
    double unwrappedLongitude(GJam& jam);

    int index;
    xmlNodePtr jamNode;
    GJamMap& jams;
    GProjection projection;
    std::int64_t& speedSum;
    int& speedCount;
    GPalette palette;
    GIconv converter;
    double latitude;
    double longitude;
    double previousLongitude;  // as read, of the jam's previous vertex
    double longitudeShift;     // whole turns added since the jam crossed the antimeridian
};
