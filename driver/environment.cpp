/*
 * Takes the tile worker count from the environment or the hardware and caps it at 1024 either way.
 */
#include "driver/environment.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

int tileWorkersFromEnvironment() {
    const char* text = std::getenv("JAMTILES_THREADS");
    if (text == nullptr) {
        const unsigned hardware = std::thread::hardware_concurrency();
        return hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 1024u));
    }
    const std::string value = text;
    // Nine digits fit a long, so strtol cannot overflow: 5000 becomes 1024, while "+4", "0" and
    // ten digits are refused.
    bool digits = !value.empty() && value.size() <= 9;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    const long count = digits ? std::strtol(value.c_str(), nullptr, 10) : 0;
    if (count < 1) {
        throw std::invalid_argument("JAMTILES_THREADS must be a positive integer, not \"" + value +
                                    "\"");
    }
    return static_cast<int>(std::min(count, 1024L));
}
