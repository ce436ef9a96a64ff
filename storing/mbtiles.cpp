/*
 * Writes a tile set into a SQLite file inside one transaction. Workers call add, which hashes the
 * image and queues the tile; one thread takes the whole queue at a time and inserts its rows. The
 * mutex guards the queue and the first failure's message, which later add calls and commit
 * rethrow. commit must come after the last add: it drains the queue, stops the thread and only
 * then uses the connection itself. If no thread could be started, add inserts the rows under the
 * same mutex.
 */
#include "storing/mbtiles.h"

#include <sqlite3.h>

#include <stdexcept>
#include <system_error>

#include "encoding/tile_stamp.h"

namespace {

// A map row refers to its image by id, so a hundred equal tiles take a hundred map rows and one
// image row. The unique index on images is what lets OR IGNORE skip a repeated image; the one on
// map turns a second tile at the same place into an error.
const char* const schema =
    "CREATE TABLE metadata (name TEXT, value TEXT);"
    "CREATE UNIQUE INDEX metadata_name ON metadata (name);"
    "CREATE TABLE images (tile_id TEXT, tile_data BLOB);"
    "CREATE UNIQUE INDEX images_id ON images (tile_id);"
    "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
    " tile_id TEXT);"
    "CREATE UNIQUE INDEX map_index ON map (zoom_level, tile_column, tile_row);"
    "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level,"
    " map.tile_column AS tile_column, map.tile_row AS tile_row,"
    " images.tile_data AS tile_data FROM map JOIN images ON images.tile_id = map.tile_id;"
    "CREATE TABLE jam_records (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
    " records TEXT);"
    "CREATE UNIQUE INDEX jam_records_index ON jam_records (zoom_level, tile_column, tile_row);";

std::string hex(const GDigest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

}  // namespace

GMBTilesWriter::GMBTilesWriter(const std::string& path_) : path(path_), file(path_) {
    // The file must exist by now: the open below does not pass SQLITE_OPEN_CREATE.
    if (!file.isOpen()) throw std::runtime_error("MBTiles - Failed to create " + path);
    // The file is new and ours alone until it is renamed: no journal (a failed run throws
    // the whole file away), no syncs but the one before the rename.
    if (sqlite3_open_v2(file.temporaryName().c_str(), &database,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        fail("create");
    }
    // Pages of 64 KiB hold a tile or two each instead of spreading one over overflow pages,
    // and a cache of 64 MiB keeps the indexes of random tile ids in memory.
    execute("PRAGMA page_size = 65536; PRAGMA cache_size = -65536;");
    // Has to precede BEGIN, as SQLite does not change the journal mode inside a transaction. The
    // page size above likewise has to be set before the first table exists.
    execute("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
            " PRAGMA locking_mode = EXCLUSIVE; PRAGMA temp_store = MEMORY;"
            " PRAGMA application_id = 0x4d504258;");  // "MPBX", as tile tools mark MBTiles
    execute("BEGIN");
    execute(schema);
    auto prepare = [this](const char* sql, sqlite3_stmt** statement) {
        if (sqlite3_prepare_v2(database, sql, -1, statement, nullptr) != SQLITE_OK) {
            fail("create");
        }
    };
    prepare("INSERT OR IGNORE INTO images (tile_id, tile_data) VALUES (?1, ?2)", &insertImage);
    prepare("INSERT INTO map (zoom_level, tile_column, tile_row, tile_id) VALUES (?1, ?2, ?3, ?4)",
            &insertMap);
    prepare("INSERT INTO jam_records (zoom_level, tile_column, tile_row, records)"
            " VALUES (?1, ?2, ?3, ?4)",
            &insertRecords);
    // Started last, because the thread uses the prepared statements as soon as a tile is queued.
    try {
        inserter = std::thread([this] { insertQueued(); });
    } catch (const std::system_error&) {
        // No thread to spare: add() inserts.
    }
}

// The thread has to be joined before its statements are finalized. After a commit that reached the
// close, the pointers are null and these SQLite calls do nothing.
GMBTilesWriter::~GMBTilesWriter() {
    stopInserting();
    sqlite3_finalize(insertImage);
    sqlite3_finalize(insertMap);
    sqlite3_finalize(insertRecords);
    sqlite3_close(database);
}

void GMBTilesWriter::fail(const char* what) const {
    std::string message = std::string("MBTiles - Failed to ") + what + " " + path;
    if (database != nullptr) message += ": " + std::string(sqlite3_errmsg(database));
    throw std::runtime_error(message);
}

void GMBTilesWriter::execute(const char* sql) {
    if (sqlite3_exec(database, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("write");
}

namespace {
// What the workers may queue ahead of the inserts before they wait.
constexpr std::size_t maximumQueuedBytes = 64u << 20;
}  // namespace

// Runs on one thread at a time: the inserter, or an add that holds the mutex. SQLITE_STATIC makes
// SQLite read the tile's own buffers without copying, so the tile must outlive each step; run
// clears the bindings before returning.
void GMBTilesWriter::insert(const Pending& tile) {
    auto run = [this](sqlite3_stmt* statement) {
        const int result = sqlite3_step(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (result != SQLITE_DONE) fail("write");
    };
    const int idSize = static_cast<int>(tile.id.size());
    sqlite3_bind_text(insertImage, 1, tile.id.data(), idSize, SQLITE_STATIC);
    sqlite3_bind_blob(insertImage, 2, tile.image.data(), static_cast<int>(tile.image.size()),
                      SQLITE_STATIC);
    run(insertImage);
    sqlite3_bind_int(insertMap, 1, tile.z);
    sqlite3_bind_int(insertMap, 2, tile.x);
    sqlite3_bind_int(insertMap, 3, tile.row);
    sqlite3_bind_text(insertMap, 4, tile.id.data(), idSize, SQLITE_STATIC);
    run(insertMap);
    if (tile.records.empty()) return;  // vector tiles carry their records
    sqlite3_bind_int(insertRecords, 1, tile.z);
    sqlite3_bind_int(insertRecords, 2, tile.x);
    sqlite3_bind_int(insertRecords, 3, tile.row);
    sqlite3_bind_text(insertRecords, 4, tile.records.data(),
                      static_cast<int>(tile.records.size()), SQLITE_STATIC);
    run(insertRecords);
}

void GMBTilesWriter::insertQueued() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        // When closing with tiles still queued, the wait ends but the queue is not empty, so they
        // are inserted before the thread returns on a later pass.
        wake.wait(guard, [this] { return closing || !queue.empty(); });
        if (queue.empty()) return;  // closing
        std::deque<Pending> batch;
        // Taking the whole queue lets the inserts run without the mutex. The batch in hand no
        // longer counts in queuedBytes, so memory can hold it besides a newly filled queue.
        batch.swap(queue);
        queuedBytes = 0;
        guard.unlock();
        room.notify_all();
        std::string message;
        // After a failure, batches are still taken but dropped. Only this thread sets failure
        // while it runs, so it may read it here without the mutex.
        if (failure.empty()) {
            try {
                for (const Pending& tile : batch) insert(tile);
            } catch (const std::exception& error) {
                message = error.what();
            }
        }
        batch.clear();
        guard.lock();
        if (!message.empty() && failure.empty()) {
            failure = message;
            room.notify_all();
        }
    }
}

// May be called twice, by commit and then by the destructor: the second time there is no thread
// left to join.
void GMBTilesWriter::stopInserting() {
    {
        std::lock_guard<std::mutex> guard(lock);
        closing = true;
    }
    wake.notify_all();
    if (inserter.joinable()) inserter.join();
}

void GMBTilesWriter::add(int z, int x, int y, std::string&& image, std::string&& records) {
    // At zoom 3, y = 2 becomes row 8 - 1 - 2 = 5. Members are initialized in order, so the hash is
    // computed before the image is moved from.
    Pending tile{z, x, (1 << z) - 1 - y,  // TMS rows count from the south
                 hex(sha256(image.data(), image.size())), std::move(image), std::move(records)};
    const std::size_t bytes = tile.image.size() + tile.records.size();
    std::unique_lock<std::mutex> guard(lock);
    if (!inserter.joinable()) {
        // No inserting thread: the rows go in here.
        if (!failure.empty()) throw std::runtime_error(failure);
        try {
            insert(tile);
        } catch (const std::exception& error) {
            failure = error.what();
            throw;
        }
        return;
    }
    // The limit is tested before the tile is added, so a tile larger than the limit still gets in
    // and the queue can end up somewhat above it. A failure also ends the wait, or workers could
    // block for good.
    room.wait(guard, [&] { return !failure.empty() || queuedBytes < maximumQueuedBytes; });
    if (!failure.empty()) throw std::runtime_error(failure);
    queuedBytes += bytes;
    queue.push_back(std::move(tile));
    guard.unlock();
    wake.notify_one();
}

void GMBTilesWriter::commit(const std::vector<std::pair<std::string, std::string>>& metadata) {
    stopInserting();
    // Readable without the mutex, since the inserter has been joined.
    if (!failure.empty()) throw std::runtime_error(failure);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(database, "INSERT INTO metadata (name, value) VALUES (?1, ?2)", -1,
                           &insert, nullptr) != SQLITE_OK) {
        fail("write");
    }
    for (const auto& entry : metadata) {
        sqlite3_bind_text(insert, 1, entry.first.data(), static_cast<int>(entry.first.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, entry.second.data(), static_cast<int>(entry.second.size()),
                          SQLITE_STATIC);
        const int result = sqlite3_step(insert);
        sqlite3_reset(insert);
        if (result != SQLITE_DONE) {
            sqlite3_finalize(insert);
            fail("write");
        }
    }
    sqlite3_finalize(insert);
    execute("COMMIT");
    // sqlite3_close refuses to close while statements are unfinalized, and the rename must wait
    // for the close.
    sqlite3_finalize(insertImage);
    sqlite3_finalize(insertMap);
    sqlite3_finalize(insertRecords);
    insertImage = insertMap = insertRecords = nullptr;
    const bool closed = sqlite3_close(database) == SQLITE_OK;
    database = nullptr;
    if (!closed || !file.commit()) fail("write");
}
