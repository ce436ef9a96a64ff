#include "render/renderer.h"

#include <charconv>

#include "driver/platform.h"
#include "render/json_writer.h"

std::string intToText(int value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

GRenderer* GRenderer::instance = nullptr;

void GRenderer::create(const std::string& outputRoot) {
    GRenderer* renderer = new (std::nothrow) GRenderer(outputRoot);
    if (renderer == nullptr) throw GRendererAllocationError();
    instance = renderer;
}

GRenderer::GRenderer(const std::string& outputRoot_) : outputRoot(outputRoot_) {}

void GRenderer::beginZoom(int zoom, double lineWidth) {
    rowText.clear();
    columnText.clear();
    zoomText = intToText(zoom);
    zoomDirectory = outputRoot + "/" + zoomText + "/";
    // Failure is not fatal here: an existing directory is fine, anything else shows up as
    // the first tile's file error.
    platform::makeDirectory(zoomDirectory);
    draw.setLineWidth(lineWidth);
}

void GRenderer::renderTile(const GTile& tile) {
    columnText = intToText(tile.x);
    rowText = intToText(tile.y);
    const std::string pngPath = zoomDirectory + columnText + "_" + rowText + ".png";
    const std::string jsonPath = zoomDirectory + columnText + "_" + rowText + ".js";
    GJson::GJSObjectNotation json(jsonPath);
    draw.drawPieces(tile);
    for (const GTilePiece& piece : tile.pieces) json.addRecord(piece);
    static_cast<GCairo::Surface&>(draw).saveToPng(pngPath);
    json.finish();
}

void GRenderer::renderTiles(const GTileMap& tiles) {
    for (const auto& entry : tiles) renderTile(entry.second);
}
