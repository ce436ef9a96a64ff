/*
 * Parses a whole JSON text with simdjson and, when that fails, works out a message that says
 * where. The constructor checks the nesting first, then parses; a refusal sends the same bytes
 * through nlohmann-json's event parser for an error position and, if that parser accepts them,
 * through a scan for oversized integers. simdjson's own wording, which has no position, is the
 * last resort. String and key sizes are no part of parsing: requireShortStrings walks an element
 * that is already parsed. Elements and the string views taken from them point into the parser, so
 * they last only as long as the GJsonDocument.
 */
#include "input/json/json_document.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "input/json_limits.h"

namespace {

// Finds the first syntax error of a document simdjson refused; nlohmann-json keeps no
// tree here, and its parser keeps its own stack, so any depth is only counted.
struct GErrorFinder : nlohmann::json::json_sax_t {
    bool found = false;
    bool overflow = false;   // a number beyond a double's range
    std::size_t offset = 0;  // of the byte the parser stopped at
    std::string token;       // the last token read
    std::string message;

    // The value events only say "go on": false from one of them would stop the parse before the
    // error is reached.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string& last,
                     const nlohmann::detail::exception& failure) override {
        found = true;
        overflow = failure.id == 406;  // out_of_range: "number overflow parsing ..."
        token = last;
        // nlohmann-json gives the count of characters read, so the last one read is at position -
        // 1; the test keeps a position of 0 from wrapping round.
        offset = position > 0 ? position - 1 : 0;
        message = failure.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax ..."
        const std::size_t colon = message.find(": ");
        // A syntax error's own line and column go with the prefix, since the constructor writes
        // its own; a number overflow has no such colon and loses just the bracketed name.
        if (colon != std::string::npos) {
            message = message.substr(colon + 2);
        } else if (message.compare(0, 1, "[") == 0 && message.find("] ") != std::string::npos) {
            message = message.substr(message.find("] ") + 2);  // "[json.exception...] "
        }
        // Its last token is left out: it may be a whole long string, or the bytes that are
        // not UTF-8.
        const std::size_t token = message.find("; last read:");
        if (token != std::string::npos) message.resize(token);
        return false;
    }
};

// The offset of the first integer outside 64 bits (simdjson refuses it, nlohmann-json reads
// it as a double), or npos.
std::size_t hugeInteger(std::string_view text) {
    // Digits inside strings are not numbers, so quotes are tracked. Outside strings the scan
    // relies on nlohmann-json having accepted the syntax, and takes each digit or minus sign it
    // meets as the start of a number.
    bool inString = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (inString) {
            if (c == '\\') {
                // The escaped character is stepped over, so an escaped quote does not end the
                // string.
                ++at;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        const std::size_t start = at;
        const bool negative = c == '-';
        std::size_t end = negative ? at + 1 : at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        const bool fraction =
            end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
        const std::string_view digits =
            text.substr(negative ? start + 1 : start, end - (negative ? start + 1 : start));
        // Digits of equal length compare as text the way their numbers do: 18446744073709551616
        // has 20 digits like the limit and is greater, so its offset is returned, while a positive
        // number of 19 digits passes on length alone. This holds because JSON allows no leading
        // zeros.
        const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
        if (!fraction &&
            (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))) {
            return start;
        }
        // Runs past what is left of a fraction or exponent, or the last digits of 1.5 would be
        // taken for a number of their own.
        while (end < text.size() && text[end] != ',' && text[end] != ']' && text[end] != '}' &&
               text[end] != ' ' && text[end] != '\n') {
            ++end;
        }
        at = end - 1;
    }
    return std::string_view::npos;
}

// Calls itself for nested values; the depth limit kept at parsing bounds the recursion. Numbers,
// booleans and null match no branch and pass. Sizes are those of the decoded text, not of its
// escaped spelling, and a string of exactly the limit is taken.
void requireShort(simdjson::dom::element value, const std::string& where) {
    const std::size_t limit = GJsonDocument::maximumStringBytes;
    std::string_view text;
    simdjson::dom::array items;
    simdjson::dom::object fields;
    if (value.get_string().get(text) == simdjson::SUCCESS) {
        if (text.size() > limit) {
            throw std::runtime_error(where + " holds a string longer than " +
                                     std::to_string(limit) + " bytes");
        }
    } else if (value.get_array().get(items) == simdjson::SUCCESS) {
        for (simdjson::dom::element item : items) requireShort(item, where);
    } else if (value.get_object().get(fields) == simdjson::SUCCESS) {
        for (simdjson::dom::key_value_pair field : fields) {
            if (field.key.size() > limit) {
                throw std::runtime_error(where + " holds a key longer than " +
                                         std::to_string(limit) + " bytes");
            }
            requireShort(field.value, where);
        }
    }
}

}  // namespace

std::string lineAndColumn(const std::string& text, std::size_t offset) {
    const GTextPosition at = textPositionOf(text, offset);
    return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

GJsonDocument::GJsonDocument(const std::string& bytes, const std::string& name)
    : documentName(name) {
    // Comes before the parse so that too deep a document is refused with its position.
    const std::size_t deep = jsonTooDeepAt(bytes, static_cast<int>(maximumDepth));
    if (deep != std::string::npos) {
        throw std::runtime_error(name + ": nested deeper than " + std::to_string(maximumDepth) +
                                 " arrays and objects at " + lineAndColumn(bytes, deep));
    }
    // The depth is given along with the size, or simdjson would keep its own default limit.
    if (parser.allocate(bytes.size(), maximumDepth) != simdjson::SUCCESS) {
        throw std::runtime_error(name + ": no memory to parse " + std::to_string(bytes.size()) +
                                 " bytes of JSON");
    }
    const simdjson::error_code error = parser.parse(bytes).get(top);
    if (error == simdjson::SUCCESS) return;
    GErrorFinder finder;
    nlohmann::json::sax_parse(bytes, &finder);
    // An overflow is told apart because its place is worked out differently. In {"a":1e999} the
    // offset is 9, the number's last digit, and the token has 5 characters, so start is 9 + 1 - 5
    // = 5, its first digit.
    if (finder.found && finder.overflow) {
        // The position is just past the number; the message names its first character.
        const std::size_t start = finder.offset + 1 >= finder.token.size()
                                      ? finder.offset + 1 - finder.token.size()
                                      : 0;
        throw std::runtime_error(name + ": the number " + printableJsonText(finder.token) +
                                 " is out of range at " + lineAndColumn(bytes, start));
    }
    if (finder.found) {
        throw std::runtime_error(name + ": JSON syntax error at " +
                                 lineAndColumn(bytes, finder.offset) + ": " + finder.message);
    }
    // Reached when nlohmann-json accepts what simdjson refused.
    const std::size_t huge = hugeInteger(bytes);
    if (huge != std::string_view::npos) {
        throw std::runtime_error(name + ": the number at " + lineAndColumn(bytes, huge) +
                                 " is outside 64-bit integers");
    }
    throw std::runtime_error(name + ": " + simdjson::error_message(error));
}

void requireShortStrings(simdjson::dom::element value, const std::string& where) {
    requireShort(value, where);
}

const char* jsonTypeName(simdjson::dom::element value) {
    switch (value.type()) {
        case simdjson::dom::element_type::ARRAY:
            return "an array";
        case simdjson::dom::element_type::OBJECT:
            return "an object";
        case simdjson::dom::element_type::STRING:
            return "a string";
        case simdjson::dom::element_type::BOOL:
            return "a boolean";
        case simdjson::dom::element_type::NULL_VALUE:
            return "null";
        // Signed, unsigned and double values are separate types to simdjson; messages call them
        // all a number.
        default:
            return "a number";
    }
}
