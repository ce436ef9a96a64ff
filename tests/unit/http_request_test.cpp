/*
 * Checks how the text of a request becomes the values the server decides by: entity tags, gzip,
 * query parameters, version, host and tile path. The parsers are run alone over tables of inputs,
 * refused ones among them, and one test sends a whole raw request through parseRequest, which
 * fetches headers through a callback. Reading a tile path and asking whether the tile lies in the
 * grid are separate steps, the form first and the range of the numbers after.
 */
#include "serving/http_request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Weak matching ignores a W/ in front of a listed tag, yet the rest is compared exactly: case
// counts, and the tag of the gzip form does not match the plain one. A lone * matches whatever tag
// the answer has, while an absent header, an empty one and bare commas match nothing.
TEST(HttpRequest, IfNoneMatchListsItsTagsAndMatchesWeakly) {
    struct Case {
        const char* header;  // nullptr: absent
        const char* etag;
        bool matches;
    };
    const Case cases[] = {
        {nullptr, "\"p1a\"", false},
        {"", "\"p1a\"", false},
        {"\"p1a\"", "\"p1a\"", true},
        {"W/\"p1a\"", "\"p1a\"", true},
        {"\"other\", W/\"p1a\"", "\"p1a\"", true},
        {" \"x\" ,\t\"p1a\" ", "\"p1a\"", true},
        {"\"p1a\"", "\"p1a-gz\"", false},
        {"\"p1a-gz\"", "\"p1a\"", false},
        {"\"P1A\"", "\"p1a\"", false},
        {"*", "\"anything\"", true},
        {"\"other\"", "\"p1a\"", false},
        {",,", "\"p1a\"", false},
    };
    for (const Case& test : cases) {
        GRequest request;
        request.ifNoneMatch = parseEntityTags(test.header);
        EXPECT_EQ(request.notModified(test.etag), test.matches)
            << (test.header ? test.header : "(absent)") << " against " << test.etag;
    }
}

// A quality of 0 or 0.0 refuses gzip, while other parameters such as level leave it allowed. The
// coding name ignores case and must match whole, so x-gzip does not count; * stands for gzip when
// gzip is not named.
TEST(HttpRequest, AcceptEncodingTakesGzipUnlessItsQualityIsZero) {
    struct Case {
        const char* header;
        bool gzip;
    };
    const Case cases[] = {
        {nullptr, false},
        {"", false},
        {"gzip", true},
        {"GZip", true},
        {"deflate, gzip", true},
        {"gzip;q=0", false},
        {"gzip ; q=0.0", false},
        {"gzip;q=0.5", true},
        {"gzip;level=1", true},
        {"*", true},
        {"*;q=0", false},
        {"br, deflate", false},
        {"gzip;q=0, br", false},
        {"x-gzip", false},
        {" gzip , br", true},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(acceptsGzip(test.header), test.gzip) << (test.header ? test.header : "(absent)");
    }
}

TEST(HttpRequest, QueryParametersAndVersions) {
    struct Query {
        const char* query;
        const char* name;
        const char* value;
    };
    // A parameter that is missing, has no = or has no value reads as an empty string, so callers
    // cannot tell these apart. The first of two equal names wins, and a name must match whole.
    const Query queries[] = {
        {"", "since", ""},
        {"since=ab12", "since", "ab12"},
        {"a=1&since=ab12", "since", "ab12"},
        {"since=ab12&since=cd", "since", "ab12"},
        {"since=", "since", ""},
        {"xsince=1", "since", ""},
        {"since", "since", ""},
        {"a=1&&since=2&", "since", "2"},
    };
    for (const Query& test : queries) {
        EXPECT_EQ(queryParameter(test.query, test.name), test.value) << test.query;
    }
    // The number is compared, not the text: anything from 1.1 up counts, but only after the name
    // HTTP.
    const std::map<std::string, bool> versions = {
        {"HTTP/1.1", true}, {"HTTP/1.2", true}, {"HTTP/2.0", true}, {"HTTP/1.0", false},
        {"HTTP/0.9", false}, {"", false},        {"HTTP/", false},   {"FTP/1.1", false},
    };
    for (const auto& version : versions) {
        EXPECT_EQ(isHttp11(version.first), version.second) << version.first;
    }
}

TEST(HttpRequest, ParsedOnceFromTheHttpSide) {
    const std::map<std::string, std::string> headers = {
        {"Host", "tiles.example:8443"},
        {"If-None-Match", "W/\"j1ab\", \"j1cd-gz\""},
        {"Accept-Encoding", "gzip"},
    };
    GHttpRequest raw;
    raw.method = "GET";
    raw.path = "/changes";
    raw.query = "since=ab";
    raw.version = "HTTP/1.1";
    // The returned pointer leads into the map, which outlives the parse. The map matches names
    // exactly, so the test also fixes the spelling with which parseRequest asks for them.
    raw.header = [&](const char* name) -> const char* {
        const auto found = headers.find(name);
        return found == headers.end() ? nullptr : found->second.c_str();
    };
    const GRequest request = parseRequest(raw);
    EXPECT_TRUE(request.http11);
    EXPECT_TRUE(request.hasHost);
    EXPECT_EQ(request.host, "tiles.example:8443");
    EXPECT_EQ(request.ifNoneMatch, (std::vector<std::string>{"\"j1ab\"", "\"j1cd-gz\""}));
    EXPECT_TRUE(request.acceptsGzip);
    EXPECT_EQ(request.parameter("since"), "ab");

    raw.version = "HTTP/1.0";
    raw.header = [](const char*) -> const char* { return nullptr; };
    const GRequest bare = parseRequest(raw);
    EXPECT_FALSE(bare.http11);
    EXPECT_FALSE(bare.hasHost);
    EXPECT_TRUE(bare.ifNoneMatch.empty());
    EXPECT_FALSE(bare.acceptsGzip);
}

TEST(HttpRequest, TilePathsNameAKindOfTheGrid) {
    struct Case {
        const char* path;
        int grid;
        bool tile;
        int zoom, x, y;
        const char* extension;  // the kind's
        int scale;
    };
    // Each grid has its own form: 3857 separates x and y with a slash and takes no sign, 3395
    // joins them with an underscore and may be negative. Leading zeros and -0 are refused, so a
    // number has one spelling. The ten-digit x would still fit a 32-bit int, so it is refused
    // before overflow matters.
    const Case cases[] = {
        {"/15/17500/10750.png", 3857, true, 15, 17500, 10750, ".png", 1},
        {"/15/17500/10750.js", 3857, true, 15, 17500, 10750, ".js", 1},
        {"/15/17500/10750@2x.png", 3857, true, 15, 17500, 10750, ".png", 2},
        {"/15/17500/10750@2x.js", 3857, true, 15, 17500, 10750, ".js", 2},
        {"/15/17500/10750.mvt", 3857, true, 15, 17500, 10750, ".mvt", 1},
        {"/15/4620_2841.png", 3395, true, 15, 4620, 2841, ".png", 1},
        {"/15/-4620_-2841@2x.js", 3395, true, 15, -4620, -2841, ".js", 2},
        {"/0/0/0.png", 3857, true, 0, 0, 0, ".png", 1},
        {"/15/4620_2841.mvt", 3395, false, 0, 0, 0, "", 0},
        {"/15/1/1@2x.mvt", 3857, false, 0, 0, 0, "", 0},
        {"/15/1/1@3x.png", 3857, false, 0, 0, 0, "", 0},
        {"/15/1/1.gif", 3857, false, 0, 0, 0, "", 0},
        {"/15/1/1.png/x", 3857, false, 0, 0, 0, "", 0},
        {"/15/1/1.png.png", 3857, false, 0, 0, 0, "", 0},
        {"/15/1/1", 3857, false, 0, 0, 0, "", 0},
        {"/15/1.png", 3857, false, 0, 0, 0, "", 0},
        {"/15/1/1.png", 3395, false, 0, 0, 0, "", 0},
        {"/15/1_1.png", 3857, false, 0, 0, 0, "", 0},
        {"/015/1/1.png", 3857, false, 0, 0, 0, "", 0},
        {"/15/01/1.png", 3857, false, 0, 0, 0, "", 0},
        {"/15/-1/1.png", 3857, false, 0, 0, 0, "", 0},
        {"/15/-0_1.png", 3395, false, 0, 0, 0, "", 0},
        {"/15/1234567890/1.png", 3857, false, 0, 0, 0, "", 0},
        {"15/1/1.png", 3857, false, 0, 0, 0, "", 0},
        {"", 3857, false, 0, 0, 0, "", 0},
    };
    for (const Case& test : cases) {
        GTilePath tile;
        const bool parsed = parseTilePath(test.path, test.grid, tile);
        EXPECT_EQ(parsed, test.tile) << test.path << " on " << test.grid;
        if (!parsed || !test.tile) continue;
        EXPECT_EQ(tile.zoom, test.zoom) << test.path;
        EXPECT_EQ(tile.x, test.x) << test.path;
        EXPECT_EQ(tile.y, test.y) << test.path;
        EXPECT_STREQ(tile.kind->extension, test.extension) << test.path;
        EXPECT_EQ(tile.kind->scale, test.scale) << test.path;
    }
}

TEST(HttpRequest, TilesInsideTheGrid) {
    struct Case {
        int grid, zoom, x, y;
        bool inside;
    };
    // Zoom 9 has 512 tiles a side. Grid 3857 numbers them 0 to 511, grid 3395 from the middle,
    // -256 to 255.
    const Case cases[] = {
        {3857, 9, 0, 0, true},      {3857, 9, 511, 511, true}, {3857, 9, 512, 0, false},
        {3857, 9, 0, 512, false},   {3395, 9, -256, -256, true}, {3395, 9, 255, 255, true},
        {3395, 9, 256, 0, false},   {3395, 9, 0, -257, false},
    };
    for (const Case& test : cases) {
        GTilePath tile;
        tile.zoom = test.zoom;
        tile.x = test.x;
        tile.y = test.y;
        EXPECT_EQ(insideGrid(tile, test.grid), test.inside)
            << test.grid << " " << test.zoom << "/" << test.x << "/" << test.y;
    }
}

}  // namespace
