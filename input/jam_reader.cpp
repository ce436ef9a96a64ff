/*
 * Turns jams into projected GJam records and files them in a shared multimap. An XML element comes
 * in through operator(), which reads its speeds and then its children; a jam already taken from
 * another format comes in through add. Both paths end in file, which updates the speed totals,
 * applies the style and inserts the jam. The index, the current coordinates and the longitude
 * shift are members that these steps pass to one another, so an adaptor must handle one jam at a
 * time. A malformed jam throws before it reaches file, so it is neither counted nor stored.
 */
#include "input/jam_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/console.h"

namespace {

// libxml2 allocates the strings it returns, and they have to be released with xmlFree rather than
// delete.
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
    // "300" gives 300 - 256 = 44, "-1" gives 255, and text that does not start with a number gives
    // 0.
    return static_cast<std::uint8_t>(std::strtol(text.c_str(), nullptr, 10));
}

void throwIfAbsent(xmlNodePtr jamNode) {
    if (jamNode == nullptr) throw std::logic_error("JamNode is NULL. Incorrect XML with \r\n?");
}

}  // namespace

// The map and the two totals are held by reference and added to, not reset, so they must outlive
// the adaptor. settings is copied, but the style and region set it points to are not, and must
// outlive it too.
GLXAdaptor::GLXAdaptor(GJamMap& jams_, const GProjection& projection_, std::int64_t& speedSum_,
                       int& speedCount_, const GReaderSettings& settings_)
    : index(0),
      jamNode(nullptr),
      jams(jams_),
      projection(projection_),
      speedSum(speedSum_),
      speedCount(speedCount_),
      latitude(0),
      longitude(0),
      previousLongitude(0),
      longitudeShift(0),
      settings(settings_) {}

void GLXAdaptor::operator()(xmlNodePtr node) {
    jamNode = node;
    // index moves on before anything can throw, which is why readText subtracts 1 to name this
    // jam.
    GJam jam(index++);
    readSpeeds(jam);
    readChildren(jam);
    file(jam);
}

void GLXAdaptor::add(const GRawJam& raw, const double* coordinates) {
    GJam jam(index++);
    jam.speed = raw.speed;
    // A limit of 0 becomes 255, because jamColor would otherwise find any speed at or above the
    // limit and paint even standing traffic green.
    jam.maxSpeed = raw.maxSpeed == 0 ? 255 : raw.maxSpeed;
    jam.color = jamColor(jam.speed, jam.maxSpeed, palette);
    const std::string_view GRawJam::*const fields[] = {&GRawJam::from, &GRawJam::to, &GRawJam::region};
    std::string GJam::*const texts[] = {&GJam::from, &GJam::to, &GJam::region};
    std::string GJam::*const texts1251[] = {&GJam::from1251, &GJam::to1251, &GJam::region1251};
    for (int k = 0; k < 3; ++k) {
        const std::string_view text = raw.*fields[k];
        if (text.size() > maximumNameBytes) {
            throw std::logic_error(std::string(GRawJam::fieldNames[k]) + " is longer than " +
                                   std::to_string(maximumNameBytes) + " bytes");
        }
        jam.*texts[k] = std::string(text);
        if (!raw.present[k]) continue;
        try {
            convertName(jam.*texts[k], jam.*texts1251[k]);
        } catch (const std::invalid_argument& refused) {
            throw std::invalid_argument(std::string(refused.what()) + ": " + GRawJam::fieldNames[k]);
        }
    }
    for (std::size_t k = 0; k < raw.vertices; ++k) {
        // A vertex is two numbers, longitude first: vertex 3 sits at 6 and 7. They go into the
        // members because unwrappedLongitude reads longitude from there.
        longitude = coordinates[2 * (raw.firstVertex + k)];
        latitude = coordinates[2 * (raw.firstVertex + k) + 1];
        jam.polyline.emplace_back(projection.x(unwrappedLongitude(jam)), projection.y(latitude));
        extend(latitude, longitude);
    }
    file(jam);
}

void GLXAdaptor::file(GJam& jam) {
    // Standing jams stay out of both the sum and the count. This comes before the style can drop a
    // jam, so hidden free flow still counts in the totals.
    if (jam.speed > 0) {
        speedSum += jam.speed;
        ++speedCount;
    }
    if (settings.style != nullptr) {
        const int styleClass = settings.style->classOf(jam.speed, jam.maxSpeed);
        // A delay-only map: free flow is neither drawn nor listed, and ends no chain.
        if (styleClass == 0 && settings.style->hideFreeFlow) return;
        jam.styleClass = static_cast<std::int8_t>(styleClass);
        jam.color = settings.style->styleClass(styleClass).color;
    }
    jam.leftHand = settings.leftHandTraffic ||
                   (settings.leftHandRegions != nullptr && settings.leftHandRegions->count(jam.region));
    // The key is copied before the jam is moved, because a pair initialises its first member
    // before its second; region1251 is still intact at that point.
    jams.emplace(jam.region1251, std::move(jam));
}

void GLXAdaptor::readSpeeds(GJam& jam) {
    throwIfAbsent(jamNode);
    xmlAttrPtr attribute = jamNode->properties;
    // Only the first two attributes are examined, in either order, and an unknown one uses up a
    // place. A speed that is not found stays 0, which jamColor draws dark red.
    for (int examined = 0; examined < 2 && attribute != nullptr;
         ++examined, attribute = attribute->next) {
        if (nameIs(attribute->name, "speed")) {
            jam.speed = lowByteOf(attributeValue(attribute));
        } else if (nameIs(attribute->name, "maxSpeed")) {
            jam.maxSpeed = lowByteOf(attributeValue(attribute));
        } else {
            printMessage("GLXAdaptor: wrong speed - maxSpeed attribute from host.");
        }
    }
    if (jam.maxSpeed == 0) jam.maxSpeed = 255;
    jam.color = jamColor(jam.speed, jam.maxSpeed, palette);
}

void GLXAdaptor::readChildren(GJam& jam) {
    throwIfAbsent(jamNode);
    for (xmlNodePtr child = jamNode->children; child != nullptr; child = child->next) {
        // Whitespace between elements is a text node too, so the document has to be parsed with
        // blank nodes removed.
        if (child->type != XML_ELEMENT_NODE) {
            throw std::logic_error("nNode->type is not XML_ELEMENT_NODE. Incorrect XML.");
        }
        if (nameIs(child->name, "from")) {
            readText(child, "from", jam.from, jam.from1251);
        } else if (nameIs(child->name, "to")) {
            readText(child, "to", jam.to, jam.to1251);
        } else if (nameIs(child->name, "region")) {
            readText(child, "region", jam.region, jam.region1251);
        } else if (nameIs(child->name, "geometry")) {
            readPolyline(child, jam);
            break;  // nothing after the geometry is read
        }
    }
}

void GLXAdaptor::readText(xmlNodePtr element, const char* name, std::string& text,
                          std::string& text1251) {
    xmlNodePtr first = element->children;
    if (first == nullptr) {
        throw std::logic_error(std::string("<") + name + "> has no children. Incorrect XML.");
    }
    if (first->type != XML_TEXT_NODE) {
        throw std::logic_error(std::string("<") + name +
                               "> has children other than of XML_TEXT_NODE type. Incorrect XML.");
    }
    text = first->content ? reinterpret_cast<const char*>(first->content) : "";
    if (text.size() > maximumNameBytes) {
        throw std::logic_error(std::string("<") + name + "> is longer than " +
                               std::to_string(maximumNameBytes) + " bytes. Incorrect XML.");
    }
    try {
        convertName(text, text1251);
    } catch (const std::invalid_argument& refused) {
        if (!settings.positionInMessages) throw;
        std::string where =
            std::string(refused.what()) + ": <" + name + "> of jam " + std::to_string(index - 1);
        const long line = xmlGetLineNo(element);
        if (line > 0) where += " (line " + std::to_string(line) + ")";
        throw std::invalid_argument(where);
    }
}

void GLXAdaptor::convertName(const std::string& text, std::string& text1251) {
    if (!settings.utf8Names) {
        text1251 = converter.convert(text);
    } else if (isValidUtf8(text)) {
        text1251 = text;
    } else {
        throw std::invalid_argument("Conversion exception");
    }
}

void GLXAdaptor::extend(double latitude_, double longitude_) {
    // A NaN in the first vertex would stay in the extent for good, because std::min and std::max
    // keep their first argument when the comparison is false; an infinity would swallow the real
    // bounds.
    if (!std::isfinite(latitude_) || !std::isfinite(longitude_)) return;
    if (extent.empty) {
        extent = GBounds{false, longitude_, latitude_, longitude_, latitude_};
        return;
    }
    extent.west = std::min(extent.west, longitude_);
    extent.east = std::max(extent.east, longitude_);
    extent.south = std::min(extent.south, latitude_);
    extent.north = std::max(extent.north, latitude_);
}

// Consecutive vertices more than half a turn of longitude apart are joined the short way,
// across the antimeridian: the line goes on beyond +-180 degrees (the tile cutter wraps its
// tile columns round the world). Only longitudes within +-180 count; others are used as
// read, shifted like the rest of their jam.
double GLXAdaptor::unwrappedLongitude(GJam& jam) {
    const bool inWorld = longitude >= -180 && longitude <= 180;
    // The shift belongs to one jam and starts again at its first vertex. This relies on callers
    // appending the vertex after this call, not before it.
    if (jam.polyline.empty()) {
        longitudeShift = 0;
    } else if (inWorld && previousLongitude >= -180 && previousLongitude <= 180) {
        // 179 followed by -179 differs by -358, so the shift grows by 360 and the vertex becomes
        // 181. Going on to 179 differs by 358 and brings the shift back to 0. Both differences use
        // longitudes as read.
        if (longitude - previousLongitude > 180) longitudeShift -= 360;
        if (longitude - previousLongitude < -180) longitudeShift += 360;
    }
    previousLongitude = longitude;
    // Unshifted vertices stay bit for bit as read (-0 included).
    if (longitudeShift == 0) return longitude;
    jam.crossesAntimeridian = true;
    return longitude + longitudeShift;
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
        // Attributes are taken by position, not by name: latitude first, then longitude, the
        // reverse of the coordinates in add.
        latitude = std::strtod(attributeValue(first).c_str(), nullptr);
        longitude = std::strtod(attributeValue(first->next).c_str(), nullptr);
        jam.polyline.emplace_back(projection.x(unwrappedLongitude(jam)), projection.y(latitude));
        // The extent takes the longitude as read, so a vertex drawn at 181 counts as -179.
        extend(latitude, longitude);
    }
}
