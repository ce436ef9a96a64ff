/*
 * Packs a run's tiles into one MBTiles file, or into one or two PMTiles files, behind the same add
 * and commit calls. openTileArchive clears leftovers and picks the class for the format; add
 * compresses what that format wants compressed and hands the tile to a writer; commit, called once
 * after the last add, derives bounds, centre and metadata from the tile set and has the writer
 * finish. Whether tiles are vector tiles is fixed at construction and decides the compression, the
 * metadata and whether a records archive exists. No lock is taken here: concurrent adds rely on
 * the writers.
 */
#include "storing/tile_archive.h"

#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "encoding/json_records.h"
#include "storing/leftovers.h"
#include "storing/mbtiles.h"
#include "storing/pmtiles.h"
#include "zoom/web_mercator.h"
#include "encoding/vector_tile.h"

namespace {

struct GCenter {
    double lon, lat;
    int zoom;
};

// A centre set in the tile set wins. Otherwise it is the plain mean of the shown bounds in
// degrees, at the coarsest level: west -10 and east 30 give longitude 10. Without bounds the whole
// world is shown, so the centre is 0, 0.
GCenter centerOf(const GTileSet& tileSet) {
    if (tileSet.hasCenter) return GCenter{tileSet.centerLon, tileSet.centerLat, tileSet.centerZoom};
    const GShownBounds bounds = shownBounds(tileSet);
    return GCenter{(bounds.west + bounds.east) / 2, (bounds.south + bounds.north) / 2,
                   tileSet.minZoom};
}

// The bounds snapped outward to the pixels of the coarsest level, which are whole pixels of
// every deeper level too. GDAL puts each level's origin of an MBTiles raster at its
// bounds: off that level's pixel grid, it resamples every tile it reads there.
GShownBounds snappedToPixels(GShownBounds bounds, const GTileSet& tileSet) {
    using GWebMercator::GWMCalculus;
    const double edge = GWMCalculus::halfWorld;
    // At scale 2 a tile has twice the pixels on the same ground, so a pixel covers half the
    // metres.
    const double pixel = GWMCalculus::metresPerPixelAt(tileSet.minZoom) / tileSet.scale;
    // Pixels counted from the west and from the north edge of the world.
    auto outward = [&](double metresFromEdge, bool up) {
        // With pixels of 4 m, an edge 10 m in lies at 2.5 pixels: rounding down gives 8 m,
        // rounding up 12 m. The direction has to be the one that widens the box, or drawn pixels
        // at its border would fall outside it.
        const double pixels = metresFromEdge / pixel;
        return (up ? std::ceil(pixels) : std::floor(pixels)) * pixel;
    };
    bounds.west = GWMCalculus::longitudeOf(outward(GWMCalculus::mercatorX(bounds.west) + edge, false) - edge);
    bounds.east = GWMCalculus::longitudeOf(outward(GWMCalculus::mercatorX(bounds.east) + edge, true) - edge);
    // Mercator y grows northward but rows are counted from the north edge, hence edge minus y on
    // the way in and again on the way out. North is therefore the side rounded down and south the
    // side rounded up.
    bounds.north = GWMCalculus::latitudeOf(edge - outward(edge - GWMCalculus::mercatorY(bounds.north), false));
    bounds.south = GWMCalculus::latitudeOf(edge - outward(edge - GWMCalculus::mercatorY(bounds.south), true));
    return bounds;
}

class GMBTilesArchive : public GTileArchive {
  public:
    GMBTilesArchive(const std::string& path, bool vectorTiles_)
        : writer(path), vectorTiles(vectorTiles_) {}

    // Compression happens here, on the calling thread, before the writer is involved. PNG images
    // pass as they are, being compressed already.
    void add(int zoom, int x, int y, std::string&& image, std::string&& records) override {
        // Vector tiles are stored gzip-compressed, as MBTiles readers expect them.
        if (vectorTiles) image = GPMTiles::gzip(image);
        writer.add(zoom, x, y, std::move(image), std::move(records));
    }

    void commit(const GTileSet& tileSet) override {
        const GShownBounds bounds = snappedToPixels(shownBounds(tileSet), tileSet);
        const GCenter center = centerOf(tileSet);
        // jamtilesMembers starts each member with a comma and returns nothing when there are none,
        // so it must follow an existing member directly and needs no separator here. The tile size
        // is in image pixels: 512 at scale 2.
        const std::string json =
            vectorTiles
                ? "{\"vector_layers\": " +
                      GVectorTile::vectorLayersJson(tileSet.minZoom, tileSet.maxZoom) +
                      jamtilesMembers(tileSet) + "}"
                : "{\"jamtiles:records\": {\"table\": \"jam_records\", \"key\": "
                  "[\"zoom_level\", \"tile_column\", \"tile_row\"], \"value\": \"records\"}, "
                  "\"jamtiles:tile_size\": " +
                      std::to_string(256 * tileSet.scale) + jamtilesMembers(tileSet) + "}";
        std::vector<std::pair<std::string, std::string>> rows = {
            {"name", "jamtiles"},
            {"format", vectorTiles ? "pbf" : "png"},
            {"type", "overlay"},
            {"version", "1"},
            {"description", "Road-traffic jams"},
            {"attribution", tileSet.attribution},
            {"minzoom", std::to_string(tileSet.minZoom)},
            {"maxzoom", std::to_string(tileSet.maxZoom)},
            {"bounds", numberText(bounds.west) + "," + numberText(bounds.south) + "," +
                           numberText(bounds.east) + "," + numberText(bounds.north)},
            {"center", numberText(center.lon) + "," + numberText(center.lat) + "," +
                           std::to_string(center.zoom)},
            {"json", json},
        };
        // The snapshot's id and time as rows of their own too, for readers of the table.
        if (!tileSet.snapshotId.empty()) {
            // Both rows depend on the id alone, the same test jamtilesFields makes, so the rows
            // and the members inside "json" appear or stay away together.
            rows.emplace_back("jamtiles:snapshot", tileSet.snapshotId);
            rows.emplace_back("jamtiles:time", tileSet.snapshotTime);
        }
        writer.commit(rows);
    }

  private:
    GMBTilesWriter writer;
    bool vectorTiles;
};

// The images in one archive, the records (gzip-compressed) in a second one beside it.
class GPMTilesArchive : public GTileArchive {
  public:
    GPMTilesArchive(const std::string& path, bool vectorTiles_)
        : imagePath(path),
          vectorTiles(vectorTiles_),
          images(path, vectorTiles ? GPMTiles::mvt : GPMTiles::png,
                 vectorTiles ? GPMTiles::gzipped : GPMTiles::none) {
        // For vector tiles records stays null; add and commit both return from their vector branch
        // before they would use it.
        if (!vectorTiles) {
            records = std::make_unique<GPMTiles::GWriter>(
                recordsArchivePath(path), GPMTiles::unknownType, GPMTiles::gzipped);
        }
    }

    void add(int zoom, int x, int y, std::string&& image, std::string&& text) override {
        if (vectorTiles) {
            images.add(zoom, x, y, GPMTiles::gzip(image));
            return;
        }
        // The image and its records go in under the same tile numbers, which is how a reader finds
        // one from the other. The two archives match only if both calls return.
        images.add(zoom, x, y, image);
        records->add(zoom, x, y, GPMTiles::gzip(text));
    }

    void commit(const GTileSet& tileSet) override {
        GPMTiles::GExtent extent;
        // These bounds are not snapped to pixels as the MBTiles ones are.
        const GShownBounds bounds = shownBounds(tileSet);
        const GCenter center = centerOf(tileSet);
        extent.minZoom = tileSet.minZoom;
        extent.maxZoom = tileSet.maxZoom;
        extent.west = bounds.west;
        extent.south = bounds.south;
        extent.east = bounds.east;
        extent.north = bounds.north;
        extent.centerLon = center.lon;
        extent.centerLat = center.lat;
        extent.centerZoom = center.zoom;
        const std::string size = std::to_string(256 * tileSet.scale);
        // Each archive's metadata names the other, so renaming one of the files afterwards breaks
        // that link.
        const std::string imageName = fileNameOf(imagePath);
        const std::string recordsName = fileNameOf(recordsArchivePath(imagePath));
        const std::string recordsMetadata =
            "{\"name\": \"jamtiles records\", \"description\": \"The JSON records of the jam "
            "pieces on each tile, gzip-compressed\", \"format\": \"json\", "
            "\"jamtiles:tiles\": " + GJson::quoted(imageName) + "}";
        const std::string imageMetadata =
            "{\"name\": \"jamtiles\", \"description\": \"Road-traffic jams\", "
            "\"attribution\": " + GJson::quoted(tileSet.attribution) +
            ", \"type\": \"overlay\", \"format\": \"png\", \"jamtiles:records\": " +
            GJson::quoted(recordsName) + ", \"jamtiles:tile_size\": " + size +
            jamtilesMembers(tileSet) + "}";
        if (vectorTiles) {
            images.finish("{\"name\": \"jamtiles\", \"description\": \"Road-traffic jams\", "
                          "\"attribution\": " + GJson::quoted(tileSet.attribution) +
                              ", \"type\": \"overlay\", \"format\": \"pbf\", "
                              "\"vector_layers\": " +
                              GVectorTile::vectorLayersJson(tileSet.minZoom, tileSet.maxZoom) +
                              jamtilesMembers(tileSet) + "}",
                          extent);
            images.publish();
            return;
        }
        // Both archives are written and synced side by side; only when both are complete is
        // either renamed, the records first, so that a client that sees the new images finds
        // their records.
        std::exception_ptr recordsFailure;
        // An exception that leaves a thread's function ends the process, so it is kept here and
        // rethrown on the calling thread. recordsFailure needs no lock because it is read only
        // after the join.
        auto finishRecords = [&] {
            try {
                records->finish(recordsMetadata, extent);
            } catch (...) {
                recordsFailure = std::current_exception();
            }
        };
        std::thread recordsThread;
        try {
            recordsThread = std::thread(finishRecords);
        } catch (const std::system_error&) {
            // The failed constructor leaves recordsThread empty, so the joinable tests below skip
            // the join.
            finishRecords();  // no thread to spare: one after the other
        }
        try {
            images.finish(imageMetadata, extent);
        } catch (...) {
            // Destroying a thread that is still joinable ends the process, and this one also uses
            // locals of commit by reference, so it must be waited for before the exception leaves.
            // If both archives fail, the images' error is the one reported.
            if (recordsThread.joinable()) recordsThread.join();
            throw;
        }
        if (recordsThread.joinable()) recordsThread.join();
        // Thrown before either publish, so a failure in finishing the records leaves both earlier
        // archives in place.
        if (recordsFailure) std::rethrow_exception(recordsFailure);
        records->publish();
        images.publish();
    }

  private:
    std::string imagePath;
    // Must stay declared before images: members are initialised in declaration order, and the
    // initialiser of images reads this one to choose its tile type and compression.
    bool vectorTiles;
    GPMTiles::GWriter images;
    std::unique_ptr<GPMTiles::GWriter> records;  // the ".js" texts of PNG tiles
};

}  // namespace

std::string recordsArchivePath(const std::string& path) {
    const std::string extension = ".pmtiles";
    // The size test comes first because the subtraction is unsigned and would wrap for a shorter
    // name. The match is case-sensitive, and a name that is nothing but the extension counts as
    // having none: ".pmtiles" becomes ".pmtiles.json.pmtiles".
    if (path.size() > extension.size() &&
        path.compare(path.size() - extension.size(), extension.size(), extension) == 0) {
        return path.substr(0, path.size() - extension.size()) + ".json" + extension;
    }
    return path + ".json.pmtiles";
}

std::unique_ptr<GTileArchive> openTileArchive(GArchiveFormat format, const std::string& path,
                                              const timespec& runStart, bool vectorTiles) {
    // Has to come before the archive is constructed, so that the clean-up cannot meet the
    // temporary files this run is about to create.
    removeLeftoversOf(path, runStart);
    if (format == GArchiveFormat::mbtiles) {
        return std::make_unique<GMBTilesArchive>(path, vectorTiles);
    }
    // The same condition under which GPMTilesArchive opens a records archive; a vector run leaves
    // files of that name alone.
    if (!vectorTiles) removeLeftoversOf(recordsArchivePath(path), runStart);
    return std::make_unique<GPMTilesArchive>(path, vectorTiles);
}
