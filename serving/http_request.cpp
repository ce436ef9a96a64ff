#include "serving/http_request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "storing/tile_names.h"

namespace {

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The items of a comma-separated list, each trimmed.
std::vector<std::string> items(const std::string& text) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        found.push_back(trimmed(text.substr(at, end - at)));
        at = end + 1;
    }
    return found;
}

bool parseNumber(const std::string& text, std::size_t& at, bool sign, int& value) {
    const std::size_t start = at;
    if (!GTileNames::skipNumber(text, at, sign, 9)) return false;
    value = std::stoi(text.substr(start, at - start));
    return true;
}

}  // namespace

std::vector<std::string> parseEntityTags(const char* header) {
    std::vector<std::string> tags;
    if (header == nullptr) return tags;
    for (std::string tag : items(header)) {
        if (tag.compare(0, 2, "W/") == 0) tag.erase(0, 2);
        if (!tag.empty()) tags.push_back(tag);
    }
    return tags;
}

bool acceptsGzip(const char* header) {
    if (header == nullptr) return false;
    std::string text = header;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (const std::string& item : items(text)) {
        const std::size_t semicolon = item.find(';');
        std::string coding = item.substr(0, semicolon);
        coding.erase(std::remove_if(coding.begin(), coding.end(), blank), coding.end());
        if (coding != "gzip" && coding != "*") continue;
        if (semicolon == std::string::npos) return true;
        std::string parameters = item.substr(semicolon + 1);
        parameters.erase(std::remove_if(parameters.begin(), parameters.end(), blank),
                         parameters.end());
        if (parameters.compare(0, 2, "q=") != 0) return true;
        return std::strtod(parameters.c_str() + 2, nullptr) > 0;
    }
    return false;
}

std::string queryParameter(const std::string& query, const std::string& name) {
    const std::string prefix = name + "=";
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        if (query.compare(at, prefix.size(), prefix) == 0) {
            return query.substr(at + prefix.size(), end - at - prefix.size());
        }
        at = end + 1;
    }
    return std::string();
}

bool isHttp11(const std::string& version) {
    if (version.compare(0, 5, "HTTP/") != 0) return false;
    const std::string number = version.substr(5);
    std::size_t dot = number.find('.');
    if (dot == std::string::npos || dot == 0) return false;
    const int major = std::atoi(number.substr(0, dot).c_str());
    const int minor = std::atoi(number.substr(dot + 1).c_str());
    return major > 1 || (major == 1 && minor >= 1);
}

bool GRequest::notModified(const std::string& etag) const {
    for (const std::string& tag : ifNoneMatch) {
        if (tag == "*" || tag == etag) return true;
    }
    return false;
}

std::string GRequest::parameter(const std::string& name) const {
    return queryParameter(query, name);
}

GRequest parseRequest(const GHttpRequest& request) {
    GRequest parsed;
    parsed.method = request.method;
    parsed.path = request.path;
    parsed.query = request.query;
    parsed.http11 = isHttp11(request.version);
    const auto header = [&](const char* name) -> const char* {
        return request.header ? request.header(name) : nullptr;
    };
    const char* host = header("Host");
    parsed.hasHost = host != nullptr;
    if (host != nullptr) parsed.host = host;
    parsed.ifNoneMatch = parseEntityTags(header("If-None-Match"));
    parsed.acceptsGzip = acceptsGzip(header("Accept-Encoding"));
    const char* lastEvent = header("Last-Event-ID");
    if (lastEvent != nullptr) parsed.lastEventId = lastEvent;
    parsed.mayDraw = request.mayDraw;
    parsed.mayDrawSmall = request.mayDrawSmall;
    return parsed;
}

bool parseTilePath(const std::string& path, int grid, GTilePath& tile) {
    std::size_t at = 1;
    if (path.empty() || path[0] != '/') return false;
    if (!parseNumber(path, at, false, tile.zoom) || at >= path.size() || path[at++] != '/') {
        return false;
    }
    if (grid == 3857) {
        if (!parseNumber(path, at, false, tile.x) || at >= path.size() || path[at++] != '/' ||
            !parseNumber(path, at, false, tile.y)) {
            return false;
        }
    } else if (!parseNumber(path, at, true, tile.x) || at >= path.size() || path[at++] != '_' ||
               !parseNumber(path, at, true, tile.y)) {
        return false;
    }
    // The kind's suffix ("@2x" or nothing), then its extension.
    const std::size_t dot = path.find('.', at);
    if (dot == std::string::npos) return false;
    tile.kind = GTileKinds::find(path.substr(at, dot - at), path.substr(dot), grid);
    return tile.kind != nullptr;
}

bool insideGrid(const GTilePath& tile, int grid) {
    const long long side = 1LL << tile.zoom;
    if (grid == 3857) return tile.x >= 0 && tile.y >= 0 && tile.x < side && tile.y < side;
    // The default grid counts columns from longitude 0 and rows from the equator.
    return tile.x >= -side / 2 && tile.y >= -side / 2 && tile.x < side / 2 && tile.y < side / 2;
}
