// libFuzzer target: arbitrary bytes as a JSON document through the bounded parse. What it
// takes must be what the JSON library's own parse gives; what it refuses for depth must be
// nested too deep on the raw bytes; what it refuses otherwise the library refuses too; and
// every document within the bound that the library takes, it takes.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "input/json_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The library's parse ends at a NUL byte, as at the end of a C string.
    const bool deep = jsonTooDeepAt(text.substr(0, text.find('\0'))) != std::string::npos;
    nlohmann::json theirs;
    bool theirsTaken = false;
    try {
        theirs = nlohmann::json::parse(text);
        theirsTaken = true;
    } catch (const nlohmann::json::exception&) {
    }
    try {
        const nlohmann::json ours = parseBoundedJson(text);
        if (deep || !theirsTaken || ours != theirs || ours.dump() != theirs.dump()) {
            __builtin_trap();
        }
    } catch (const GJsonRefusal& refused) {
        const bool tooDeep = refused.kind == GJsonRefusal::Kind::depth;
        if ((tooDeep && !deep) || (!tooDeep && theirsTaken)) __builtin_trap();
        // A message is printed whole: no NUL may cut it.
        if (refused.field.find('\0') != std::string::npos ||
            refused.description.find('\0') != std::string::npos) {
            __builtin_trap();
        }
    }
    return 0;
}
