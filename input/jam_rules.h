// The rules every jam goes through, whatever the snapshot's format: speeds and their limit,
// colour and style class, names and their encoding, driving side, vertices projected and
// unwrapped across the antimeridian, the bounds and the speed figures. A format's reader
// walks its own document and hands each jam's raw fields here, in document order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "input/jam.h"
#include "input/style.h"
#include "input/text_converter.h"

// How names are read, how jams are coloured and which side they keep.
struct GReaderSettings {
    // Every valid UTF-8 name is taken; the WINDOWS-1251 fields then hold the UTF-8 bytes.
    bool utf8Names = false;
    // A refused name's message says which jam (its position in the file) and line.
    bool positionInMessages = false;
    // The style that colours the jams (and may hide free flow) instead of the built-in rule.
    const GStyle* style = nullptr;
    // Traffic keeps left everywhere, or in the regions named (UTF-8, as the snapshot spells
    // them).
    bool leftHandTraffic = false;
    const std::set<std::string>* leftHandRegions = nullptr;
};

// The extent of the vertices read, in degrees as read (finite values only); a jam continued
// across the antimeridian spans every longitude.
struct GBounds {
    bool empty = true;
    double west = 0, south = 0, east = 0, north = 0;

    // Grows to take in more as well.
    void extend(const GBounds& more);
};

// The name fields of a jam.
enum class GNameField { from, to, region };

// Where a field is in the snapshot, for messages: its label as the format spells it (for
// XML "<from>") and its line, asked of the reader only when a message needs it (0 or no
// function: not known).
struct GFieldPlace {
    const char* label = "";
    long (*line)(const void* field) = nullptr;
    const void* field = nullptr;
};

class GJamRules {
  public:
    // Longer names are refused: one huge name would be copied into every record of every
    // tile of its jam.
    static constexpr std::size_t maximumNameBytes = 4096;

    // Jams go into jams, vertices projected with projection; the speed sum and count feed
    // the report. malformed ends the message of a refused field ("Incorrect XML.").
    GJamRules(GJamMap& jams, const GProjection& projection, std::int64_t& speedSum,
              int& speedCount, const GReaderSettings& settings, std::string malformed);
    GJamRules(const GJamRules&) = delete;
    GJamRules& operator=(const GJamRules&) = delete;

    // The next jam begun is the snapshot's jam number first (its id and its messages'
    // count): for a reader of part of a document.
    void startAt(int first) { index = first; }
    // A new jam, numbered in document order.
    GJam begin() { return GJam(index++); }
    // Its speed and speed limit as given (0..255; a limit of 0 is none, taken as 255), and
    // the colour they make.
    void speeds(GJam& jam, std::uint8_t speed, std::uint8_t maxSpeed) const;
    // One name as the snapshot spells it (UTF-8), checked for length and encoded as the run
    // reads names. Throws std::logic_error on a name that is too long and
    // std::invalid_argument on one that cannot be encoded (with its place when the
    // settings ask for it).
    void name(GJam& jam, GNameField field, std::string text, const GFieldPlace& place);
    // The next vertex, in degrees as read.
    void vertex(GJam& jam, double latitude, double longitude);
    // The jam is complete: counted, styled, given its side and filed under its region (or
    // left out, when the style hides it).
    void finish(GJam&& jam);

    void closeConverter() { converter.close(); }
    const GBounds& bounds() const { return extent; }

  private:
    double unwrappedLongitude(GJam& jam, double longitude);
    void extend(double latitude, double longitude);

    int index = 0;
    GJamMap& jams;
    GProjection projection;
    std::int64_t& speedSum;
    int& speedCount;
    GReaderSettings settings;
    std::string malformed;
    GPalette palette;
    GIconv converter;
    double previousLongitude = 0;  // as read, of the jam's previous vertex
    double longitudeShift = 0;     // whole turns added since the jam crossed the antimeridian
    GBounds extent;
};
