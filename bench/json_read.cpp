// The read of a snapshot as JSON against the read of the same jams as XML, through the
// program's readers (bytes from the file, jams built by the jam rules), and the two JSON
// parsers the project can use, parsing only: nlohmann-json's tree and simdjson's.
//
//     jamtiles_json_read SNAPSHOT.xml SNAPSHOT.geojson [THREADS ...]
//
// Prints one JSON object: medians of five runs in seconds, the readers' alternating.
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/platform.h"
#include "input/input_formats.h"
#include "zoom/mercator.h"

namespace {

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The batch's read: the file's bytes (with one worker the XML reader opens the file
// itself), then the reader.
std::size_t readSnapshot(const std::string& format, const std::string& path, int threads) {
    std::string bytes;
    if (format != "xml" || threads > 1) platform::readRegularFile(path, bytes);
    const GSnapshotInput input{bytes, path, false, {}, nullptr};
    GJamMap jams;
    std::int64_t speedSum = 0;
    int speedCount = 0;
    GReaderSettings settings;
    settings.positionInMessages = true;
    const GProjection projection{GMercator::GMCalculus::mercatorX,
                                 GMercator::GMCalculus::mercatorY};
    inputFormatOf(format, bytes)
        .reader()
        .read(input, projection, settings, threads, jams, speedSum, speedCount);
    return jams.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: jamtiles_json_read SNAPSHOT.xml SNAPSHOT.geojson [THREADS ...]\n";
        return 1;
    }
    const std::string xml = argv[1], geojson = argv[2];
    std::vector<int> threadCounts;
    for (int k = 3; k < argc; ++k) threadCounts.push_back(std::stoi(argv[k]));
    if (threadCounts.empty()) threadCounts.push_back(1);
    const int rounds = 5;

    std::string bytes;
    platform::readRegularFile(geojson, bytes);
    std::vector<double> nlohmannTimes, simdjsonTimes;
    simdjson::dom::parser parser;
    for (int k = 0; k < rounds; ++k) {
        nlohmannTimes.push_back(secondsOf([&] {
            const nlohmann::json document = nlohmann::json::parse(bytes);
            if (document.is_null()) std::cerr << "empty\n";
        }));
        simdjsonTimes.push_back(secondsOf([&] {
            simdjson::dom::element document;
            if (parser.parse(bytes).get(document) != simdjson::SUCCESS) std::cerr << "refused\n";
        }));
    }
    std::cout << "{\"bytes\": " << bytes.size()
              << ", \"parse\": {\"nlohmann\": " << median(nlohmannTimes)
              << ", \"simdjson\": " << median(simdjsonTimes) << "}, \"read\": [";
    for (std::size_t t = 0; t < threadCounts.size(); ++t) {
        const int threads = threadCounts[t];
        std::vector<double> xmlTimes, jsonTimes;
        std::size_t xmlJams = 0, jsonJams = 0;
        for (int k = 0; k < rounds; ++k) {
            xmlTimes.push_back(secondsOf([&] { xmlJams = readSnapshot("xml", xml, threads); }));
            jsonTimes.push_back(
                secondsOf([&] { jsonJams = readSnapshot("geojson", geojson, threads); }));
        }
        std::cout << (t == 0 ? "" : ", ") << "{\"threads\": " << threads
                  << ", \"jams\": " << xmlJams << ", \"jsonJams\": " << jsonJams
                  << ", \"xml\": " << median(xmlTimes) << ", \"geojson\": " << median(jsonTimes)
                  << "}";
    }
    std::cout << "]}" << std::endl;
    return 0;
}
