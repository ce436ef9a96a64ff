#include "input/region_list.h"

#include <fstream>
#include <stdexcept>

#include "input/text_converter.h"

std::set<std::string> readRegionList(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::invalid_argument("The region list " + path + " cannot be read.");
    std::set<std::string> regions;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!isValidUtf8(line)) {
            throw std::invalid_argument("The region list " + path + ": line " +
                                        std::to_string(number) + " is not UTF-8.");
        }
        regions.insert(line);
    }
    return regions;
}
