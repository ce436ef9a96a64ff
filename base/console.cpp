#include "base/console.h"

#include <iostream>

#include "base/platform.h"

std::atomic<int> FileGenerationTicks{0};
std::atomic<int> FileGenerationWriters{1};

void printMessage(const std::string& text) {
    std::cerr << platform::localTimeText() << text << std::endl;
}
