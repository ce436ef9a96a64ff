// The ".js" file beside each tile image: one JSON record per jam piece with its speeds,
// names, identifier and centi-pixel points. Written by the renderer once per tile.
#pragma once

#include <memory>
#include <string>

#include "render/output_file.h"
#include "zoom/tiles.h"

namespace GJson {

struct GJSMarkTime {
    GJSMarkTime();
    // Adds the ticks since markTicks to FileGenerationTicks.
    virtual ~GJSMarkTime();
    GJSMarkTime(const GJSMarkTime&) = delete;
    GJSMarkTime& operator=(const GJSMarkTime&) = delete;

    int markTicks;
};

class GJSObjectNotation : public GJSMarkTime {
  public:
    // Creates the file; throws std::runtime_error("JSON - Failed to create " + path).
    explicit GJSObjectNotation(const std::string& path);
    // Finishes the file quietly if finish() has not run (an exception is unwinding).
    ~GJSObjectNotation() override;

    void addRecord(const GTilePiece& piece);

    // Writes the records and the closing line and puts the file in place; throws
    // std::runtime_error("JSON - Failed to write " + path) when that fails.
    void finish();

  private:
    bool complete();

    const std::string& fileName;
    std::string lineBreak;
    std::unique_ptr<GOutputFile> stream;
    std::string body;
    bool finished;
};

// Appends the record of one piece, with the "," CR LF that follows every record.
void appendRecord(std::string& body, const GTilePiece& piece);

// The whole ".js" file of a tile, as GJSObjectNotation writes it.
std::string tileJsonText(const GTile& tile);

// A name as the inside of a JSON string: quote, backslash and control bytes escaped,
// every other byte unchanged.
void appendEscaped(std::string& out, const std::string& text);

// The text as a JSON string, quotes included.
std::string quoted(const std::string& text);

}  // namespace GJson
