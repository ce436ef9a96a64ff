#include "input/xml/parallel_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "zoom/mercator.h"

using testing_support::readJams;

namespace {

// Every jam carries multi-byte letters and an &amp; to decode. The speed stays between 0 and 89,
// below the maximum of 90. The numbers after the decimal point keep three digits for the counts
// used here, so 5 gives latitudes 51.105 and 51.305.
std::string jamText(int k, const std::string& region) {
    return "<jam speed=\"" + std::to_string(k % 90) + "\" maxSpeed=\"90\"><from>улица " +
           std::to_string(k) + "</from><to>To &amp; " + std::to_string(k) + "</to><region>" + region +
           "</region><geometry><polyline><p lat=\"51." + std::to_string(100 + k) + "\" lon=\"71." +
           std::to_string(200 + k) + "\"/><p lat=\"51." + std::to_string(300 + k) + "\" lon=\"71." +
           std::to_string(400 + k) + "\"/></polyline></geometry></jam>";
}

std::string manyJams(int count) {
    std::string text;
    // Neighbouring jams fall into three regions in turn, so each region collects jams from all
    // over the text and joining the parts in a wrong order becomes visible.
    const char* regions[] = {"Есиль", "Алматы", "Сарыарка"};
    for (int k = 0; k < count; ++k) {
        text += jamText(k, regions[k % 3]);
        // Puts a comment after jams 0, 7, 14 and so on, so even a list of one jam has one.
        if (k % 7 == 0) text += "<!-- a comment between jams -->";
        text += "\n";
    }
    return text;
}

// The initial values stand for nothing read, which is what the tests expect to find after a
// refusal.
struct Parallel {
    bool read = false;
    GJamMap jams;
    GBounds bounds;
    std::int64_t speedSum = 0;
    int speedCount = 0;
};

Parallel readInParts(const std::string& xml, int threads) {
    Parallel result;
    GReaderSettings settings;
    // The same two projection functions serve every call, and the outputs go straight into a fresh
    // result, so nothing carries over between runs.
    result.read = readJamsInParallel(xml, GProjection{GMercator::GMCalculus::mercatorX, GMercator::GMCalculus::mercatorY},
                                     settings, threads, result.jams, result.bounds, result.speedSum,
                                     result.speedCount);
    return result;
}

void expectSameJams(const GJamMap& expected, const GJamMap& actual) {
    // A size mismatch stops here, before the loop could take the second iterator past its end.
    ASSERT_EQ(expected.size(), actual.size());
    auto a = actual.begin();
    for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
        // Walking both maps together checks the order among jams of the same region, not just
        // their presence.
        EXPECT_EQ(e->first, a->first);
        const GJam& x = e->second;
        const GJam& y = a->second;
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.from, y.from);
        EXPECT_EQ(x.to1251, y.to1251);
        EXPECT_EQ(x.region, y.region);
        EXPECT_EQ(x.speed, y.speed);
        EXPECT_EQ(x.maxSpeed, y.maxSpeed);
        EXPECT_EQ(std::memcmp(&x.color, &y.color, sizeof x.color), 0);
        ASSERT_EQ(x.polyline.size(), y.polyline.size());
        for (std::size_t k = 0; k < x.polyline.size(); ++k) {
            // No tolerance is allowed: the same text through the same projection has to give equal
            // doubles, whichever thread did the work.
            EXPECT_EQ(x.polyline[k].x, y.polyline[k].x);
            EXPECT_EQ(x.polyline[k].y, y.polyline[k].y);
        }
    }
}

// Documents read in parts give exactly the jams of the walk over the whole tree, in its order, with its ids.
TEST(ParallelRead, GivesTheClassicReadsJams) {
    const std::vector<std::string> documents = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- header -->\n<jams>\n" + manyJams(200) + "</jams>\n",
        // The jams inside a list element, with other elements before and after it.
        "<?xml version=\"1.0\"?><traffic time=\"x\"><meta a=\"1>2\"/>\n<jams>" + manyJams(57) +
            "</jams><tail><x/></tail></traffic>",
        "<root>" + manyJams(1) + "</root>",
        // Comments after the root, as before it.
        "<jams>" + manyJams(20) + "</jams>\n<!-- the next minute -->\n<!---->",
        // Tags in a comment and quotes holding '>' and the other quote are no elements.
        "<jams>" + manyJams(30) + "<!-- <jam speed=\"1\"/> </jams> -->" +
            "<jam speed='20' note='a\"b>c'><from x=\"'>\">" + "A</from></jam>" + manyJams(9) +
            "</jams>",
    };
    for (const std::string& xml : documents) {
        const auto classic = readJams(xml);
        for (int threads : {2, 3, 8}) {
            const Parallel parts = readInParts(xml, threads);
            ASSERT_TRUE(parts.read) << xml.substr(0, 80);
            expectSameJams(classic.jams, parts.jams);
            EXPECT_EQ(classic.speedSum, parts.speedSum);
            EXPECT_EQ(classic.speedCount, parts.speedCount);
        }
    }
    const std::string generated = testing_support::generatedSnapshot("index-3");
    const Parallel parts = readInParts(generated, 5);
    ASSERT_TRUE(parts.read);
    expectSameJams(readJams(generated).jams, parts.jams);
}

// Whatever the fast path does not take, or any error, declines with nothing read, so that
// the walk over the whole tree says what is wrong.
TEST(ParallelRead, DeclinesWhatItDoesNotTake) {
    const std::string jams = manyJams(20);
    const std::vector<std::string> documents = {
        "<!DOCTYPE jams [<!ENTITY e \"x\">]><jams>" + jams + "</jams>",
        "<jams>" + jams + "<![CDATA[<jam>]]></jams>",
        "<jams><?pi x?>" + jams + "</jams>",
        "\xEF\xBB\xBF<jams>" + jams + "</jams>",
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><jams>" + jams + "</jams>",
        "<jams>" + jams + "</jams>trailing text",
        "<jams>" + jams + "</jams><second/>",
        "<jams>" + jams + "</jams><!-- a -- b -->",
        "<jams>" + jams + "</jams><!-- unended",
        "<jams>" + jams + "</jams><?pi x?>",
        "<jams>" + jams + "<jam>" + jamText(99, "x") + "</jam></jams>",  // a jam in a jam
        "<jams>" + jams + "<other>" + jamText(98, "x") + "</other></jams>",  // two lists
        "<jams>" + jams + "<jam speed=\"1\"><from>&undefined;</from></jam></jams>",
        "<jams>" + jams + "<jam speed=\"1\" speed=\"2\"/></jams>",  // a duplicate attribute
        "<jams>" + jams + "<jam speed=\"1\"><from>" + std::string(5000, 'a') + "</from></jam></jams>",
        "<jams>" + jams + "<!-- a -- b --></jams>",
        "<jams>" + jams,  // truncated
        "<jams>" + jams + "</jamz>",
        "<jams>" + jams + "</jams2>",
        "<jams>" + jams + "<jam speed=\"1<2\"/></jams>",  // '<' in an attribute
        "<jams xmlns:p=\"urn:x\">" + jams + "<p:jam/><q:jam/></jams>",  // an unbound prefix
    };
    for (const std::string& xml : documents) {
        const Parallel parts = readInParts(xml, 4);
        EXPECT_FALSE(parts.read) << xml.substr(0, 60) << " ... " << xml.substr(xml.size() - 40);
        EXPECT_TRUE(parts.jams.empty());
        EXPECT_EQ(parts.speedCount, 0);
    }
    EXPECT_FALSE(readInParts("<jams>" + jams + "</jams>", 1).read) << "one thread reads classically";
}

// The reader's warnings are said once, as the walk over the whole tree says them: all of them after a
// read in parts, none when it declines (the walk that follows says them).
TEST(ParallelRead, SaysTheReadersWarningsOnceOrNotAtAll) {
    std::string warned;
    for (int k = 0; k < 40; ++k) {
        std::string jam = jamText(k, "Есиль");
        // Position 4 is just after "<jam", so the text becomes <jam id="0" speed=... and stays
        // well formed.
        jam.insert(4, " id=\"" + std::to_string(k) + "\"");  // an attribute the reader warns of
        warned += jam + "\n";
    }
    // Each comparison adds 1 for a newline and 0 otherwise, so the result is the number of
    // finished lines.
    auto lines = [](const std::string& text) {
        std::size_t count = 0;
        for (char c : text) count += c == '\n';
        return count;
    };
    testing::internal::CaptureStderr();
    readJams("<jams>" + warned + "</jams>");
    const std::string classic = testing::internal::GetCapturedStderr();
    // If the classic read warned of nothing, equal counts below would prove nothing.
    ASSERT_GT(lines(classic), 0u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(readInParts("<jams>" + warned + "</jams>", 4).read);
    // Only the number of lines is compared, so a warning lost or said twice is caught, but a
    // change of wording is not.
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), lines(classic));
    testing::internal::CaptureStderr();
    // The undefined entity comes after all forty jams that cause warnings. For stderr to stay
    // empty, warnings have to be held back until the whole document is known to be accepted.
    EXPECT_FALSE(readInParts("<jams>" + warned + "<jam><from>&bad;</from></jam></jams>", 4).read);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
