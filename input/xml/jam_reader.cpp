/*
 * Turns one jam element of a libxml2 tree into a GJam. Each call of the adaptor stores the node in
 * jamNode, which the speed and child readers share, and then takes the speeds, the names and the
 * vertices. The code here walks the tree and throws std::logic_error when its shape is wrong; the
 * values go to rules, which begins the jam, receives each part and finishes it. An exception on
 * the way means that finish is not reached for that jam.
 */
#include "input/xml/jam_reader.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/console.h"

namespace {

// xmlNodeListGetString returns a buffer that the caller must release with xmlFree; the unique_ptr
// does so even if building the std::string throws.
struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

// The value of an attribute node, entity references resolved; never null.
std::string attributeValue(xmlAttrPtr attribute) {
    XmlText value(xmlNodeListGetString(attribute->doc, attribute->children, 1));
    return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

bool nameIs(const xmlChar* name, const char* expected) {
    return name != nullptr && std::strcmp(reinterpret_cast<const char*>(name), expected) == 0;
}

// Low 8 bits of the value in the manner of atoi: glibc's atoi is (int)strtol, and the low
// 8 bits of that int are those of the long, which strtol clamps instead of overflowing.
std::uint8_t lowByteOf(const std::string& text) {
    // The text 300 gives 44, -1 gives 255, and text without a leading number gives 0.
    return static_cast<std::uint8_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Takes a void pointer so that readText can put this function and its element into a GFieldPlace;
// the line is then looked up only when the function is called.
long lineOf(const void* element) { return xmlGetLineNo(static_cast<const xmlNode*>(element)); }

void throwIfAbsent(xmlNodePtr jamNode) {
    if (jamNode == nullptr) throw std::logic_error("JamNode is NULL. Incorrect XML with \r\n?");
}

}  // namespace

GLXAdaptor::GLXAdaptor(GJamMap& jams, const GProjection& projection, std::int64_t& speedSum,
                       int& speedCount, const GReaderSettings& settings)
    : jamNode(nullptr), rules(jams, projection, speedSum, speedCount, settings, "Incorrect XML.") {}

void GLXAdaptor::operator()(xmlNodePtr node) {
    jamNode = node;
    GJam jam = rules.begin();
    readSpeeds(jam);
    readChildren(jam);
    rules.finish(std::move(jam));
}

void GLXAdaptor::readSpeeds(GJam& jam) {
    throwIfAbsent(jamNode);
    std::uint8_t speed = 0;
    std::uint8_t maxSpeed = 0;
    // Only the first two attributes are examined, and the two speeds may come in either order. One
    // that is not found stays 0; an attribute of another name uses up a place and is reported.
    xmlAttrPtr attribute = jamNode->properties;
    for (int examined = 0; examined < 2 && attribute != nullptr;
         ++examined, attribute = attribute->next) {
        if (nameIs(attribute->name, "speed")) {
            speed = lowByteOf(attributeValue(attribute));
        } else if (nameIs(attribute->name, "maxSpeed")) {
            maxSpeed = lowByteOf(attributeValue(attribute));
        } else {
            printMessage("GLXAdaptor: wrong speed - maxSpeed attribute from host.");
        }
    }
    rules.speeds(jam, speed, maxSpeed);
}

void GLXAdaptor::readChildren(GJam& jam) {
    throwIfAbsent(jamNode);
    for (xmlNodePtr child = jamNode->children; child != nullptr; child = child->next) {
        // Whitespace between the elements is a text node and fails here too, so the tree must be
        // built without blank nodes.
        if (child->type != XML_ELEMENT_NODE) {
            throw std::logic_error("nNode->type is not XML_ELEMENT_NODE. Incorrect XML.");
        }
        if (nameIs(child->name, "from")) {
            readText(jam, child, "<from>", GNameField::from);
        } else if (nameIs(child->name, "to")) {
            readText(jam, child, "<to>", GNameField::to);
        } else if (nameIs(child->name, "region")) {
            readText(jam, child, "<region>", GNameField::region);
        } else if (nameIs(child->name, "geometry")) {
            // The names have to stand before the geometry to be read.
            readPolyline(child, jam);
            break;  // nothing after the geometry is read
        }
    }
}

void GLXAdaptor::readText(GJam& jam, xmlNodePtr element, const char* label, GNameField field) {
    xmlNodePtr first = element->children;
    if (first == nullptr) {
        throw std::logic_error(std::string(label) + " has no children. Incorrect XML.");
    }
    if (first->type != XML_TEXT_NODE) {
        throw std::logic_error(std::string(label) +
                               " has children other than of XML_TEXT_NODE type. Incorrect XML.");
    }
    const GFieldPlace place{label, &lineOf, element};
    rules.name(jam, field, first->content ? reinterpret_cast<const char*>(first->content) : "",
               place);
}

void GLXAdaptor::readPolyline(xmlNodePtr geometry, GJam& jam) {
    xmlNodePtr polyline = geometry->children;
    if (polyline == nullptr) throw std::logic_error("<geometry> has no children. Incorrect XML.");
    xmlNodePtr vertex = polyline->children;
    if (vertex == nullptr) throw std::logic_error("<polyline> has no children. Incorrect XML.");
    for (; vertex != nullptr; vertex = vertex->next) {
        // Only element nodes carry attributes; any other node fails as a vertex without them.
        xmlAttrPtr first = vertex->type == XML_ELEMENT_NODE ? vertex->properties : nullptr;
        if (first == nullptr || first->next == nullptr) {
            throw std::logic_error("<polyline> attribute empty. Incorrect XML.");
        }
        // The attributes are told apart by position, not by name: latitude first, then longitude.
        // strtod gives 0 for text that does not start with a number.
        const double latitude = std::strtod(attributeValue(first).c_str(), nullptr);
        const double longitude = std::strtod(attributeValue(first->next).c_str(), nullptr);
        rules.vertex(jam, latitude, longitude);
    }
}
