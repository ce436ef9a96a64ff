/*
 * Scales a style's outline to tile pixels, and spells an outline out as digest text.
 */
#include "tilepath/style_outline.h"

#include "storing/tilejson.h"

GCairo::GOutline outlineOf(const GStyle* style, int scale) {
    GCairo::GOutline outline;
    if (style != nullptr) {
        outline.color = style->outline;
        // Width 3 at scale 2 gives 6.
        outline.width = style->outlineWidth * scale;
    }
    return outline;
}

std::string outlineText(const GCairo::GOutline& outline) {
    // Width alone decides: zero or less gives empty text, whatever the colour.
    if (outline.width <= 0) return std::string();
    return "outline " + numberText(outline.color.red) + " " + numberText(outline.color.green) +
           " " + numberText(outline.color.blue) + " " + numberText(outline.color.alpha) + " " +
           numberText(outline.width);
}
