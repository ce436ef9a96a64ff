/*
 * Checks the table of tile kinds and the file names derived from it. A kind is looked up by
 * suffix, extension and grid, or by name and scale, and comes back as a pointer that is null when
 * there is no such kind. From an image kind the tests go on to its records kind and back, to its
 * key in the feed, and to the relative paths and extensions that GTileNaming builds.
 */
#include "encoding/tile_kinds.h"

#include <gtest/gtest.h>

#include <string>

#include "storing/tile_names.h"

namespace {

TEST(TileKinds, EachKindIsFoundByItsNameOnTheGridsItIsOn) {
    struct Case {
        const char* suffix;
        const char* extension;
        int grid;
        const char* name;  // nullptr: no such kind there
        int scale;
        const char* contentType;
    };
    // The same suffix and extension can exist on one grid and not on another: .mvt is found on
    // 3857 at scale 1, but neither on 3395 nor with "@2x".
    const Case cases[] = {
        {"", ".png", 3857, "png", 1, "image/png"},
        {"", ".png", 3395, "png", 1, "image/png"},
        {"", ".js", 3395, "js", 1, "application/json"},
        {"@2x", ".png", 3857, "png", 2, "image/png"},
        {"@2x", ".js", 3395, "js", 2, "application/json"},
        {"", ".mvt", 3857, "mvt", 1, "application/vnd.mapbox-vector-tile"},
        {"", ".mvt", 3395, nullptr, 0, ""},
        {"@2x", ".mvt", 3857, nullptr, 0, ""},
        {"", ".gif", 3857, nullptr, 0, ""},
    };
    for (const Case& test : cases) {
        const GTileKind* kind = GTileKinds::find(test.suffix, test.extension, test.grid);
        const std::string label = std::string(test.suffix) + test.extension + " on " +
                                  std::to_string(test.grid);
        // Stops the test when only one side is null, so past the next line kind can be
        // dereferenced.
        ASSERT_EQ(kind == nullptr, test.name == nullptr) << label;
        if (kind == nullptr) continue;
        EXPECT_STREQ(kind->name, test.name) << label;
        EXPECT_EQ(kind->scale, test.scale) << label;
        EXPECT_STREQ(kind->contentType, test.contentType) << label;
    }
}

TEST(TileKinds, ImagesAndTheirRecordsShareAnEncoding) {
    const GTileKind& png2x = *GTileKinds::image("png", 2);
    const GTileKind* records = GTileKinds::recordsOf(png2x);
    ASSERT_NE(records, nullptr);
    EXPECT_STREQ(records->extension, ".js");
    EXPECT_STREQ(records->suffix, "@2x");
    // Compares addresses: going from image to records and back must end at the same table row, not
    // at an equal copy.
    EXPECT_EQ(&GTileKinds::imageOf(*records), &png2x);
    EXPECT_EQ(GTileKinds::recordsOf(*GTileKinds::image("mvt", 1)), nullptr);
    EXPECT_EQ(GTileKinds::image("mvt", 2), nullptr);
    // Only the PNG's bytes follow its draw list alone and carry its stamp.
    for (const GTileKind& kind : tileKindTable) {
        // Holds in both directions: a .png row must have the flag and a row with another extension
        // must not.
        EXPECT_EQ(kind.stamped, std::string(kind.extension) == ".png") << kind.extension;
        EXPECT_EQ(kind.drawnOnly, std::string(kind.extension) == ".png") << kind.extension;
    }
}

TEST(TileKinds, TheFeedListsEachKeyOnceInTheTablesOrder) {
    // Fatal on a mismatch, because the lookups below use indexes 0 to 2.
    ASSERT_EQ(GTileKinds::feedKeyCount(), 3u);
    EXPECT_STREQ(GTileKinds::feedKey(0), "png");
    EXPECT_STREQ(GTileKinds::feedKey(1), "js");
    EXPECT_STREQ(GTileKinds::feedKey(2), "mvt");
    // The scale 2 PNG shares the key of scale 1, hence index 0.
    EXPECT_EQ(GTileKinds::feedIndexOf(*GTileKinds::image("png", 2)), 0u);
    // An unknown key gives the key count, one past the last valid index.
    EXPECT_EQ(GTileKinds::feedIndexOf("unknown"), 3u);
}

TEST(TileKinds, ATreeNamesItsFilesByItsImageKind) {
    struct Case {
        const char* name;
        int scale;
        bool web;
        const char* relative;
        const char* image;
        const char* records;
    };
    // The flat layout joins x and y with an underscore, the web one with a slash, and the kind's
    // suffix follows y: 17500 and 10750 at scale 2 give "17500/10750@2x". The extension is kept
    // apart.
    const Case cases[] = {
        {"png", 1, false, "4620_2841", ".png", ".js"},
        {"png", 2, true, "17500/10750@2x", ".png", ".js"},
        {"mvt", 1, true, "17500/10750", ".mvt", ""},
    };
    for (const Case& test : cases) {
        const GTileNaming naming(*GTileKinds::image(test.name, test.scale), test.web);
        EXPECT_EQ(naming.relative(test.web ? 17500 : 4620, test.web ? 10750 : 2841), test.relative);
        EXPECT_EQ(naming.imageExtension, test.image);
        EXPECT_EQ(naming.recordsExtension, test.records);
        // A kind without records has both a null recordsKind and an empty extension.
        EXPECT_EQ(naming.recordsKind == nullptr, *test.records == '\0');
    }
    // The default naming matches the first case above: flat, PNG, scale 1.
    const GTileNaming plain;
    EXPECT_EQ(plain.relative(1, 2), "1_2");
    EXPECT_EQ(plain.imageExtension, ".png");
    EXPECT_EQ(plain.recordsExtension, ".js");
}

}  // namespace
