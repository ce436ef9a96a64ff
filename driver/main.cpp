// Entry point of jamtiles: reads a jam snapshot and writes its map tiles for a range of
// zoom levels. Parses argv and runs; failures map to exit code 1 (driver/run.cpp).
#include "driver/options.h"
#include "driver/run.h"
#include "storing/output_file.h"

int main(int argc, char** argv) {
    removeTemporariesOnTermination();
    GRunOptions options;
    const int exitCode = parseCommandLine(argc, argv, options);
    if (exitCode >= 0) return exitCode;
    return runJamtiles(options);
}
