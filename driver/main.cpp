// Entry point of jamtiles: reads a jam snapshot and writes its map tiles for a range of
// zoom levels. Parses argv and runs; failures map to exit code 1 (driver/run.cpp).
#include "driver/options.h"
#include "driver/run.h"
#include "driver/serve.h"

#include <cstring>
#include "storing/output_file.h"

int main(int argc, char** argv) {
    // "serve" is never a zoom range: the batch's own arguments keep their meaning.
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return runServe(argc - 1, argv + 1);
    removeTemporariesOnTermination();
    GPlan plan;
    const int exitCode = parseCommandLine(argc, argv, plan);
    if (exitCode >= 0) return exitCode;
    return runJamtiles(plan);
}
