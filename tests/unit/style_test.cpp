// The style reader's refusals: each names the file and the field, in full.
#include "input/style.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// GoogleTest builds a new fixture object for each test, so each gets a directory of its own and
// expected messages are put together at run time from its path.
class StyleFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a
        // string literal.
        char name[] = "/tmp/jamtiles-style-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
    }
    void TearDown() override { std::system(("rm -rf '" + directory + "'").c_str()); }

    std::string written(const std::string& text) {
        const std::string path = directory + "/style.json";
        // The temporary stream closes at the end of this statement, so the text is written out
        // before readStyleFile opens the path. A second call overwrites the same file.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The message of the refusal of path, or "" when it is taken.
    static std::string refusal(const std::string& path) {
        // Another exception type is not caught here and fails the test.
        try {
            readStyleFile(path);
        } catch (const std::invalid_argument& refused) {
            return refused.what();
        }
        return "";
    }

    std::string directory;
};

// A style of one class with the member given added.
std::string styleWith(const std::string& member) {
    return "{\"classes\": [{\"color\": \"#00ff00\"}], " + member + "}";
}

TEST_F(StyleFile, RefusalsNameTheFieldInFull) {
    struct Case {
        std::string text;
        std::string message;  // after "Style PATH: "
    };
    const Case cases[] = {
        {styleWith("\"outline\": {\"color\": " + std::string(100000, '[') +
                   std::string(100000, ']') + ", \"width\": 1}"),
         "outline.color: nested deeper than 64 arrays and objects at line 1, column 120."},
        {styleWith("\"outline\": {\"color\": \"#000000\", \"width\": 1e309}"),
         "outline.width: the number 1e309 is out of range at line 1, column 78."},
        {"{\"classes\": [{\"color\": [0, 1e999, 0]}]}",
         "classes[0].color[1]: the number 1e999 is out of range at line 1, column 28."},
        {styleWith("\"line_widths\": {\"9\\u0000x\": 3}"),
         "line_widths.9\\u0000x: is not a zoom level from 9 to 17."},
        {styleWith("\"na\\u0000me\": 3"), "na\\u0000me: unknown field."},
        {styleWith("\"classes_by\": \"abs\\u0000olute\""),
         "classes_by: \"abs\\u0000olute\" must be \"relative\" or \"absolute\"."},
        {"{\"classes\": [{\"color\": \"#00ff0\\u0000\"}]}",
         "classes[0].color: \"#00ff0\\u0000\" must be \"#rrggbb\", \"#rrggbbaa\" or [red, green, "
         "blue(, alpha)] with each channel from 0 to 1."},
        // Syntax errors with their position, as the JSON library gives it.
        {"{\"classes\": [],\n}",
         "JSON syntax error at line 2, column 1: syntax error while parsing object key - "
         "unexpected '}'; expected string literal."},
    };
    for (const Case& c : cases) {
        const std::string path = written(c.text);
        // The label is cut because the first case holds 200,000 brackets.
        EXPECT_EQ(refusal(path), "Style " + path + ": " + c.message) << c.text.substr(0, 80);
    }
}

TEST_F(StyleFile, RefusesWhatIsNotARegularFile) {
    EXPECT_EQ(refusal(directory), "Style " + directory + ": is not a regular file.");
    const std::string missing = directory + "/missing.json";
    EXPECT_EQ(refusal(missing),
              "Style " + missing + ": cannot be read (No such file or directory).");
    // A regular file in the same directory is taken, so the refusals above come from the path.
    const GStyle style = readStyleFile(written(styleWith("\"line_widths\": {\"9\": 3}")));
    EXPECT_EQ(style.lineWidths[9], 3);
}

}  // namespace
