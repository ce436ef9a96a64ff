/*
 * Checks the options of a plan against each other and fills in the parts derived from them. The
 * refusal functions return the first message that applies, or an empty string, while the prepare
 * functions throw. Both kinds write to the plan: the refusals trim the public URL, and the
 * server's also parses the zoom range. The drawing must be prepared before the reader settings or
 * line widths are asked for, since both read it.
 */
#include "plan/plan.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "input/region_list.h"
#include "input/text_converter.h"
#include "plan/environment.h"
#include "plan/zoom_range.h"
#include "zoom/mercator.h"
#include "zoom/web_mercator.h"

namespace {

// The checks the batch and the server share: the attribution's text, the public URL.
std::string sharedRefusal(GPlan& plan) {
    if (!isValidUtf8(plan.attribution)) return "--attribution must be UTF-8 text";
    if (!plan.publicUrl.empty()) {
        // Validity is tested before the trim. A valid URL has a character other than a slash right
        // after "://", so the loop stops at the host at the latest and can't eat into the scheme.
        if (!isPublicUrl(plan.publicUrl)) return publicUrlRefusal(plan.publicUrl);
        while (!plan.publicUrl.empty() && plan.publicUrl.back() == '/') plan.publicUrl.pop_back();
    }
    return std::string();
}

}  // namespace

const char* GPlan::containerName() const {
    switch (container) {
        case GContainer::mbtiles:
            return "mbtiles";
        case GContainer::pmtiles:
            return "pmtiles";
        case GContainer::tree:
            break;
    }
    return "dir";
}

GProjection GPlan::projection() const {
    return web() ? projectionOf<GWebMercator::GWMCalculus>() : projectionOf<GMercator::GMCalculus>();
}

GReaderSettings GPlan::readerSettings() const {
    GReaderSettings settings;
    settings.utf8Names = utf8Names;
    settings.positionInMessages = given;
    // The style and region pointers refer into this plan, so it must outlive the settings. Null
    // stands for no style, or for an empty region list.
    settings.style = drawing.hasStyle ? &drawing.style : nullptr;
    settings.leftHandTraffic = drawing.leftHand;
    settings.leftHandRegions = drawing.leftHandRegions.empty() ? nullptr : &drawing.leftHandRegions;
    return settings;
}

double GPlan::lineWidthAt(int zoom) const {
    if (!drawing.hasStyle || zoom < 0) return 0;
    const std::size_t at = static_cast<std::size_t>(zoom);
    // A zoom beyond the style's table also yields 0, which GZoomScales::of takes as a request for
    // the grid's own width.
    return at < std::size(drawing.style.lineWidths) ? drawing.style.lineWidths[at] : 0;
}

bool isPublicUrl(const std::string& url) {
    const bool scheme = url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0;
    // When "://" is absent, find returns npos and the sum wraps round to 2. The scheme test is
    // false in that case, and the && below stops before host is used.
    const std::size_t host = url.find("://") + 3;
    return scheme && url.size() > host && url[host] != '/' &&
           url.find_first_of("\"\\ <>{}?#") == std::string::npos && isValidUtf8(url) &&
           std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string publicUrlRefusal(const std::string& url) {
    if (isPublicUrl(url)) return std::string();
    // If the part before the first "?" or "#" would pass alone, the query or fragment is the only
    // fault, and the message can say so.
    if (url.find_first_of("?#") != std::string::npos &&
        isPublicUrl(url.substr(0, url.find_first_of("?#")))) {
        return "--public-url must have no query or fragment (\"?\", \"#\"): the tile paths are "
               "added at its end";
    }
    return "--public-url must be an absolute http:// or https:// URL";
}

// The order of the checks decides which message a plan with several conflicts gets. An archive
// with --changes but no --sync is told about the missing --sync; with --sync added, it is refused
// further down because an archive can't be updated. The public URL may already be trimmed when a
// later check refuses.
std::string batchRefusal(GPlan& plan) {
    if (plan.wait && !plan.sync && !plan.archive()) {
        return "--wait needs --sync or an archive --format";
    }
    const std::string shared = sharedRefusal(plan);
    if (!shared.empty()) return shared;
    if (plan.changes && !plan.sync) {
        return "--changes needs --sync (the feed follows the updates of one tree)";
    }
    if (plan.changesKeepGiven && !plan.changes) return "--changes-keep needs --changes";
    if (plan.changes && plan.shardCount > 1) {
        return "--changes does not go with --shard (each shard sees only its tiles; "
               "list them with --expired)";
    }
    if (plan.vectorTiles()) {
        if (!plan.web()) return "--tiles mvt needs --grid 3857";
        if (plan.scale != 1) {
            return "--tiles mvt has no pixel scale (vector tiles are drawn by the client)";
        }
    }
    if (plan.archive()) {
        const std::string format = plan.containerName();
        if (!plan.web()) {
            return "--format " + format + " needs --grid 3857 (its clients assume the web grid)";
        }
        if (plan.shardCount > 1) {
            return "--shard splits a tile tree; it does not go with --format " + format;
        }
        if (plan.sync || !plan.expiredFile.empty()) {
            return std::string(plan.sync ? "--sync" : "--expired") +
                   " updates a tile tree; it does not go with --format " + format +
                   " (each run writes a whole new archive)";
        }
    }
    return std::string();
}

std::string serveRefusal(GPlan& plan) {
    const std::string shared = sharedRefusal(plan);
    if (!shared.empty()) return shared;
    try {
        // The parser throws for a malformed range; its text becomes the returned message, so the
        // caller has one way to learn of a refusal.
        parseZoomRange(plan.zooms, plan.first, plan.last);
    } catch (const std::exception& failure) {
        return failure.what();
    }
    // Unlike the batch, the server refuses an empty range whatever allowEmpty says.
    if (plan.first > plan.last) return "The zoom range " + plan.zooms + " serves no level.";
    return std::string();
}

void prepareZoomRange(GPlan& plan) {
    parseZoomRange(plan.zooms, plan.first, plan.last);
    // Without any option given, an empty range passes and the run simply has no level.
    if (plan.given && !plan.allowEmpty && plan.first > plan.last) {
        throw std::invalid_argument("The zoom range " + plan.zooms +
                                    " renders no level (give --allow-empty to accept it).");
    }
}

void prepareDrawing(GPlan& plan) {
    // Built in a local and moved into the plan at the end, so a style or region file that throws
    // leaves the plan's earlier drawing untouched.
    GDrawingPlan drawing;
    if (!plan.styleFile.empty()) {
        drawing.style = readStyleFile(plan.styleFile);
        drawing.hasStyle = true;
    }
    drawing.leftHand = plan.drivingSide == GDrivingSide::left;
    drawing.side = plan.drivingSide == GDrivingSide::left    ? "left"
                   : plan.drivingSide == GDrivingSide::right ? "right"
                                                             : "";
    // A region list makes the side "mixed" whether the driving side is right or not given. With
    // the left side chosen it stays "left", as the list adds nothing to a default that already
    // keeps left.
    if (!plan.leftHandRegionsFile.empty()) {
        drawing.leftHandRegions = readRegionList(plan.leftHandRegionsFile);
        drawing.side = drawing.leftHand ? "left" : "mixed";
    }
    plan.drawing = std::move(drawing);
}

void prepareLimits(GPlan& plan) {
    // A positive option wins and the variable is then not read at all, so a malformed
    // JAMTILES_THREADS matters only when no thread count was given. The tile and memory limits
    // follow the same rule.
    plan.limits.workers = plan.threads > 0 ? plan.threads : tileWorkersFromEnvironment();
    plan.limits.maximumTiles =
        plan.maximumTiles > 0 ? plan.maximumTiles : maximumTilesFromEnvironment();
    // Both fields are reset first, so preparing the same plan again keeps no bound or refusal from
    // before.
    plan.limits.memoryMiB = 0;
    plan.limits.memoryRefusal.clear();
    if (plan.maximumMemoryMiB > 0) {
        plan.limits.memoryMiB = plan.maximumMemoryMiB;
    } else {
        // A bad memory variable is stored as text instead of thrown, leaving memoryMiB at 0,
        // whereas a bad worker or tile variable throws out of this function.
        try {
            plan.limits.memoryMiB = maximumMemoryFromEnvironment(plan.given);
        } catch (const std::invalid_argument& refused) {
            plan.limits.memoryRefusal = refused.what();
        }
    }
    plan.limits.memoryBound = memoryBoundText(plan.limits.memoryMiB, plan.maximumMemoryMiB > 0);
}
