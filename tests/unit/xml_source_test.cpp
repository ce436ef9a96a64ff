// libxml2's complaints in the option modes and the server: one line each, and a failure's
// first error with its position in the exception.
#include "input/xml/xml_source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace {

// A document whose every jam has an attribute of an undefined namespace prefix: an error
// libxml2 recovers from, once per jam.
std::string prefixed(int jams) {
    std::string text = "<?xml version=\"1.0\"?>\n<jams>\n";
    for (int k = 0; k < jams; ++k) text += "<jam a:x=\"1\"/>\n";
    return text + "</jams>\n";
}

TEST(XmlSource, AFailureIsOneLineWithTheFirstError) {
    struct Case {
        std::string text;
        std::string failure;  // after "The snapshot PATH"
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<jams>\n<jam speed=\"1\"><from>Центр</from><",
         // libxml2 counts the column in characters
         " is not well-formed XML: line 3, column 35: StartTag: invalid element name (and 1 "
         "more error)."},
        {"\n\n", " is not well-formed XML: line 3, column 1: Start tag expected, '<' not found."},
        {"<jams><jam></jams>",
         " is not well-formed XML: line 1, column 19: Opening and ending tag mismatch: jam line "
         "1 and jams (and 1 more error)."},
    };
    for (const Case& c : cases) {
        const std::string path = testing_support::writeTemporary(c.text);
        for (const bool inMemory : {false, true}) {
            testing::internal::CaptureStderr();
            std::string message;
            try {
                if (inMemory) {
                    GXmlSource source(c.text, path);
                } else {
                    GXmlSource source(path, GXmlComplaints::oneLineEach);
                }
            } catch (const std::runtime_error& failure) {
                message = failure.what();
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.text;
            EXPECT_EQ(message, (inMemory ? "The snapshot" : "The snapshot " + path) + c.failure);
        }
        std::remove(path.c_str());
    }
}

TEST(XmlSource, ComplaintsOfADocumentMadeAreOneLineEach) {
    struct Case {
        int jams;
        int lines;
        std::string last;  // the last line written, after the path
    };
    const Case cases[] = {
        {1, 1, ":3:13: error: Namespace prefix a for x on jam is not defined"},
        {10, 10, ":12:13: error: Namespace prefix a for x on jam is not defined"},
        {13, 11, ": 3 more complaints of the XML parser"},
    };
    for (const Case& c : cases) {
        const std::string path = testing_support::writeTemporary(prefixed(c.jams));
        testing::internal::CaptureStderr();
        {
            GXmlSource source(path, GXmlComplaints::oneLineEach);
            source.evaluate("//jam");
            EXPECT_EQ(source.count(), c.jams);
        }
        const std::string said = testing::internal::GetCapturedStderr();
        int lines = 0;
        for (const char ch : said) lines += ch == '\n';
        EXPECT_EQ(lines, c.lines) << said;
        const std::size_t lastLine = said.rfind('\n', said.size() - 2);
        EXPECT_EQ(said.substr(lastLine == std::string::npos ? 0 : lastLine + 1),
                  path + c.last + "\n");
        std::remove(path.c_str());
    }
}

}  // namespace
