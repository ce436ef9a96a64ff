/*
 * Lists the snapshot formats once and picks one, either by its name or, for "auto", by asking each
 * sniffer in turn, so the list order settles which format wins if two would accept the same bytes.
 */
#include "input/input_formats.h"

#include <stdexcept>

#include "input/geojson/geojson_format.h"
#include "input/waze/waze_format.h"
#include "input/xml/xml_format.h"

const std::vector<GInputFormat>& inputFormats() {
    // Built on the first call and not changed afterwards, so the references that inputFormatOf
    // returns stay valid for the run.
    static const std::vector<GInputFormat> formats{
        xmlInputFormat(),
        geoJsonInputFormat(),
        wazeInputFormat(),
    };
    return formats;
}

std::vector<std::string> inputFormatNames() {
    std::vector<std::string> names;
    for (const GInputFormat& format : inputFormats()) names.emplace_back(format.name);
    return names;
}

const GInputFormat& inputFormatOf(const std::string& name, const std::string& bytes) {
    const std::vector<GInputFormat>& formats = inputFormats();
    if (name == "auto") {
        if (bytes.empty()) return formats.front();
        std::string kinds, names;
        for (std::size_t k = 0; k < formats.size(); ++k) {
            if (formats[k].recognises(bytes)) return formats[k];
            // The last joint is " or ", so three formats read "A, B or C".
            const char* joint = k + 1 == formats.size() ? " or " : ", ";
            kinds += (k == 0 ? "" : joint) + std::string(formats[k].description);
            names += (k == 0 ? "" : joint) + std::string(formats[k].name);
        }
        throw std::invalid_argument("The snapshot is not " + kinds + " (give --input " + names +
                                    " to say which it is).");
    }
    for (const GInputFormat& format : formats) {
        if (name == format.name) return format;
    }
    throw std::invalid_argument("Unknown snapshot format " + name + ".");
}
