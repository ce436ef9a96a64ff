#include "input/text_converter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(TextConverter, ConvertsWhatWindows1251Holds) {
    GIconv converter;
    EXPECT_EQ(converter.convert(""), "");
    EXPECT_EQ(converter.convert("Park Lane 12"), "Park Lane 12");
    // "Абай" in WINDOWS-1251: one byte per letter.
    EXPECT_EQ(converter.convert("\xD0\x90\xD0\xB1\xD0\xB0\xD0\xB9"), "\xC0\xE1\xE0\xE9");
    EXPECT_EQ(converter.convert("\xE2\x84\x96"), "\xB9");  // numero sign
}

TEST(TextConverter, FailsOnWhatItCannotRepresent) {
    GIconv converter;
    const char* bad[] = {
        "\xE5\x8C\x97\xE4\xBA\xAC",  // Chinese
        "ab\xF3\xA0\x80\x81",        // U+E0001, which glibc would drop silently
        "\xF3\xA0\x81\xBF",          // U+E007F
        "\xFF\xFE",                  // not UTF-8
        "abc\xD0",                   // cut off
    };
    for (const char* text : bad) {
        try {
            converter.convert(text);
            ADD_FAILURE() << "converted " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Conversion exception");
        }
    }
    // A failure leaves the converter usable.
    EXPECT_EQ(converter.convert("ok"), "ok");
}

TEST(TextConverter, AnUnsupportedPairIsReported) {
    try {
        GIconv converter("NO-SUCH-CODE-PAGE");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "conversion from UTF-8 to WINDOWS-1251 not available.");
    }
    EXPECT_EQ(TargetEncoding, "WINDOWS-1251");
}

TEST(TextConverter, ClosesOnce) {
    GIconv converter;
    EXPECT_TRUE(converter.isOpen());
    converter.close();
    converter.close();
    EXPECT_FALSE(converter.isOpen());
}

}  // namespace

namespace {

TEST(Utf8, WellFormedOnly) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"Straße", true},
        {"Сарыарқа", true},
        {"ถนน", true},
        {"\xF0\x9F\x9A\x97", true},   // U+1F697, four bytes
        {"\xF3\xA0\x81\xA7", true},   // a tag character
        {"\xC3", false},              // cut short
        {"\x80", false},              // a stray continuation byte
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xFF", false},
        {"a\xE2\x82", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
}

}  // namespace
