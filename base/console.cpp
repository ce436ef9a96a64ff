/*
 * Stamps messages with the local time and writes them to standard error, or appends them to the
 * innermost GHeldMessages on the calling thread; outer links nested instances into a stack headed
 * by heldMessages.
 */
#include "base/console.h"

#include <iostream>

#include "base/platform.h"

std::atomic<int> FileGenerationTicks{0};
std::atomic<int> FileGenerationWriters{1};

namespace {
thread_local GHeldMessages* heldMessages = nullptr;
}

void printMessage(const std::string& text) {
    if (heldMessages != nullptr) {
        heldMessages->lines += platform::localTimeText() + text + "\n";
        return;
    }
    std::cerr << platform::localTimeText() << text << std::endl;
}

GHeldMessages::GHeldMessages() : outer(heldMessages) { heldMessages = this; }

// Hands collecting back to the enclosing instance, so instances must end in reverse order of
// creation; lines not taken by then are dropped.
GHeldMessages::~GHeldMessages() { heldMessages = outer; }

std::string GHeldMessages::take() {
    std::string taken;
    taken.swap(lines);
    return taken;
}

void releaseMessages(const std::string& lines) {
    if (!lines.empty()) std::cerr << lines << std::flush;
}
