// The ".js" file of a tile in the tree: created before the tile's image is written (a
// directory that cannot take it fails the tile there), completed after it. The records'
// text comes from encoding/json_records.h.
#pragma once

#include <memory>
#include <string>

#include "storing/output_file.h"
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
    // The whole file's text at once, as GJson::tileJsonText gives it, in place of records.
    void setFileText(std::string&& text);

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
    bool whole = false;  // the stream holds the whole text
};

}  // namespace GJson
