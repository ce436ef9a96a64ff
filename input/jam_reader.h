// The jam reader: turns each selected "jam" element into a GJam filed in the region
// multimap under its WINDOWS-1251 region name. Used by the driver; the map feeds every
// zoom level.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <set>

#include "input/jam.h"
#include "input/raw_jam.h"
#include "input/style.h"
#include "input/text_converter.h"

// How names are read. The defaults are the reader's original rules.
struct GReaderSettings {
    // Every valid UTF-8 name is taken; the WINDOWS-1251 fields then hold the UTF-8 bytes.
    bool utf8Names = false;
    // A refused name's message says which jam (its position in the file) and line.
    bool positionInMessages = false;
    // The style that colours the jams (and may hide free flow) instead of the built-in rule.
    const GStyle* style = nullptr;
    // Traffic keeps left everywhere, or in the regions named (UTF-8, as the snapshot spells
    // them).
    bool leftHandTraffic = false;
    const std::set<std::string>* leftHandRegions = nullptr;
};

// The extent of the vertices read, in degrees as read (finite values only).
struct GBounds {
    bool empty = true;
    double west = 0, south = 0, east = 0, north = 0;
};

class GLXAdaptor {
  public:
    // Longer names are refused: one huge name would be copied into every record of every
    // tile of its jam.
    static constexpr std::size_t maximumNameBytes = 4096;

    // Vertices are projected with projection; the speed sum and count feed the report.
    GLXAdaptor(GJamMap& jams, const GProjection& projection, std::int64_t& speedSum,
               int& speedCount, const GReaderSettings& settings = GReaderSettings());
    GLXAdaptor(const GLXAdaptor&) = delete;
    GLXAdaptor& operator=(const GLXAdaptor&) = delete;

    // Reads one jam element and inserts it; throws std::logic_error on a malformed
    // structure and std::invalid_argument on a name that cannot be converted.
    void operator()(xmlNodePtr node);

    // Reads one jam of another format, its fields already taken from the document, by the
    // same rules; throws std::logic_error on a name that is too long and
    // std::invalid_argument("Conversion exception") on one that cannot be converted (the
    // caller says where).
    void add(const GRawJam& raw, const double* coordinates);

    void closeConverter() { converter.close(); }
    // The next jam read is the document's jam number first (its id and its messages' count):
    // for a reader of part of a document.
    void startAt(int first) { index = first; }
    const GBounds& bounds() const { return extent; }

  private:
    void readSpeeds(GJam& jam);
    void readChildren(GJam& jam);
    void readText(xmlNodePtr element, const char* name, std::string& text, std::string& text1251);
    void convertName(const std::string& text, std::string& text1251);
    void file(GJam& jam);
    void readPolyline(xmlNodePtr geometry, GJam& jam);
    double unwrappedLongitude(GJam& jam);
    void extend(double latitude, double longitude);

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
    GReaderSettings settings;
    GBounds extent;
};
