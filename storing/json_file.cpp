/*
 * Collects a tile's records in body and writes them between brackets when completed, or writes a
 * ready text instead. Either finish or the destructor completes the file, and just the first of
 * them does so.
 */
#include "storing/json_file.h"

#include <stdexcept>

#include "base/console.h"
#include "base/platform.h"
#include "encoding/json_records.h"

namespace GJson {

GJSMarkTime::GJSMarkTime() : markTicks(platform::tickCount()) {}

GJSMarkTime::~GJSMarkTime() { FileGenerationTicks += platform::tickCount() - markTicks; }

GJSObjectNotation::GJSObjectNotation(const std::string& path)
    : fileName(path), lineBreak("\r\n"), stream(new GOutputFile(path)), finished(false) {
    if (!stream->isOpen()) throw std::runtime_error("JSON - Failed to create " + fileName);
    stream->append("[");
    stream->append(lineBreak);
}

GJSObjectNotation::~GJSObjectNotation() {
    if (!finished) complete();
}

void GJSObjectNotation::addRecord(const GTilePiece& piece) { appendRecord(body, piece); }

// Replaces the opening bracket already in the stream as well, so complete must add nothing around
// this text.
void GJSObjectNotation::setFileText(std::string&& text) {
    stream->assign(std::move(text));
    body.clear();
    whole = true;
}

bool GJSObjectNotation::complete() {
    // Set before anything can fail, so that the destructor does not try again after finish has
    // thrown.
    finished = true;
    // Restarts the clock, so the base destructor leaves out the time between creating the file and
    // completing it.
    markTicks = platform::tickCount();
    if (!whole && !body.empty()) {
        // Drop the "," CR LF that follows the last record.
        stream->append(body.data(), body.size() - 3);
        stream->append(lineBreak);
        stream->append("]");
        stream->append(lineBreak);
    }
    body.clear();
    return stream->commit();
}

void GJSObjectNotation::finish() {
    if (!complete()) throw std::runtime_error("JSON - Failed to write " + fileName);
}

}  // namespace GJson
