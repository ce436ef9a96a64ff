/*
 * Turns the command line into a GPlan in one of two ways. When the first argument does not start
 * with two dashes, three arguments are copied as they stand; otherwise the CLI11 parser fills the
 * plan's fields and some local variables, which are turned into enums and numbers once parsing has
 * succeeded. Values are checked partly inside the parser and partly after it, and both kinds of
 * failure are reported on standard error with the usage line. The functions that add options bind
 * references to their arguments, which have to outlive the parse.
 */
#include "driver/options.h"

#include "input/geojson/geojson_format.h"
#include "input/input_formats.h"
#include "input/jam_rules.h"
#include "input/json_limits.h"
#include "input/region_list.h"
#include "input/text_converter.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

const char* const OptionUsage = "Usage: jamtiles [OPTIONS] ZOOMS SNAPSHOT.xml OUTPUT_DIR";

namespace {

const char* const description =
    "Renders a snapshot of road-traffic jams (an XML file of polylines with speeds and\n"
    "names) into transparent map tiles, one directory per zoom level, each PNG tile beside\n"
    "a .js file that lists the jam pieces on it for hit-testing in a web map.\n\n"
    "  ZOOMS          one zoom level (17) or a range (9-17) within 9..17\n"
    "  SNAPSHOT.xml   the jam snapshot\n"
    "  OUTPUT_DIR     an existing directory; a directory per zoom level is made in it\n"
    "                 (with --format mbtiles or pmtiles: the archive's path)\n\n"
    "Without options the program runs exactly as it always has (EPSG:3395 tiles named\n"
    "ZOOM/COLUMN_ROW.png, names in WINDOWS-1251). Options come before the arguments; with\n"
    "any option given, OUTPUT_DIR/tiles.json (TileJSON 3.0.0) is written after the last\n"
    "level.";

// The defaults quoted in this text are plain characters, not built from constants as some option
// texts are, so a default changed elsewhere has to be changed here too.
const char* const footer =
    "Tile server:\n"
    "  jamtiles serve [OPTIONS] SNAPSHOT.xml   serves the tiles over HTTP from the snapshot\n"
    "                         in memory, following the file (jamtiles serve --help)\n\n"
    "Environment:\n"
    "  JAMTILES_THREADS=N     tile workers (default: every hardware thread); --threads wins\n"
    "  JAMTILES_MAX_TILES=N   most tiles of one zoom level (default 4000000); --max-tiles\n"
    "                         wins\n"
    "  JAMTILES_MAX_MEMORY_MB=N  memory bound of a run (default with options: 1536; without\n"
    "                         options, none); --max-memory wins\n\n"
    "Exit codes:\n"
    "  0  every tile of every level was written in full (also after --help, --version)\n"
    "  1  a failure (the report, then the message on standard error), a bad option, or the\n"
    "     usage line";

// The second character is read only when the first is a dash, so an empty argument is not read
// past its terminating zero. A single dash, as in "-h", does not count.
bool startsWithDashes(const char* text) { return text[0] == '-' && text[1] == '-'; }

}  // namespace

// The parser keeps references to drivingSide and the plan's fields and writes them during the
// parse, so they must still exist then. The caller passes drivingSide empty; if it is still empty
// after the parse, drivingSideOf reports the side as not given.
void addDrawingOptions(CLI::App& app, GPlan& plan, std::string& drivingSide) {
    app.add_option("--driving-side", drivingSide,
                   "right: every jam line is drawn on the right-hand side of its direction of "
                   "travel (the default); left: on the left-hand side, where traffic keeps "
                   "left, with the arrowheads mirrored")
        ->check(CLI::IsMember({"right", "left"}));
    // The shift turns bytes into whole MiB for the help text: 1048576 >> 20 is 1, and a limit
    // below one MiB would read as 0.
    app.add_option("--left-hand-regions", plan.leftHandRegionsFile,
                   "FILE: one region name a line (UTF-8, as the snapshot's region elements "
                   "spell them) whose jams are drawn on the left; the others follow "
                   "--driving-side. A regular file of at most " +
                       std::to_string(maximumRegionListBytes >> 20) + " MiB, names of at most " +
                       std::to_string(GJamRules::maximumNameBytes) +
                       " bytes; a byte-order mark at its start is no part of the first name");
    app.add_option("--style", plan.styleFile,
                   "FILE: a JSON map style (styles/*.json, schema styles/style.schema.json): "
                   "colour classes by relative or absolute speed, a class for closed roads, "
                   "free flow shown or hidden, an outline, line widths per zoom level. A "
                   "regular file; arrays and objects nested at most " +
                       std::to_string(maximumJsonDepth) + " deep");
}

// standardInput changes the help text alone; it neither allows nor forbids "-" as the snapshot.
void addInputOptions(CLI::App& app, GPlan& plan, bool standardInput) {
    app.add_option("--input", plan.inputFormat,
                   std::string("xml, geojson (a FeatureCollection of LineString features) or "
                               "waze (a Waze jams feed); default: recognised from the content") +
                       (standardInput ? ". SNAPSHOT - reads standard input" : ""))
        ->check(CLI::IsMember(inputFormatNames()));
    // Without allow_extra_args(false) a list option goes on taking the arguments after it, so
    // "--property speed=v 17" would pull the zoom level in as a second property.
    app.add_option("--property", plan.properties,
                   "FIELD=NAME: read a GeoJSON feature's speed, maxSpeed, region, from or to "
                   "from its property NAME (repeatable)")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](std::string& value) {
                // Setting the value on a temporary only tests the text; the plan keeps the raw
                // FIELD=NAME strings. To CLI11 an empty string returned means accepted, and other
                // text is the error message.
                return GPropertyNames().set(value)
                           ? std::string()
                           : "must be FIELD=NAME with FIELD one of speed, maxSpeed, region, "
                             "from, to, not \"" + value + "\"";
            },
            ""));
}

// Runs with options ask for "auto" unless told a format, while the bare form keeps the plan's
// initial value. The count is known only after the parse.
void inputFormatGiven(const CLI::App& app, GPlan& plan) {
    if (app.count("--input") == 0) plan.inputFormat = "auto";
}

// Text other than the two words, such as the empty string of an option left out, becomes notGiven,
// so that later code can tell the default from an explicit "right".
GDrivingSide drivingSideOf(const std::string& text) {
    return text == "left" ? GDrivingSide::left
           : text == "right" ? GDrivingSide::right
                             : GDrivingSide::notGiven;
}

// Returns -1 when the plan is ready to run; any other value is the exit code, 0 after the help or
// version text and 1 after an error. main goes on only for a negative value.
int parseCommandLine(int argc, char** argv, GPlan& plan) {
    // The first argument alone picks the form: "jamtiles 17 a.xml out --sync" is the bare form,
    // and its --sync is ignored. This path leaves plan.given as it was and does not ask
    // batchRefusal.
    if (argc < 2 || !startsWithDashes(argv[1])) {
        if (argc < 4) {
            std::cout << "[Zoom range <9-17 or just 17>] [XML file] [dir to store files]"
                      << std::endl;
            return 1;
        }
        // Arguments after the third are ignored.
        plan.zooms = argv[1];
        plan.snapshot = argv[2];
        plan.output = argv[3];
        return -1;
    }

    CLI::App app(description, "jamtiles");
    app.footer(footer);
    // Naming only the long form replaces CLI11's default of "-h,--help", so -h after another
    // option is reported as unexpected.
    app.set_help_flag("--help", "Print this help and exit");
    app.set_version_flag("--version", JAMTILES_VERSION, "Print the version and exit");
    // This and the strings below hold a choice as typed, and their initial values are what an
    // option left out means. The parser writes into them, so they are converted for the plan only
    // after the parse.
    int grid = 3395;
    app.add_option("--grid", grid,
                   "Tile grid: 3395 (elliptical Mercator, ZOOM/COLUMN_ROW.png, the default) "
                   "or 3857 (web Mercator, XYZ tiles ZOOM/X/Y.png, cut exactly)")
        ->check(CLI::IsMember({3395, 3857}));
    app.add_option("--scale", plan.scale,
                   "1, or 2 for 512 px tiles of the same extent with everything at twice "
                   "the pixel size, named ...@2x.png and ...@2x.js")
        ->check(CLI::IsMember({1, 2}));
    std::string names = "1251";
    app.add_option("--names", names,
                   "1251: names must be representable in WINDOWS-1251 (the default); "
                   "utf8: every valid UTF-8 name")
        ->check(CLI::IsMember({"1251", "utf8"}));
    app.add_option("--attribution", plan.attribution,
                   "Attribution text of the TileJSON document");
    app.add_option("--threads", plan.threads, "Tile workers (overrides JAMTILES_THREADS)")
        ->check(CLI::Range(1, 1024));
    std::string bandWorkers = "processes";
    app.add_option("--band-workers", bandWorkers,
                   "processes: with several workers, the tiles (and the blocks of the low "
                   "levels' largest tiles) are drawn by helper processes, which do not "
                   "contend in cairo as threads do (the default); threads: by the worker "
                   "threads")
        ->check(CLI::IsMember({"processes", "threads"}));
    app.add_option("--max-tiles", plan.maximumTiles,
                   "Most tiles of one zoom level (overrides JAMTILES_MAX_TILES)")
        ->check(CLI::PositiveNumber);
    app.add_option("--max-memory", plan.maximumMemoryMiB,
                   "MIB: the memory the run may take for its jams and tiles (default 1536, "
                   "which fits the shipped manifests' 2 GiB; overrides JAMTILES_MAX_MEMORY_MB): "
                   "fewer levels are cut ahead, and a level that needs more is refused")
        ->check(CLI::Range(16, 1048576));
    app.add_flag("--sync", plan.sync,
                 "Update the tree in place: each level's directory ends up holding exactly this "
                 "snapshot's tiles; unchanged files are not rewritten, tiles no longer touched "
                 "are removed; a lock per level keeps a second such run out");
    app.add_flag("--wait", plan.wait,
                 "With --sync or an archive --format: wait for another run's lock");
    app.add_option("--expired", plan.expiredFile,
                   "After a successful run, list in FILE the tiles written with new content or "
                   "removed, one z/x/y (z/column_row) a line");
    app.add_flag("--changes", plan.changes,
                 "With --sync: keep OUTPUT_DIR/changes.json, the change feed that web maps "
                 "poll: the snapshot the tree shows and, for the last runs, the files each "
                 "one changed or removed (see the README)");
    app.add_option("--changes-keep", plan.changesKeep,
                   "N: how many runs the change feed keeps (default 16); fewer when more "
                   "would pass the feed's bound of 48 MiB (said on standard error); a client "
                   "that saw an older snapshot reloads every tile")
        ->check(CLI::Range(1, 10000));
    app.add_option("--public-url", plan.publicUrl,
                   "URL: the absolute http(s) address the tree (or, for an archive, its tile "
                   "server) is published at; tiles.json then holds absolute tile URLs under "
                   "it, as TileJSON 3 asks (default: relative URLs)");
    app.add_option("--summary", plan.summaryFile,
                   "Write a JSON summary of the run to FILE, also when it fails");
    std::string format = "dir";
    app.add_option("--format", format,
                   "dir: the tile tree (the default); mbtiles: one MBTiles 1.3 database at "
                   "OUTPUT_DIR; pmtiles: one PMTiles v3 archive at OUTPUT_DIR and its JSON "
                   "records in NAME.json.pmtiles beside it. An archive replaces the previous "
                   "one only once every level is done. Archives need --grid 3857")
        ->check(CLI::IsMember({"dir", "mbtiles", "pmtiles"}));
    std::string tiles = "png";
    app.add_option("--tiles", tiles,
                   "png: PNG images with their .js records (the default); mvt: Mapbox Vector "
                   "Tiles (ZOOM/X/Y.mvt, or in the archive) with the layers jams and arrows, "
                   "the records as feature properties. Needs --grid 3857")
        ->check(CLI::IsMember({"png", "mvt"}));
    // Kept as text, because K and N bound each other and are checked together after the parse.
    std::string shard;
    app.add_option("--shard", shard,
                   "K/N with 0 <= K < N: render, sync and remove only the tiles of shard K of "
                   "N (a hash of zoom, x and y; see the README); N processes with K = 0..N-1 "
                   "over one tree write exactly the files of one run");
    std::string drivingSide;
    addDrawingOptions(app, plan, drivingSide);
    addInputOptions(app, plan, true);
    app.add_flag("--allow-empty", plan.allowEmpty,
                 "A snapshot without jams or a range without levels is not an error");
    // Positionals are filled in the order they are added. A missing one is a ParseError, but
    // --help and --version are acted on first and need none.
    app.add_option("ZOOMS", plan.zooms, "Zoom level or range, 9..17")->required();
    app.add_option("SNAPSHOT.xml", plan.snapshot, "The jam snapshot")->required();
    app.add_option("OUTPUT_DIR", plan.output, "The output directory")->required();
    // Extras are collected, so that the message names an unknown option itself rather than
    // the argument it displaced.
    app.allow_extras(true);

    // CallForHelp and CallForVersion derive from ParseError, so their handlers have to come first;
    // otherwise --help would end as an error with exit code 1.
    try {
        app.parse(argc, argv);
        const std::vector<std::string> extras = app.remaining();
        // With extras allowed the parser does not throw for them, so they are thrown here to share
        // the ParseError report: "--foo" and "x" give "Unexpected arguments: --foo x".
        if (!extras.empty()) {
            std::string list;
            for (const std::string& extra : extras) list += (list.empty() ? "" : " ") + extra;
            throw CLI::ExtrasError("Unexpected arguments: " + list, CLI::ExitCodes::ExtrasError);
        }
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::cout << "jamtiles " << JAMTILES_VERSION << std::endl;
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << "jamtiles: " << error.what() << '\n' << OptionUsage << std::endl;
        return 1;
    }
    plan.given = true;
    plan.utf8Names = names == "utf8";
    inputFormatGiven(app, plan);
    // Gives the checks after the parse the same report as a ParseError; it returns the exit code,
    // so that a check can end with a single return.
    auto refuse = [](const std::string& message) {
        std::cerr << "jamtiles: " << message << '\n' << OptionUsage << std::endl;
        return 1;
    };
    // An empty value is a mistake (an unset variable in a script), never "not given"; an
    // empty attribution is just none.
    for (const CLI::Option* option : app.get_options()) {
        // Passed over are options not given, flags, whose minimum of values is 0, and positionals.
        // A repeated option has each of its values looked at.
        if (option->count() == 0 || option->get_expected_min() < 1 || option->get_positional() ||
            option->get_name() == "--attribution") {
            continue;
        }
        for (const std::string& value : option->results()) {
            if (value.empty()) return refuse(option->get_name() + " needs a value, not an empty one");
        }
    }
    if (app.count("--shard") > 0) {
        // Decimal digits only, checked before they are read: no sign, no wrap-around.
        const std::size_t slash = shard.find('/');
        // Four digits at most keep stoi from overflowing. "+1", "-1" and "" fail here, while 9999
        // passes and is refused by the bound of 4096 below.
        auto digits = [](const std::string& text) {
            return !text.empty() && text.size() <= 4 &&
                   text.find_first_not_of("0123456789") == std::string::npos;
        };
        // Without a slash both parts are empty, which gives k = -1 and n = 0 and is refused below.
        // "2/8" gives 2 and 8; "1/2/3" leaves "2/3" for N and is refused, as is "8/8", since K
        // counts from 0.
        const std::string kText = slash == std::string::npos ? "" : shard.substr(0, slash);
        const std::string nText = slash == std::string::npos ? "" : shard.substr(slash + 1);
        const int k = digits(kText) ? std::stoi(kText) : -1;
        const int n = digits(nText) ? std::stoi(nText) : 0;
        if (n < 1 || n > 4096 || k < 0 || k >= n) {
            return refuse("--shard must be K/N with 0 <= K < N <= 4096, not \"" + shard + "\"");
        }
        plan.shardIndex = k;
        plan.shardCount = n;
    }
    plan.grid = grid == 3857 ? GGrid::web : GGrid::elliptical;
    plan.helperProcesses = bandWorkers == "processes";
    plan.container = format == "mbtiles"   ? GContainer::mbtiles
                        : format == "pmtiles" ? GContainer::pmtiles
                                              : GContainer::tree;
    plan.tiles = tiles == "mvt" ? GTileFormat::mvt : GTileFormat::png;
    plan.drivingSide = drivingSideOf(drivingSide);
    // The number alone cannot show whether it was typed, because a typed value may equal the
    // default.
    plan.changesKeepGiven = app.count("--changes-keep") > 0;
    // batchRefusal gets the finished plan, so it comes after the assignments above; a field set
    // later would go unchecked. An empty text means no objection.
    const std::string refusal = batchRefusal(plan);
    if (!refusal.empty()) return refuse(refusal);
    return -1;
}
