#include "input/jam.h"

GColor jamColor(std::uint8_t speed, std::uint8_t maxSpeed, const GPalette& palette) {
    // At or above the limit is free flow; without this a speed far above the limit would
    // show a large deviation and be drawn as a jam.
    if (speed >= maxSpeed) return palette.green;
    if (speed == 0) return palette.darkRed;
    const double limit = maxSpeed;
    const double deviation = static_cast<double>(maxSpeed - speed);
    if (deviation <= 0.25 * limit) return palette.green;
    if (deviation <= 0.5 * limit) return GColor{0.5, 1, 0};
    if (deviation <= 0.75 * limit) return palette.red;
    return GColor{0.75, 0, 0};
}
