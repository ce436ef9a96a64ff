/*
 * Reads a style file into a GStyle, sorts speeds into its classes, and writes its legend as JSON.
 * The file is parsed with bounded nesting and then checked field by field; the first fault throws
 * std::invalid_argument naming the file and, where there is one, the field. Those checks establish
 * what classOf relies on: at least one class, bounds in strict order, and a last class without a
 * bound. Class numbers are positions in classes, and the number just after them stands for closed
 * roads, in classOf and in the legend alike.
 */
#include "input/style.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "base/platform.h"
#include "input/json_limits.h"

namespace {

using Json = nlohmann::json;

// refuse() does not return, so code after a check may take it as passed: a get<>() or an index
// below one needs no further test of its own.
class GStyleReader {
  public:
    explicit GStyleReader(const std::string& path_) : path(path_) {}

    [[noreturn]] void refuse(const std::string& field, const std::string& why) const {
        throw std::invalid_argument("Style " + path + ": " + (field.empty() ? "" : field + ": ") +
                                    why + ".");
    }

    // Only the fields named may be present.
    void onlyFields(const Json& object, const std::string& where,
                    std::initializer_list<const char*> fields) const {
        // Tested first because the loop below needs an object's keys. where is empty for the
        // document itself, so a stray key is reported as "colour" there and as "classes[1].colour"
        // inside a class.
        if (!object.is_object()) refuse(where, "must be an object");
        const std::set<std::string> known(fields.begin(), fields.end());
        for (const auto& item : object.items()) {
            if (!known.count(item.key())) {
                const std::string key = printableJsonText(item.key());
                refuse(where.empty() ? key : where + "." + key, "unknown field");
            }
        }
    }

    GColor colour(const Json& value, const std::string& field) const {
        GColor color;
        const char* form = "must be \"#rrggbb\", \"#rrggbbaa\" or [red, green, blue(, alpha)] "
                           "with each channel from 0 to 1";
        if (value.is_string()) {
            const std::string text = value.get<std::string>();
            // The alpha of 255 stands when only six digits are given.
            unsigned channels[4] = {0, 0, 0, 255};
            // Meaningful only for a text that is not empty; the condition below tests for that
            // before it looks at digits or text[0].
            const std::size_t digits = text.size() - 1;
            if (text.empty() || text[0] != '#' || (digits != 6 && digits != 8) ||
                text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos) {
                refuse(field, "\"" + printableJsonText(text) + "\" " + form);
            }
            for (std::size_t k = 0; k < digits / 2; ++k) {
                // The characters were checked to be hexadecimal, so stoul has digits to read in
                // each pair. "#ff800080" gives 255, 128, 0 and 128, so green and alpha are both
                // about 0.502.
                channels[k] = static_cast<unsigned>(std::stoul(text.substr(1 + 2 * k, 2), nullptr, 16));
            }
            color.red = channels[0] / 255.0;
            color.green = channels[1] / 255.0;
            color.blue = channels[2] / 255.0;
            color.alpha = channels[3] / 255.0;
            return color;
        }
        if (!value.is_array() || (value.size() != 3 && value.size() != 4)) {
            // value can be anything here, even nested arrays. dump() recurses through it, and the
            // depth limit of the parse bounds that recursion.
            refuse(field, value.dump() + " " + form);
        }
        // A list of three leaves alpha at 1, opaque.
        double channels[4] = {0, 0, 0, 1};
        for (std::size_t k = 0; k < value.size(); ++k) {
            if (!value[k].is_number() || !(value[k].get<double>() >= 0) ||
                value[k].get<double>() > 1) {
                refuse(field, value.dump() + " " + form);
            }
            channels[k] = value[k].get<double>();
        }
        color.red = channels[0];
        color.green = channels[1];
        color.blue = channels[2];
        color.alpha = channels[3];
        return color;
    }

    double number(const Json& value, const std::string& field, double low, double high,
                  bool lowIncluded) const {
        if (!value.is_number()) refuse(field, "must be a number");
        const double v = value.get<double>();
        // high is always allowed, low only on request, and the message's opening bracket shows
        // which: a max_delay of 0 is reported as "0 is outside (0.0, 1.0]".
        if (!(lowIncluded ? v >= low : v > low) || !(v <= high)) {
            refuse(field, value.dump() + " is outside " + (lowIncluded ? "[" : "(") +
                              Json(low).dump() + ", " + Json(high).dump() + "]");
        }
        return v;
    }

    std::string text(const Json& value, const std::string& field) const {
        if (!value.is_string()) refuse(field, "must be a string");
        return value.get<std::string>();
    }

    GStyleClass styleClass(const Json& value, const std::string& field, bool absolute,
                           bool last) const {
        // Only the bound that fits classes_by is a known field, so a min_speed in a relative style
        // is refused as unknown.
        const char* boundName = absolute ? "min_speed" : "max_delay";
        onlyFields(value, field, {"label", "color", boundName});
        GStyleClass result;
        if (value.contains("label")) result.label = text(value["label"], field + ".label");
        if (!value.contains("color")) refuse(field + ".color", "is missing");
        result.color = colour(value["color"], field + ".color");
        if (value.contains(boundName)) {
            // The last class must be open-ended, or classOf could find no class for some speeds.
            // Every class before it must have a bound, which the order check in read() counts on.
            if (last) {
                refuse(field + "." + boundName,
                       "the last class takes every speed left and has no bound");
            }
            result.bounded = true;
            // A min_speed may be 0, as a speed can be; a max_delay is a share of the speed limit
            // and must be above 0.
            result.bound = absolute ? number(value[boundName], field + "." + boundName, 0, 255, true)
                                    : number(value[boundName], field + "." + boundName, 0, 1, false);
        } else if (!last) {
            refuse(field + "." + boundName, "is missing (every class but the last has one)");
        }
        return result;
    }

    GStyle read() const {
        std::string bytes;
        if (!platform::readRegularFile(path, bytes)) {
            // Saved before the message strings are built, which could change it.
            const int error = errno;
            if (error == EINVAL) refuse("", "is not a regular file");
            refuse("", std::string("cannot be read (") + std::strerror(error) + ")");
        }
        Json document;
        try {
            document = parseBoundedJson(bytes);
        } catch (const GJsonRefusal& refused) {
            // Parse failures become the same exception as every other fault of a style, with the
            // member's path kept where the parser knew it.
            refuse(refused.field, refused.description);
        }
        onlyFields(document, "", {"$schema", "name", "description", "classes_by", "classes",
                                  "closed", "free_flow", "outline", "line_widths"});
        GStyle style;
        if (document.contains("name")) style.name = text(document["name"], "name");
        // Only the type is checked; the description is not kept in the style.
        if (document.contains("description")) text(document["description"], "description");
        // Read before the classes, because absolute decides which bound each class must carry and
        // which way the bounds must run.
        if (document.contains("classes_by")) {
            const std::string by = text(document["classes_by"], "classes_by");
            if (by != "relative" && by != "absolute") {
                refuse("classes_by",
                       "\"" + printableJsonText(by) + "\" must be \"relative\" or \"absolute\"");
            }
            style.absolute = by == "absolute";
        }
        if (!document.contains("classes")) refuse("classes", "is missing");
        const Json& classes = document["classes"];
        // The lower limit matters to classOf and the legend, which count on a class 0.
        if (!classes.is_array() || classes.empty() || classes.size() > 15) {
            refuse("classes", "must be an array of 1 to 15 classes");
        }
        for (std::size_t k = 0; k < classes.size(); ++k) {
            const std::string field = "classes[" + std::to_string(k) + "]";
            style.classes.push_back(styleClass(classes[k], field, style.absolute,
                                               k + 1 == classes.size()));
            // The class before is not the last, so styleClass() has made sure it has a bound. The
            // last class has none and is skipped.
            if (k > 0 && style.classes[k].bounded) {
                const double before = style.classes[k - 1].bound, now = style.classes[k].bound;
                // Equal bounds are refused too. classOf takes the first class that fits, so with
                // relative bounds 0.5 and then 0.25 the second class could never be chosen;
                // absolute bounds must fall for the same reason, as 80 and then 50.
                if (style.absolute ? !(now < before) : !(now > before)) {
                    refuse(field + (style.absolute ? ".min_speed" : ".max_delay"),
                           style.absolute ? "must be below the class before's"
                                          : "must be above the class before's");
                }
            }
        }
        if (document.contains("closed")) {
            onlyFields(document["closed"], "closed", {"label", "color"});
            style.hasClosed = true;
            if (document["closed"].contains("label")) {
                style.closed.label = text(document["closed"]["label"], "closed.label");
            }
            if (!document["closed"].contains("color")) refuse("closed.color", "is missing");
            style.closed.color = colour(document["closed"]["color"], "closed.color");
        }
        if (document.contains("free_flow")) {
            const std::string shown = text(document["free_flow"], "free_flow");
            if (shown != "show" && shown != "hide") {
                refuse("free_flow",
                       "\"" + printableJsonText(shown) + "\" must be \"show\" or \"hide\"");
            }
            style.hideFreeFlow = shown == "hide";
        }
        if (document.contains("outline")) {
            const Json& outline = document["outline"];
            onlyFields(outline, "outline", {"color", "width"});
            if (!outline.contains("color")) refuse("outline.color", "is missing");
            if (!outline.contains("width")) refuse("outline.width", "is missing");
            style.outline = colour(outline["color"], "outline.color");
            style.outlineWidth = number(outline["width"], "outline.width", 0, 8, false);
        }
        if (document.contains("line_widths")) {
            const Json& widths = document["line_widths"];
            if (!widths.is_object()) refuse("line_widths", "must be an object of zoom levels");
            for (const auto& item : widths.items()) {
                const std::string field = "line_widths." + printableJsonText(item.key());
                int zoom = 0;
                char extra = 0;
                // sscanf returns 1 only if nothing follows the number, so "12x" fails. Comparing
                // with the number written back refuses other spellings of it, such as "09", "+9"
                // or " 12".
                if (std::sscanf(item.key().c_str(), "%d%c", &zoom, &extra) != 1 || zoom < 9 ||
                    zoom > 17 || item.key() != std::to_string(zoom)) {
                    refuse(field, "is not a zoom level from 9 to 17");
                }
                style.lineWidths[zoom] = number(item.value(), field, 0, 32, false);
            }
        }
        return style;
    }

  private:
    std::string path;
};

}  // namespace

int GStyle::classOf(std::uint8_t speed, std::uint8_t maxSpeed) const {
    // In a relative style this comes before the closed test, so a jam with both speed and limit 0
    // is class 0, not closed. An absolute style ignores the limit and goes straight on.
    if (!absolute && speed >= maxSpeed) return 0;
    if (hasClosed && speed == 0) return static_cast<int>(classes.size());
    // The built-in rule's own arithmetic: the deviation and the bound times the limit.
    const double limit = maxSpeed;
    // Multiplying the bound by the limit avoids a division. With bounds 0.25 and 0.5, a speed of
    // 60 under a limit of 100 deviates by 40: more than 25, not more than 50, so class 1. In an
    // absolute style with bounds 80 and 50, the same speed is also class 1.
    const double deviation = static_cast<double>(maxSpeed - speed);
    for (std::size_t k = 0; k < classes.size(); ++k) {
        const GStyleClass& c = classes[k];
        if (!c.bounded) return static_cast<int>(k);
        if (absolute ? speed >= c.bound : deviation <= c.bound * limit) return static_cast<int>(k);
    }
    // A style read from a file returns inside the loop at the latest with its last, unbounded
    // class.
    return static_cast<int>(classes.size()) - 1;
}

GStyle readStyleFile(const std::string& path) { return GStyleReader(path).read(); }

std::string colourText(const GColor& color) {
    // Rounds to the nearest byte, so a channel read from two hex digits is written as the same
    // two, and an alpha of 0.5 (127.5) becomes 80.
    auto byte = [](double channel) { return static_cast<int>(std::lround(channel * 255)); };
    // Room for the longest form: the #, eight digits and the terminating NUL.
    char text[10];
    // An opaque colour takes the short form, so "#rrggbbff" in a style comes out as "#rrggbb".
    if (color.alpha < 1) {
        std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", byte(color.red), byte(color.green),
                      byte(color.blue), byte(color.alpha));
    } else {
        std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(color.red), byte(color.green),
                      byte(color.blue));
    }
    return text;
}

std::string styleLegendJson(const GStyle& style) {
    Json legend;
    legend["name"] = style.name;
    legend["classes_by"] = style.absolute ? "absolute" : "relative";
    Json classes = Json::array();
    // Runs one past the classes to reach the closed entry, under the number classOf returns for
    // it; a style without one stops there.
    for (std::size_t k = 0; k <= style.classes.size(); ++k) {
        if (k == style.classes.size() && !style.hasClosed) break;
        const GStyleClass& c = style.styleClass(static_cast<int>(k));
        Json entry;
        entry["class"] = k;
        entry["label"] = c.label;
        entry["color"] = colourText(c.color);
        if (k == style.classes.size()) entry["closed"] = true;
        if (c.bounded) entry[style.absolute ? "min_speed" : "max_delay"] = c.bound;
        // Hiding free flow marks the whole of class 0, including the jams a relative style puts
        // there for a small deviation.
        if (k == 0 && style.hideFreeFlow) entry["hidden"] = true;
        classes.push_back(entry);
    }
    legend["classes"] = classes;
    legend["free_flow"] = style.hideFreeFlow ? "hide" : "show";
    return legend.dump();
}
