#include "encoding/json_records.h"

#include "base/text.h"

namespace GJson {

void appendEscaped(std::string& out, const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    appendEscaped(out, text);
    return out + "\"";
}

void appendRecord(std::string& body, const GTilePiece& piece) {
    const GJam& jam = *piece.jam;
    std::string record = "[[\"speed\",\"";
    record += intToText(jam.speed);
    record += "\",\"maxSpeed\",\"";
    record += intToText(jam.maxSpeed);
    record += "\",\"region\",\"";
    appendEscaped(record, jam.region);
    record += "\",\"from\",\"";
    appendEscaped(record, jam.from);
    record += "\",\"to\",\"";
    appendEscaped(record, jam.to);
    record += "\",\"ogc_fid\",\"";
    record += intToText(jam.id);
    // A piece that only carries an arrowhead has no points; a comma before the empty list
    // would make the whole file invalid JSON.
    record += piece.centiPixelPoints.empty() ? "\"]\r\n" : "\"],\r\n";
    bool firstPoint = true;
    for (const auto& point : piece.centiPixelPoints) {
        if (!firstPoint) record += ',';
        firstPoint = false;
        record += intToText(point.x);
        record += ',';
        record += intToText(point.y);
    }
    record += "],\r\n";
    body += record;
}

std::string fileTextOf(const std::string& body) {
    std::string text = "[\r\n";
    if (!body.empty()) {
        // Drop the "," CR LF that follows the last record.
        text.append(body.data(), body.size() - 3);
        text += "\r\n]\r\n";
    }
    return text;
}

std::string tileJsonText(const GTile& tile) {
    std::string body;
    for (const GTilePiece& piece : tile.pieces) appendRecord(body, piece);
    return fileTextOf(body);
}

}  // namespace GJson
