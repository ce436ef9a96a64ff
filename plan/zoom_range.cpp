#include "plan/zoom_range.h"

#include <climits>
#include <stdexcept>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of a run of digits; an empty run is 0, a value beyond int is reported as
// INT_MAX, which every range check rejects.
int digitValue(const std::string& text, std::size_t begin, std::size_t end) {
    long long value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

bool inRange(int level) { return level >= MinimumZoom && level <= MaximumZoom; }

}  // namespace

void parseZoomRange(const std::string& text, int& first, int& last) {
    std::size_t leadingEnd = 0;
    while (leadingEnd < text.size() && isDigit(text[leadingEnd])) ++leadingEnd;
    first = digitValue(text, 0, leadingEnd);
    if (!inRange(first)) throw std::invalid_argument("First zoom param out of range [ 9 - 17 ]");

    std::size_t trailingBegin = text.size();
    while (trailingBegin > 0 && isDigit(text[trailingBegin - 1])) --trailingBegin;
    last = digitValue(text, trailingBegin, text.size());
    if (!inRange(last)) throw std::invalid_argument("Second zoom param out of range [ 9 - 17 ]");
}
