/*
 * Turns environment variables into the limits of a run, with a built-in default for a variable
 * that is unset. A variable that is set goes through one strict parser, so an empty or malformed
 * value throws instead of counting as unset. The worker count is also capped at 1024, whichever
 * source it comes from.
 */
#include "plan/environment.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// The value of a variable that must be a positive integer of at most maximumDigits digits.
long long positiveInteger(const char* variable, const char* text, std::size_t maximumDigits) {
    const std::string value = text;
    // The length is bounded before strtoll runs, and the callers' limits of 9, 15 and 7 digits all
    // fit a long long, so the conversion can't overflow. Signs and spaces fail the digit test, and
    // "0" fails the count test below.
    bool digits = !value.empty() && value.size() <= maximumDigits;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    const long long count = digits ? std::strtoll(value.c_str(), nullptr, 10) : 0;
    if (count < 1) {
        throw std::invalid_argument(std::string(variable) + " must be a positive integer, not \"" +
                                    value + "\"");
    }
    return count;
}

}  // namespace

int tileWorkersFromEnvironment() {
    const char* text = std::getenv("JAMTILES_THREADS");
    if (text == nullptr) {
        const unsigned hardware = std::thread::hardware_concurrency();
        // The standard library returns 0 when the thread count is unknown.
        return hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 1024u));
    }
    return static_cast<int>(std::min(positiveInteger("JAMTILES_THREADS", text, 9), 1024LL));
}

std::size_t maximumTilesFromEnvironment() {
    const char* text = std::getenv("JAMTILES_MAX_TILES");
    if (text == nullptr) return 4000000;
    return static_cast<std::size_t>(positiveInteger("JAMTILES_MAX_TILES", text, 15));
}

std::string memoryBoundText(std::size_t memoryMiB, bool fromOption) {
    if (!fromOption && std::getenv("JAMTILES_MAX_MEMORY_MB") != nullptr) {
        return "JAMTILES_MAX_MEMORY_MB=" + std::to_string(memoryMiB);
    }
    return "--max-memory " + std::to_string(memoryMiB) + " MiB";
}

std::size_t maximumMemoryFromEnvironment(bool optionsGiven) {
    const char* text = std::getenv("JAMTILES_MAX_MEMORY_MB");
    if (text == nullptr) return optionsGiven ? 1536 : 0;
    return static_cast<std::size_t>(positiveInteger("JAMTILES_MAX_MEMORY_MB", text, 7));
}
