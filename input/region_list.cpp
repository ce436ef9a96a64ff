/*
 * Reads a list of region names, one a line, into a set. The whole file is loaded first under a
 * size limit, then cut at its line feeds, each line being checked before it is inserted. The first
 * bad line throws, so a caller gets the complete set or none.
 */
#include "input/region_list.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/platform.h"
#include "input/jam_rules.h"
#include "input/text_converter.h"

std::set<std::string> readRegionList(const std::string& path) {
    std::string bytes;
    if (!platform::readRegularFile(path, bytes, nullptr, maximumRegionListBytes)) {
        // Copied at once, since building the message strings may change errno.
        const int error = errno;
        const std::string list = "The region list " + path;
        if (error == EINVAL) throw std::invalid_argument(list + " is not a regular file.");
        if (error == EFBIG) {
            throw std::invalid_argument(list + " is larger than " +
                                        std::to_string(maximumRegionListBytes >> 20) + " MiB.");
        }
        throw std::invalid_argument(list + " cannot be read (" + std::strerror(error) + ").");
    }
    // Editors on Windows begin UTF-8 files with a byte-order mark; it is no part of a name.
    std::size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::set<std::string> regions;
    // number goes up for blank lines too, so a message gives the line an editor shows.
    for (int number = 1; at < bytes.size(); ++number) {
        std::size_t end = bytes.find('\n', at);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(at, end - at);
        // Without a final line feed this goes one past the size, which ends the loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!isValidUtf8(line)) {
            throw std::invalid_argument("The region list " + path + ": line " +
                                        std::to_string(number) + " is not UTF-8.");
        }
        if (line.size() > GJamRules::maximumNameBytes) {
            throw std::invalid_argument("The region list " + path + ": line " +
                                        std::to_string(number) + " is longer than " +
                                        std::to_string(GJamRules::maximumNameBytes) +
                                        " bytes, the longest region name a snapshot may hold.");
        }
        // A name listed twice is kept once.
        regions.insert(line);
    }
    return regions;
}
