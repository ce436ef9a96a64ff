// `jamtiles serve [OPTIONS] SNAPSHOT.xml`: the tile server, from its command line to its
// exit. Called by the entry point when the first argument is "serve".
#pragma once

// argv[0] is "serve". Returns the exit code: 0 after --help or a stop by SIGTERM/SIGINT,
// 1 after a bad option or when the server cannot start.
int runServe(int argc, char** argv);
