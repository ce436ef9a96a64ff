/*
 * Builds a JSON document from the events of nlohmann's SAX parser instead of its ready-made parse,
 * so that the parser can be stopped at a depth bound and the member being read is known at that
 * moment. The builder keeps a stack of the open containers; a callback that returns false ends the
 * parse and leaves the reason in the builder's public members. parseBoundedJson then turns that
 * reason into a GJsonRefusal, using the text helpers for line, column and printable keys. The
 * bracket scan of jsonTooDeepAt works on the bare text and also supplies the position of a depth
 * refusal.
 */
#include "input/json_limits.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;

// The document as nlohmann's own parser builds it, with the member being read known at
// every event, and a bound on the depth.
class GBoundedBuilder : public nlohmann::json_sax<Json> {
  public:
    GBoundedBuilder(Json& root_, int maximumDepth_) : root(root_), maximumDepth(maximumDepth_) {}

    bool null() override { return place(Json()) != nullptr; }
    bool boolean(bool value) override { return place(Json(value)) != nullptr; }
    bool number_integer(number_integer_t value) override { return place(Json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return place(Json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t&) override {
        return place(Json(value)) != nullptr;
    }
    bool string(string_t& value) override { return place(Json(std::move(value))) != nullptr; }
    bool binary(binary_t& value) override {
        return place(Json::binary(std::move(value))) != nullptr;
    }
    bool start_object(std::size_t) override { return open(Json::object(), false); }
    // A key comes only inside an open object, so there is a frame to hold it. The member itself is
    // not created until place() receives its value.
    bool key(string_t& value) override {
        frames.back().key = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array(), true); }
    bool end_array() override { return close(); }
    // Called for syntax errors and overflowing numbers alike. The path has to be taken here, while
    // the frames still describe the place where the parser stopped.
    bool parse_error(std::size_t position_, const std::string& token_,
                     const Json::exception& error) override {
        position = position_;
        token = token_;
        overflow = error.id == 406;  // out_of_range: "number overflow parsing ..."
        message = error.what();
        field = path(false);
        return false;
    }

    // Where the parse stopped, once sax_parse returned false.
    bool tooDeep = false;
    bool overflow = false;
    std::size_t position = 0;
    std::string token;
    std::string message;
    std::string field;

  private:
    // container points into the parent's own storage. It stays valid because a parent gains no
    // element while a child is open: the child's frame is popped before the next push_back can
    // move the array's elements.
    struct GFrame {
        Json* container;
        bool array;
        std::size_t elements = 0;  // of an array, so far
        std::string key;           // of an object, the member being read
    };

    // Stores a finished value or a new empty container where the innermost frame says, and returns
    // its address there, which open() keeps for the new frame. With no frame open the value is the
    // document itself. For {"a":1,"a":2} the second assignment overwrites the first, so a is 2.
    Json* place(Json&& value) {
        if (frames.empty()) {
            root = std::move(value);
            return &root;
        }
        GFrame& top = frames.back();
        if (top.array) {
            Json::array_t& array = *top.container->get_ptr<Json::array_t*>();
            array.push_back(std::move(value));
            ++top.elements;
            return &array.back();
        }
        Json& member = (*top.container->get_ptr<Json::object_t*>())[top.key];
        member = std::move(value);
        return &member;
    }

    bool open(Json&& container, bool array) {
        // frames holds the containers already open, so with a bound of 64 the 65th opening is
        // refused. The test precedes place(), so the refused container is not stored.
        if (static_cast<int>(frames.size()) >= maximumDepth) {
            tooDeep = true;
            field = path(true);
            return false;
        }
        Json* placed = place(std::move(container));
        frames.push_back(GFrame{placed, array, 0, std::string()});
        return true;
    }

    bool close() {
        frames.pop_back();
        return true;
    }

    // The member being read: each array's element (the last one placed, but in the
    // innermost array the one coming), each object's key. Up to the last key only when
    // the indices below it are not wanted.
    std::string path(bool toLastKey) const {
        // For {"classes":[{"color": the frames are an object, an array and an object, and the text
        // grows from classes to classes[0] to classes[0].color. keyed remembers the length after
        // the last key, so toLastKey cuts a tail such as [0][0][0]; if arrays alone are open,
        // nothing is left.
        std::string text;
        std::size_t keyed = 0;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const GFrame& frame = frames[k];
            if (frame.array) {
                // Below the innermost array, the element being read is an open container.
                const std::size_t index =
                    k + 1 < frames.size() ? frame.elements - 1 : frame.elements;
                text += "[" + std::to_string(index) + "]";
            } else {
                if (k > 0) text += ".";
                text += printableJsonText(frame.key);
                keyed = text.size();
            }
        }
        return toLastKey ? text.substr(0, keyed) : text;
    }

    Json& root;
    int maximumDepth;
    std::vector<GFrame> frames;
};

std::string positionText(const std::string& text, std::size_t offset) {
    const GTextPosition at = textPositionOf(text, offset);
    return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

}  // namespace

std::size_t jsonTooDeepAt(const std::string& text, int maximumDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (inString) {
            if (c == '\\') {
                ++k;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a bound of 2, the text [[[ gives offset 2, the third bracket.
            if (++depth > maximumDepth) return k;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string::npos;
}

GTextPosition textPositionOf(const std::string& text, std::size_t offset) {
    GTextPosition at;
    const std::size_t end = std::min(offset, text.size());
    for (std::size_t k = 0; k < end; ++k) {
        if (text[k] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return at;
}

std::string printableJsonText(const std::string& text) {
    std::string printable;
    for (const char c : text) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass the test for being below 0x20; the cast keeps them out of the escapes.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            printable += escaped;
        } else {
            printable += c;
        }
    }
    return printable;
}

GJsonRefusal::GJsonRefusal(Kind kind_, const std::string& field_, const std::string& description_)
    : std::runtime_error(field_.empty() ? description_ : field_ + ": " + description_),
      kind(kind_),
      field(field_),
      description(description_) {}

Json parseBoundedJson(const std::string& text, int maximumDepth) {
    Json document;
    GBoundedBuilder builder(document, maximumDepth);
    // sax_parse takes the text as one whole document, so anything but blanks after the value is a
    // syntax error. On failure the half-built document is dropped with the exception.
    if (Json::sax_parse(text, &builder)) return document;
    // A false return from a start event stops the parser without a parse_error call, so position
    // is not set. The text is scanned again to find the bracket; everything before it has already
    // parsed, so both counts of depth agree.
    if (builder.tooDeep) {
        throw GJsonRefusal(GJsonRefusal::Kind::depth, builder.field,
                           "nested deeper than " + std::to_string(maximumDepth) +
                               " arrays and objects at " +
                               positionText(text, jsonTooDeepAt(text, maximumDepth)));
    }
    if (builder.overflow) {
        // The position is just past the number; the message names its first character.
        const std::size_t start =
            builder.position >= builder.token.size() ? builder.position - builder.token.size() : 0;
        throw GJsonRefusal(GJsonRefusal::Kind::number, builder.field,
                           "the number " + printableJsonText(builder.token) +
                               " is out of range at " + positionText(text, start));
    }
    // The byte the parser stopped at, and its own words after "parse error ...: ".
    const std::size_t at = builder.position == 0 ? 0 : builder.position - 1;
    // Searching from "parse error" skips the exception's bracketed id, and the ": " after it ends
    // the library's own line and column, which the position above replaces. If either is not
    // found, detail is npos and no words are added.
    const std::size_t detail = builder.message.find(": ", builder.message.find("parse error"));
    throw GJsonRefusal(GJsonRefusal::Kind::syntax, "",
                       "JSON syntax error at " + positionText(text, at) +
                           (detail == std::string::npos ? "" : builder.message.substr(detail)));
}
