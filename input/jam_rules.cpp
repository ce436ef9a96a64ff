#include "input/jam_rules.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

void GBounds::extend(const GBounds& more) {
    if (more.empty) return;
    if (empty) {
        *this = more;
        return;
    }
    west = std::min(west, more.west);
    east = std::max(east, more.east);
    south = std::min(south, more.south);
    north = std::max(north, more.north);
}

GJamRules::GJamRules(GJamMap& jams_, const GProjection& projection_, std::int64_t& speedSum_,
                     int& speedCount_, const GReaderSettings& settings_, std::string malformed_)
    : jams(jams_),
      projection(projection_),
      speedSum(speedSum_),
      speedCount(speedCount_),
      settings(settings_),
      malformed(std::move(malformed_)) {}

void GJamRules::speeds(GJam& jam, std::uint8_t speed, std::uint8_t maxSpeed) const {
    jam.speed = speed;
    jam.maxSpeed = maxSpeed == 0 ? 255 : maxSpeed;
    jam.color = jamColor(jam.speed, jam.maxSpeed, palette);
}

void GJamRules::name(GJam& jam, GNameField field, std::string text,
                     const GFieldPlace& place) {
    std::string& utf8 = field == GNameField::from ? jam.from
                        : field == GNameField::to ? jam.to
                                                  : jam.region;
    std::string& encoded = field == GNameField::from ? jam.from1251
                           : field == GNameField::to ? jam.to1251
                                                     : jam.region1251;
    utf8 = std::move(text);
    if (utf8.size() > maximumNameBytes) {
        throw std::logic_error(std::string(place.label) + " is longer than " +
                               std::to_string(maximumNameBytes) + " bytes. " + malformed);
    }
    try {
        if (!settings.utf8Names) {
            encoded = converter.convert(utf8);
        } else if (isValidUtf8(utf8)) {
            encoded = utf8;
        } else {
            throw std::invalid_argument("Conversion exception");
        }
    } catch (const std::invalid_argument& refused) {
        if (!settings.positionInMessages) throw;
        std::string where = std::string(refused.what()) + ": " + place.label + " of jam " +
                            std::to_string(jam.id);
        const long line = place.line != nullptr ? place.line(place.field) : 0;
        if (line > 0) where += " (line " + std::to_string(line) + ")";
        throw std::invalid_argument(where);
    }
}

void GJamRules::extend(double latitude, double longitude) {
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) return;
    extent.extend(GBounds{false, longitude, latitude, longitude, latitude});
}

// Consecutive vertices more than half a turn of longitude apart are joined the short way,
// across the antimeridian: the line goes on beyond +-180 degrees (the tile cutter wraps its
// tile columns round the world). Only longitudes within +-180 count; others are used as
// read, shifted like the rest of their jam.
double GJamRules::unwrappedLongitude(GJam& jam, double longitude) {
    const bool inWorld = longitude >= -180 && longitude <= 180;
    if (jam.polyline.empty()) {
        longitudeShift = 0;
    } else if (inWorld && previousLongitude >= -180 && previousLongitude <= 180) {
        if (longitude - previousLongitude > 180) longitudeShift -= 360;
        if (longitude - previousLongitude < -180) longitudeShift += 360;
    }
    previousLongitude = longitude;
    // Unshifted vertices stay bit for bit as read (-0 included).
    if (longitudeShift == 0) return longitude;
    jam.crossesAntimeridian = true;
    return longitude + longitudeShift;
}

void GJamRules::vertex(GJam& jam, double latitude, double longitude) {
    const double x = projection.x(unwrappedLongitude(jam, longitude));
    jam.polyline.emplace_back(x, projection.y(latitude));
    extend(latitude, longitude);
}

void GJamRules::finish(GJam&& jam) {
    // A line continued across the antimeridian is drawn on the tiles at both edges of the
    // world: its extent takes every longitude.
    if (jam.crossesAntimeridian && !extent.empty) {
        extent.west = -180;
        extent.east = 180;
    }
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
    jams.emplace(jam.region1251, std::move(jam));
}
