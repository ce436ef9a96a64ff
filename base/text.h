// Decimal text of numbers as the tile names and files write them.
#pragma once

#include <charconv>
#include <string>

// Decimal text of an int as the classic locale writes it: "-3", "17", "1527".
inline std::string intToText(int value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}
