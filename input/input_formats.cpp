#include "input/input_formats.h"

#include <stdexcept>

#include "input/xml/xml_format.h"

const std::vector<GInputFormat>& inputFormats() {
    static const std::vector<GInputFormat> formats{
        xmlInputFormat(),
    };
    return formats;
}

const GInputFormat& inputFormatOf(const std::string& name, const std::string& bytes) {
    const std::vector<GInputFormat>& formats = inputFormats();
    if (name == "auto") {
        for (const GInputFormat& format : formats) {
            if (format.recognises(bytes)) return format;
        }
        return formats.front();
    }
    for (const GInputFormat& format : formats) {
        if (name == format.name) return format;
    }
    throw std::invalid_argument("Unknown snapshot format " + name + ".");
}
