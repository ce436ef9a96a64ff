/*
 * Chooses a snapshot's format from the setting or its first bytes, then hands the read to the XML
 * or the JSON reader.
 */
#include "input/snapshot_reader.h"

GInputFormat inputFormatOf(const GInputSettings& input, const std::string& bytes,
                           const std::string& name) {
    if (input.format == "xml") return GInputFormat::xml;
    if (input.format == "geojson") return GInputFormat::geojson;
    if (input.format == "waze") return GInputFormat::waze;
    // Any other setting lets the bytes decide, which may give the undivided json or throw.
    return sniffFormat(bytes, name);
}

GBounds readSnapshotOfFormat(GInputFormat format, const GInputSettings& input,
                             const std::string& bytes, const std::string& name,
                             const std::function<std::unique_ptr<GXmlSource>()>& open,
                             const GProjection& projection, const GReaderSettings& settings,
                             int threads, GJamMap& jams, std::int64_t& speedSum, int& speedCount,
                             GFeedFacts& facts) {
    if (format == GInputFormat::xml) {
        return readSnapshotJams(bytes, open, projection, settings, threads, jams, speedSum,
                                speedCount);
    }
    // Only this branch receives facts; an XML read leaves them as they were. open, in turn, serves
    // XML alone.
    return readJsonSnapshot(format, bytes, name, input.properties, projection, settings,
                            threads, jams, speedSum, speedCount, facts);
}
