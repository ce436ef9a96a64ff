// Decimal text of numbers as the tile names and files write them.
#pragma once

#include <charconv>
#include <string>

// Appends the decimal text of an int as the classic locale writes it: "-3", "17", "1527".
inline void appendIntText(std::string& out, int value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// The decimal text of an int, as appendIntText writes it.
inline std::string intToText(int value) {
    std::string text;
    appendIntText(text, value);
    return text;
}
