#include "input/xml/xml_format.h"

#include <memory>

#include "input/xml/jam_reader.h"
#include "input/xml/parallel_read.h"
#include "input/xml/xml_source.h"

namespace {

// A document that starts (after a byte order mark and blanks) with a tag, a declaration
// or a comment.
bool recognisesXml(const std::string& bytes) {
    std::size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < bytes.size() &&
           (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n')) {
        ++at;
    }
    return at < bytes.size() && bytes[at] == '<';
}

class GXmlReader : public GSnapshotReader {
  public:
    // Read in parts from the bytes when that can be done, else by the walk over the tree of
    // the whole document (parsed from the file, or from bytes in memory), which gives every
    // message and failure of the format.
    GBounds read(const GSnapshotInput& input, const GProjection& projection,
                 const GReaderSettings& settings, int threads, GJamMap& jams,
                 std::int64_t& speedSum, int& speedCount) const override {
        GBounds bounds;
        if (!input.bytes.empty() && readJamsInParallel(input.bytes, projection, settings, threads,
                                                       jams, bounds, speedSum, speedCount)) {
            return bounds;
        }
        // The option modes (whose messages name a jam's position) take libxml2's complaints
        // one line each; the default mode prints them as libxml2 does.
        const GXmlComplaints complaints = settings.positionInMessages
                                              ? GXmlComplaints::oneLineEach
                                              : GXmlComplaints::asLibxml2Prints;
        const std::unique_ptr<GXmlSource> source =
            input.inMemory ? std::make_unique<GXmlSource>(input.bytes, input.path)
                           : std::make_unique<GXmlSource>(input.path, complaints);
        source->evaluate("//jam");
        GLXAdaptor reader(jams, projection, speedSum, speedCount, settings);
        for (int i = 0; i < source->count(); ++i) reader(source->node(i));
        reader.closeConverter();
        // Nothing reads the document after the jams: its tree is often the largest thing in
        // memory (a third of the peak on a country-sized snapshot).
        source->release();
        return reader.bounds();
    }
};

const GSnapshotReader& xmlReader() {
    static const GXmlReader reader;
    return reader;
}

}  // namespace

GInputFormat xmlInputFormat() { return GInputFormat{"xml", "XML", &recognisesXml, &xmlReader}; }
