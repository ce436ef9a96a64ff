// MBTiles 1.3: a tile set in one SQLite database, read by tile servers (TileServer GL,
// martin), QGIS and GDAL. Identical images are stored once (the tables map and images
// behind the view tiles); each tile's JSON records are in the table jam_records, keyed like
// the tiles. Rows count from the south (TMS). Used by the archive output.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storing/output_file.h"

struct sqlite3;
struct sqlite3_stmt;

class GMBTilesWriter {
  public:
    // Creates the database under a temporary name beside path and starts the one
    // transaction of the run. Throws std::runtime_error("MBTiles - Failed to create ...").
    explicit GMBTilesWriter(const std::string& path);
    ~GMBTilesWriter();
    GMBTilesWriter(const GMBTilesWriter&) = delete;
    GMBTilesWriter& operator=(const GMBTilesWriter&) = delete;

    // Tile (z, x, y) of the XYZ grid, handed to the thread that inserts the rows, so that
    // the workers do not wait on the database. Thread-safe; throws std::runtime_error once
    // an insert has failed.
    void add(int z, int x, int y, std::string&& image, std::string&& records);
    // Writes the metadata rows, commits, closes and renames the database over path.
    void commit(const std::vector<std::pair<std::string, std::string>>& metadata);

  private:
    struct Pending {
        int z, x, row;
        std::string id, image, records;
    };
    void execute(const char* sql);
    [[noreturn]] void fail(const char* what) const;
    void insert(const Pending& tile);
    void insertQueued();
    void stopInserting();

    std::string path;
    GStreamedFile file;
    sqlite3* database = nullptr;
    sqlite3_stmt* insertImage = nullptr;
    sqlite3_stmt* insertMap = nullptr;
    sqlite3_stmt* insertRecords = nullptr;
    std::mutex lock;  // guards the queue and the state below
    std::condition_variable wake;  // tiles queued, or closing
    std::condition_variable room;  // the queue shrank, or the inserts failed
    std::deque<Pending> queue;
    std::size_t queuedBytes = 0;
    bool closing = false;
    std::string failure;  // the first failed insert's message
    std::thread inserter;
};
