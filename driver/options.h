// The command line: `jamtiles ZOOMS SNAPSHOT.xml OUTPUT_DIR` (the default mode), or with
// options first, `jamtiles [OPTIONS] ZOOMS SNAPSHOT.xml OUTPUT_DIR`, read into the plan.
// Used by the entry point and the server's command line.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "plan/plan.h"

// The usage line of the option form.
extern const char* const OptionUsage;

// Reads argv into the plan and checks it (plan/plan.h: batchRefusal; the zoom range, the
// files it names and the limits are prepared by the run). Returns -1 when the run should
// go ahead with the plan filled in, else the exit code of a run that ends here: 0 after
// --help or --version, 1 after the default mode's usage line (fewer than three arguments)
// or an option error (a one-line message and the usage line on standard error).
int parseCommandLine(int argc, char** argv, GPlan& plan);

// Adds the options that choose how the jams are drawn (--driving-side into drivingSide,
// --left-hand-regions, --style), as the batch and the server both take them.
void addDrawingOptions(CLI::App& app, GPlan& plan, std::string& drivingSide);
// --input and --property, of the batch (standardInput: "-" reads it) and the server; after
// the parse, inputFormatGiven sets the plan's format to "auto" (recognised from the
// content) when --input was not given.
void addInputOptions(CLI::App& app, GPlan& plan, bool standardInput);
void inputFormatGiven(const CLI::App& app, GPlan& plan);
// The side of a --driving-side value ("" when not given).
GDrivingSide drivingSideOf(const std::string& text);
