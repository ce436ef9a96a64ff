// The jam reader: turns each selected "jam" element into a GJam filed in the region
// multimap under its WINDOWS-1251 region name. Used by the driver; the map feeds every
// zoom level.
#pragma once

#include <libxml/tree.h>

#include <map>
#include <string>

#include "input/jam.h"
#include "input/text_converter.h"

// Ordered by the bytes of the key as unsigned values; equal keys keep insertion order.
using GJamMap = std::multimap<std::string, GJam>;

class GLXAdaptor {
  public:
    GLXAdaptor(GJamMap& jams, int& speedSum, int& speedCount);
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
    int& speedSum;
    int& speedCount;
    GPalette palette;
    GIconv converter;
    double latitude;
    double longitude;
};
