#include "storing/synced_tree_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/console.h"
#include "base/platform.h"
#include "encoding/tile_stamp.h"
#include "storing/leftovers.h"
#include "storing/tile_names.h"

namespace {

// A tile file of this naming: "COLUMN_ROW" (withRow) or "Y", exactly the suffix, then one of
// the naming's extensions; stem is the name without its extension.
bool isTileFileName(const std::string& name, const GTileNaming& naming, std::string& stem) {
    using namespace GTileNames;
    std::size_t at = 0;
    bool hasRow = false;
    // A name with both column and row fits only the flat layout, one with a single number only a
    // column directory: "3_5" is refused when xyzDirectories is set, "5" when it is not.
    if (!skipTileNumbers(name, at, hasRow) || hasRow == naming.xyzDirectories) return false;
    if (!skipText(name, at, naming.suffix.c_str())) return false;
    const std::size_t stemEnd = at;
    const bool image = skipText(name, at, naming.imageExtension.c_str());
    // A records file counts even without its image, so a tile that has lost its image is still
    // found and can be removed. A tile with both files yields the same stem twice.
    if (!image && !(!naming.recordsExtension.empty() &&
                    skipText(name, at, naming.recordsExtension.c_str()))) {
        return false;
    }
    // Anything after the extension disqualifies the name, so "3_5.png.old" is no tile.
    if (at != name.size()) return false;
    stem = name.substr(0, stemEnd);
    return true;
}

// unique_ptr does not call its deleter for a null pointer, so a failed opendir never reaches
// closedir.
struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// The stems of the tile files of one directory, "prefix" put before each.
void listTiles(const std::string& directory, const std::string& prefix, const GTileNaming& naming,
               std::vector<std::string>& stems, GSpareFiles& spares) {
    std::unique_ptr<DIR, DirectoryClose> listing(::opendir(directory.c_str()));
    // A directory that cannot be opened counts as holding no tiles.
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string stem;
        // Some file systems report DT_UNKNOWN for every entry; the name alone then decides.
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        if (isTileFileName(entry->d_name, naming, stem)) {
            stems.push_back(prefix + stem);
        } else if (spares.isSpareName(entry->d_name)) {
            spares.keep(directory + "/" + entry->d_name);
        }
    }
}

// Throws when path is a symbolic link.
void refuseSymlink(const std::string& path) {
    struct stat status;
    // lstat looks at the link itself where stat would follow it. A path that does not exist
    // passes.
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        throw std::runtime_error("The tree's directory " + path +
                                 " is a symbolic link; --sync updates only real directories.");
    }
}

// Where earlier versions held replaced files ("held-..."; a killed run's, nothing else
// refers to them): emptied and removed; anything else at the name (a symlink to
// elsewhere) is removed without being followed.
void removeOldHeldFiles(const std::string& directory) {
    struct stat status;
    if (::lstat(directory.c_str(), &status) != 0) return;
    if (!S_ISDIR(status.st_mode)) {
        ::unlink(directory.c_str());
        return;
    }
    if (DIR* listing = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            // Only "held-" names are deleted. rmdir takes only an empty directory, so one with
            // other files in it stays.
            if (std::strncmp(entry->d_name, "held-", 5) == 0) {
                ::unlink((directory + "/" + entry->d_name).c_str());
            }
        }
        ::closedir(listing);
    }
    ::rmdir(directory.c_str());
}

}  // namespace

GSyncedTreeStore::GSyncedTreeStore(const std::string& root_, const GTileNaming& naming_,
                                   const GShard& shard_, bool writeTileJson_, bool keepsExpired_)
    : GTreeDirectories(root_, naming_),
      shard(shard_),
      writeTileJson(writeTileJson_),
      stamped(naming_.imageKind->stamped),
      keepsExpired(keepsExpired_) {}

GSyncedTreeStore::~GSyncedTreeStore() { closePending(); }

std::string GSyncedTreeStore::pendingPath(int level) const {
    // Level 7 of an unsuffixed PNG tree gives ".jamtiles-pending-7.png", and shard 2 of 4 adds
    // ".2-of-4". Suffix and extension keep trees of different namings under one root apart, and
    // the shard part keeps processes from overwriting each other's list.
    std::string path = root + "/.jamtiles-pending-" + intToText(level) + naming.suffix +
                       naming.imageExtension;
    if (shard.count > 1) path += "." + intToText(shard.index) + "-of-" + intToText(shard.count);
    return path;
}

// Rewrites the file whole, one name per line, from entry from to the end of expired. With
// levelExpiredStart that includes the names beginLevel read from the same file, so a rewrite does
// not lose them.
void GSyncedTreeStore::writePending(int level, std::size_t from) {
    std::string text;
    for (std::size_t k = from; k < expired.size(); ++k) text += expired[k].name + "\n";
    // Best effort: a tree that cannot take it fails the level's own files too.
    writeWholeFile(pendingPath(level), std::move(text));
}

void GSyncedTreeStore::openPending(const std::string& kept) {
    const std::string path = pendingPath(zoom);
    // Never blocking on a FIFO at the name.
    pendingFile = ::open(path.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    struct stat status;
    // Appended to as it is when it holds the list as read, whole lines (or nothing);
    // anything else at the name (a list cut by a full disk, one that could not be read, not
    // a file) is replaced by that list first.
    if (pendingFile >= 0 && ::fstat(pendingFile, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::size_t>(status.st_size) == kept.size() &&
        (kept.empty() || kept.back() == '\n')) {
        return;
    }
    closePending();
    std::string text = kept;
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (writeWholeFile(path, std::move(text))) {
        pendingFile = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (pendingFile < 0) {
        throw std::runtime_error("Failed to write the list of pending tiles " + path + ".");
    }
}

void GSyncedTreeStore::closePending() {
    if (pendingFile >= 0) ::close(pendingFile);
    pendingFile = -1;
}

void GSyncedTreeStore::notePending(const std::string& relative) {
    if (pendingFile < 0) return;
    // One write each: appends of several workers never mix within a line.
    const std::string line = tileName(relative) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = ::write(pendingFile, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            throw std::runtime_error("Failed to write the list of pending tiles " +
                                     pendingPath(zoom) + ".");
        }
        done += static_cast<std::size_t>(wrote);
    }
}

void GSyncedTreeStore::keepExpired() {
    std::lock_guard<std::mutex> guard(levelLock);
    if (keepsExpired && !levelsBegun.empty()) writePending(levelsBegun.back(), levelExpiredStart);
    closePending();
}

void GSyncedTreeStore::expiredPublished() {
    // Call this only after the list has been handed on: these files are what lets a later run
    // repeat it.
    for (int level : levelsBegun) ::unlink(pendingPath(level).c_str());
}

GChangeLists GSyncedTreeStore::changedFiles() const {
    // Each tile once, in the order the levels wrote them; 0xff: its files are not known.
    std::vector<std::pair<std::string, unsigned char>> files;
    std::unordered_map<std::string, std::size_t> at;
    for (const GExpiredTile& tile : expired) {
        const auto found = at.emplace(tile.name, files.size());
        if (found.second) files.emplace_back(tile.name, 0);
        unsigned char& known = files[found.first->second].second;
        known = tile.files == 0 || known == 0xff ? 0xff : static_cast<unsigned char>(known | tile.files);
    }
    GChangeLists lists;
    for (const auto& entry : files) {
        auto note = [&](const GTileKind& kind, const std::string& extension, unsigned char bit) {
            const std::string name = entry.first + extension;
            bool exists = false;
            if (entry.second == 0xff) {
                struct stat status;
                exists = ::lstat((root + "/" + name).c_str(), &status) == 0;
            } else if ((entry.second & bit) == 0) {
                return;
            } else {
                exists = (entry.second & GExpiredTile::removed) == 0;
            }
            (exists ? lists.changed : lists.removed)[GTileKinds::feedIndexOf(kind)].push_back(name);
        };
        note(*naming.imageKind, naming.imageExtension, GExpiredTile::image);
        if (naming.recordsKind != nullptr) {
            note(*naming.recordsKind, naming.recordsExtension, GExpiredTile::records);
        }
    }
    return lists;
}

void GSyncedTreeStore::beginLevel(int zoom_) {
    zoom = zoom_;
    beginLevelDirectory(zoom);
    presentTiles.clear();
    existingTiles.clear();
    written = unchanged = removed = 0;
    bytes = 0;
    if (!spares) {
        removeOldHeldFiles(root + "/.jamtiles-held");
        // A shard's own: the other shards write the same directories at the same time.
        spares = std::make_unique<GSpareFiles>(
            shard.count > 1 ? intToText(shard.index) + "-of-" + intToText(shard.count) : "");
    }
    findExistingTiles();
    closePending();
    levelsBegun.push_back(zoom);
    levelExpiredStart = expired.size();
    if (keepsExpired) {
        // What failed or killed runs wrote or removed and no list has carried yet comes
        // first; this run's tiles are added to the same list as it goes.
        std::string kept;
        removeLeftoversOf(pendingPath(zoom), createdAt);  // a killed run's rewrite of it
        if (readWholeFile(pendingPath(zoom), kept)) {
            std::istringstream lines(kept);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty()) expired.push_back(GExpiredTile{line, 0});
            }
        } else {
            kept.clear();
        }
        openPending(kept);
    }
    levelWritesStart = expired.size();
    levelWrites.clear();
}

void GSyncedTreeStore::findExistingTiles() {
    // The update mode removes files: it works only in the tree's own directories, never
    // through a symlink to elsewhere (whose files it would remove, and write among).
    refuseSymlink(root + "/" + zoomText);
    if (!naming.xyzDirectories) {
        listTiles(directory, "", naming, existingTiles, *spares);
    } else {
        std::unique_ptr<DIR, DirectoryClose> listing(::opendir(directory.c_str()));
        while (listing) {
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) break;
            const std::string column = entry->d_name;
            std::size_t at = 0;
            // The whole name must be a number, which also passes over "." and "..".
            if (!GTileNames::skipNumber(column, at, false) || at != column.size()) continue;
            refuseSymlink(directory + column);
            listTiles(directory + column, column + "/", naming, existingTiles, *spares);
        }
    }
    // Sorted for the binary searches in existed. Duplicates go because a tile's image and records
    // file each gave its stem.
    std::sort(existingTiles.begin(), existingTiles.end());
    existingTiles.erase(std::unique(existingTiles.begin(), existingTiles.end()),
                        existingTiles.end());
    if (shard.count > 1) {
        // The other shards' tiles are theirs to keep or remove.
        existingTiles.erase(
            std::remove_if(existingTiles.begin(), existingTiles.end(),
                           [&](const std::string& stem) {
                               // The first strtol stops at the separator, '_' or '/', and the row
                               // starts one character later: "12_7" gives x 12, end at "_", y 7.
                               // Any suffix after the row is ignored.
                               char* end = nullptr;
                               const long x = std::strtol(stem.c_str(), &end, 10);
                               const long y = std::strtol(end + 1, nullptr, 10);
                               return !shard.owns(zoom, static_cast<int>(x), static_cast<int>(y));
                           }),
            existingTiles.end());
    }
}

bool GSyncedTreeStore::existed(const std::string& relative) const {
    return std::binary_search(existingTiles.begin(), existingTiles.end(), relative);
}

// False means the stored PNG already carries this digest. Such a tile must still reach put with
// its image kept, since only noteWritten enters it in presentTiles and endLevel removes what is
// not there. An image that cannot be read is wanted again.
bool GSyncedTreeStore::wants(const GTileId& tile, const GDigest& digest) {
    const std::string relative = naming.relative(tile.x, tile.y);
    if (!existed(relative)) return true;
    const int start = platform::tickCount();
    std::string bytes;
    const bool current = readWholeFile(directory + relative + naming.imageExtension, bytes) &&
                         pngIsCurrent(bytes, digest);
    FileGenerationTicks += platform::tickCount() - start;
    return !current;
}

void GSyncedTreeStore::noteWritten(const GTileId& tile, const std::string& relative,
                                   std::size_t size, unsigned char files) {
    std::lock_guard<std::mutex> guard(levelLock);
    presentTiles.push_back(relative);
    if (size > 0) {
        ++written;
        bytes += static_cast<long long>(size);
        // Appended together with levelWrites under one lock, so the two stay in step whichever
        // worker comes first.
        expired.push_back(GExpiredTile{tileName(relative), files});
        levelWrites.emplace_back(tile.x, tile.y);
    } else {
        ++unchanged;
    }
}

// Tells a file that could not be opened from one that could not be committed, so that put can word
// its error accordingly.
GSyncedTreeStore::Replaced GSyncedTreeStore::replaceTileFile(const std::string& path,
                                                             std::string&& content, bool exists) {
    GOutputFile file(path, spares.get());
    if (!file.isOpen()) return Replaced::notCreated;
    if (exists) file.expectReplacing();
    file.assign(std::move(content));
    return file.commit() ? Replaced::done : Replaced::notWritten;
}

void GSyncedTreeStore::put(const GTileId& tile, GEncodedTile&& encoded) {
    const std::string relative = naming.relative(tile.x, tile.y);
    const std::string name = directory + relative;
    const bool tileExisted = existed(relative);
    std::size_t size = 0;
    unsigned char files = 0;
    bool noted = false;
    auto notePendingOnce = [&] {
        if (!noted) notePending(relative);
        noted = true;
    };
    int start = platform::tickCount();
    if (encoded.state != GEncodedTile::Image::kept) {
        const std::string imagePath = name + naming.imageExtension;
        bool done = encoded.state == GEncodedTile::Image::encoded;
        if (stamped) {
            if (done) {
                std::string png = stampedPng(encoded.image, encoded.digest);
                size += png.size();
                files |= GExpiredTile::image;
                notePendingOnce();
                done = replaceTileFile(imagePath, std::move(png), tileExisted) == Replaced::done;
            }
            if (!done) throw std::runtime_error("PNG - Failed to write " + imagePath);
        } else if (done) {
            // A vector tile holds its records: it is current exactly when its bytes are.
            std::string old;
            if (!(tileExisted && readWholeFile(imagePath, old) && old == encoded.image)) {
                size += encoded.image.size();
                files |= GExpiredTile::image;
                notePendingOnce();
                done = replaceTileFile(imagePath, std::move(encoded.image), tileExisted) ==
                       Replaced::done;
            }
        }
        if (!done) throw std::runtime_error("MVT - Failed to write " + imagePath);
    }
    if (!naming.recordsExtension.empty()) {
        const std::string recordsPath = name + naming.recordsExtension;
        std::string old;
        const bool recordsExist = readWholeFile(recordsPath, old);
        if (!recordsExist || old != encoded.records) {
            size += encoded.records.size();
            files |= GExpiredTile::records;
            notePendingOnce();
            const Replaced result =
                replaceTileFile(recordsPath, std::move(encoded.records), recordsExist);
            if (result == Replaced::notCreated) {
                throw std::runtime_error("JSON - Failed to create " + recordsPath);
            }
            if (result == Replaced::notWritten) {
                throw std::runtime_error("JSON - Failed to write " + recordsPath);
            }
        }
    }
    FileGenerationTicks += platform::tickCount() - start;
    noteWritten(tile, relative, size, files);
}

// Sorts indexes rather than the entries, as the sort key lies in the parallel levelWrites. Writes
// (5,1), (2,9), (2,3) give order 2, 1, 0, and the entries are moved back into the same slots in
// that order. Names from earlier levels and pending files lie before levelWritesStart and keep
// their places.
void GSyncedTreeStore::orderLevelsWrites() {
    std::vector<std::size_t> order(levelWrites.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return levelWrites[a] < levelWrites[b]; });
    // This local list hides the member count of the same name.
    std::vector<GExpiredTile> written;
    written.reserve(order.size());
    for (std::size_t k : order) written.push_back(std::move(expired[levelWritesStart + k]));
    std::move(written.begin(), written.end(),
              expired.begin() + static_cast<std::ptrdiff_t>(levelWritesStart));
    levelWrites.clear();
}

void GSyncedTreeStore::removeAbsentTiles() {
    std::sort(presentTiles.begin(), presentTiles.end());
    for (const std::string& stem : existingTiles) {
        if (std::binary_search(presentTiles.begin(), presentTiles.end(), stem)) continue;
        const std::string path = directory + stem;
        notePending(stem);
        // Moved among the spares rather than freed (a rename costs less than a free).
        const bool image = spares->retire(path + naming.imageExtension);
        const bool records = !naming.recordsExtension.empty() &&
                             spares->retire(path + naming.recordsExtension);
        if (image || records) {
            ++removed;
            expired.push_back(GExpiredTile{
                tileName(stem), static_cast<unsigned char>(
                                    GExpiredTile::removed | (image ? GExpiredTile::image : 0) |
                                    (records ? GExpiredTile::records : 0))});
        }
        if (naming.xyzDirectories && shard.count == 1) {
            // A column directory left without tiles goes too, its spares with it; one with
            // anything else in it stays. (Not with shards: another process may be about to
            // write into it.)
            const std::string column = stem.substr(0, stem.find('/') + 1);
            const auto next = std::lower_bound(presentTiles.begin(), presentTiles.end(), column);
            if (next == presentTiles.end() || next->compare(0, column.size(), column) != 0) {
                spares->drop(directory + column.substr(0, column.size() - 1));
                ::rmdir((directory + column).c_str());
            }
        }
    }
}

GLevelReport GSyncedTreeStore::progress() const {
    std::lock_guard<std::mutex> guard(levelLock);
    GLevelReport report;
    // Equals written plus unchanged, as noteWritten adds one name and raises one of the two.
    report.tiles = static_cast<long>(presentTiles.size());
    report.written = written;
    report.unchanged = unchanged;
    report.removed = removed;
    report.bytesWritten = bytes;
    return report;
}

GLevelReport GSyncedTreeStore::endLevel() {
    orderLevelsWrites();
    removeAbsentTiles();
    // One spare in a directory serves all its tiles (each replaced file becomes the next
    // one); a second covers a reader still holding the first.
    spares->trim(2);
    // Kept until the run's list is handed on: a later level's failure must not lose them.
    if (keepsExpired) writePending(zoom, levelExpiredStart);
    closePending();
    return progress();
}

// The flag hides the free function of the same name, hence the :: in the call below.
void GSyncedTreeStore::commit(const GTileSet& tileSet) {
    if (!writeTileJson) return;
    removeDocumentLeftovers();
    ::writeTileJson(root, withTreeLevels(tileSet));
}
