/*
 * Runs parseZoomRange over a table of texts, comparing both zooms for a valid text and the whole
 * error message for a refused one.
 */
#include "plan/zoom_range.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct Case {
    const char* text;
    int first;
    int last;
    const char* error;  // nullptr when the range is valid
};

// A single number sets both ends, a descending pair keeps its order, and a third number is
// ignored. Leading zeros stay decimal, and 917 is one number, not 9 and 17. 4294967305 is 2^32 +
// 9, which would pass as 9 if it wrapped to 32 bits.
const Case cases[] = {
    {"17", 17, 17, nullptr},
    {"9-17", 9, 17, nullptr},
    {"12-9", 12, 9, nullptr},
    {"9x17", 9, 17, nullptr},
    {"09 - 017", 9, 17, nullptr},
    {"9-10-17", 9, 17, nullptr},
    {"9--------13", 9, 13, nullptr},
    {"8-17", 0, 0, "First zoom param out of range [ 9 - 17 ]"},
    {"abc", 0, 0, "First zoom param out of range [ 9 - 17 ]"},
    {"-17", 0, 0, "First zoom param out of range [ 9 - 17 ]"},
    {"917", 0, 0, "First zoom param out of range [ 9 - 17 ]"},
    {"", 0, 0, "First zoom param out of range [ 9 - 17 ]"},
    {"99999999999999999999-9", 0, 0, "First zoom param out of range [ 9 - 17 ]"},
    {"4294967305-9", 0, 0, "First zoom param out of range [ 9 - 17 ]"},
    {"9-18", 0, 0, "Second zoom param out of range [ 9 - 17 ]"},
    {"9-", 0, 0, "Second zoom param out of range [ 9 - 17 ]"},
    {"9-8", 0, 0, "Second zoom param out of range [ 9 - 17 ]"},
    {"9-4294967305", 0, 0, "Second zoom param out of range [ 9 - 17 ]"},
};

TEST(ParseZoomRange, FollowsTheGrammar) {
    for (const Case& c : cases) {
        // The loop shares its assertions among the cases, so a failure needs the text to show
        // which one it was.
        SCOPED_TRACE(c.text);
        int first = 0;
        int last = 0;
        if (c.error == nullptr) {
            parseZoomRange(c.text, first, last);
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        } else {
            try {
                parseZoomRange(c.text, first, last);
                // Reached only when the call returns; without it an accepted bad range would pass
                // unnoticed.
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

}  // namespace
