// The jam reader: turns each selected "jam" element into a GJam filed in the region
// multimap under its WINDOWS-1251 region name. Used by the driver; the map feeds every
// zoom level.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "input/jam.h"
#include "input/text_converter.h"

class GLXAdaptor {
  public:
    // Vertices are projected with projection; the speed sum and count feed the report.
    GLXAdaptor(GJamMap& jams, const GProjection& projection, int& speedSum, int& speedCount);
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

    int index;
    xmlNodePtr jamNode;
    GJamMap& jams;
    GProjection projection;
    int& speedSum;
    int& speedCount;
    GPalette palette;
    GIconv converter;
    double latitude;
    double longitude;
};
