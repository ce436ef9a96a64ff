#include "encoding/json_records.h"

#include "base/text.h"

namespace GJson {

void appendEscaped(std::string& out, const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    // Names rarely hold a byte to escape: append the runs between them whole.
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* at = run; at != end; ++at) {
        const unsigned char byte = static_cast<unsigned char>(*at);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(run, static_cast<std::size_t>(at - run));
        if (byte < 0x20) {
            const char escape[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0x0F]};
            out.append(escape, sizeof escape);
        } else {
            const char escape[2] = {'\\', static_cast<char>(byte)};
            out.append(escape, sizeof escape);
        }
        run = at + 1;
    }
    out.append(run, static_cast<std::size_t>(end - run));
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    appendEscaped(out, text);
    return out + "\"";
}

void appendRecord(std::string& body, const GTilePiece& piece) {
    const GJam& jam = *piece.jam;
    // Room for the fixed text, the names and every point at once: one growth at most.
    body.reserve(body.size() + 96 + jam.region.size() + jam.from.size() + jam.to.size() +
                 24 * piece.centiPixelPoints.size());
    body += "[[\"speed\",\"";
    appendIntText(body, jam.speed);
    body += "\",\"maxSpeed\",\"";
    appendIntText(body, jam.maxSpeed);
    body += "\",\"region\",\"";
    appendEscaped(body, jam.region);
    body += "\",\"from\",\"";
    appendEscaped(body, jam.from);
    body += "\",\"to\",\"";
    appendEscaped(body, jam.to);
    body += "\",\"ogc_fid\",\"";
    appendIntText(body, jam.id);
    // A piece that only carries an arrowhead has no points; a comma before the empty list
    // would make the whole file invalid JSON.
    body += piece.centiPixelPoints.empty() ? "\"]\r\n" : "\"],\r\n";
    bool firstPoint = true;
    for (const auto& point : piece.centiPixelPoints) {
        if (!firstPoint) body += ',';
        firstPoint = false;
        appendIntText(body, point.x);
        body += ',';
        appendIntText(body, point.y);
    }
    body += "],\r\n";
}

std::string tileJsonText(const GTile& tile) {
    // The records go straight after the opening line; the last one's "," CR LF becomes
    // the closing lines.
    std::string text = "[\r\n";
    for (const GTilePiece& piece : tile.pieces) appendRecord(text, piece);
    if (text.size() > 3) {
        text.resize(text.size() - 3);
        text += "\r\n]\r\n";
    }
    return text;
}

}  // namespace GJson
