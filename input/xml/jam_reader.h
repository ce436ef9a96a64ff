// The walk over one "jam" element of libxml2's tree: its speed attributes, its name
// elements and its polyline handed to the jam rules (input/jam_rules.h), which file the
// jam. Used by the XML reader (input/xml/xml_format.h), whole or in parts.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>

#include "input/jam.h"
#include "input/jam_rules.h"

class GLXAdaptor {
  public:
    static constexpr std::size_t maximumNameBytes = GJamRules::maximumNameBytes;

    // Vertices are projected with projection; the speed sum and count feed the report.
    GLXAdaptor(GJamMap& jams, const GProjection& projection, std::int64_t& speedSum,
               int& speedCount, const GReaderSettings& settings = GReaderSettings());
    GLXAdaptor(const GLXAdaptor&) = delete;
    GLXAdaptor& operator=(const GLXAdaptor&) = delete;

    // Reads one jam element and inserts it; throws std::logic_error on a malformed
    // structure and std::invalid_argument on a name that cannot be converted.
    void operator()(xmlNodePtr node);

    void closeConverter() { rules.closeConverter(); }
    // The next jam read is the document's jam number first (its id and its messages' count):
    // for a reader of part of a document.
    void startAt(int first) { rules.startAt(first); }
    const GBounds& bounds() const { return rules.bounds(); }

  private:
    void readSpeeds(GJam& jam);
    void readChildren(GJam& jam);
    void readText(GJam& jam, xmlNodePtr element, const char* label, GNameField field);
    void readPolyline(xmlNodePtr geometry, GJam& jam);

    xmlNodePtr jamNode;
    GJamRules rules;
};
