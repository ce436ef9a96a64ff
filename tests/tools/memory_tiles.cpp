// Runs jamtiles on its usual arguments with the tiles kept in memory (GMemoryStore) instead
// of written to OUTPUT_DIR, and prints "SHA256 NAME" for every file the store holds, by
// name; the run's console lines go to standard error. For the test that compares the
// in-memory store with the tree.
#include <cstdio>
#include <iostream>
#include <memory>

#include "driver/options.h"
#include "driver/run.h"
#include "encoding/tile_stamp.h"
#include "storing/memory_store.h"

int main(int argc, char** argv) {
    GPlan options;
    const int parsed = parseCommandLine(argc, argv, options);
    if (parsed >= 0) return parsed;
    std::unique_ptr<GMemoryStore> store;
    // The run's own lines are not the listing.
    std::streambuf* console = std::cout.rdbuf(std::cerr.rdbuf());
    const int code = runJamtiles(options, [&](const GTileNaming& naming) {
        store = std::make_unique<GMemoryStore>(naming);
        return store.get();
    });
    std::cout.rdbuf(console);
    if (code != 0 || !store) return code == 0 ? 1 : code;
    for (const auto& file : store->files()) {
        const GDigest digest = sha256(file.second.data(), file.second.size());
        for (unsigned char byte : digest) std::printf("%02x", byte);
        std::printf(" %s\n", file.first.c_str());
    }
    return 0;
}
