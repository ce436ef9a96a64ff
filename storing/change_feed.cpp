#include "storing/change_feed.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "base/platform.h"
#include "encoding/json_records.h"
#include "encoding/tile_stamp.h"
#include "storing/leftovers.h"
#include "storing/output_file.h"

bool GChangeLists::empty() const {
    for (std::size_t key = 0; key < changed.size(); ++key) {
        if (!changed[key].empty() || !removed[key].empty()) return false;
    }
    return true;
}

std::string snapshotIdOf(const std::string& bytes) {
    const GDigest digest = sha256(bytes.data(), bytes.size());
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (std::size_t k = 0; k < 16; ++k) {
        id += hex[digest[k] >> 4];
        id += hex[digest[k] & 15];
    }
    return id;
}

std::string isoTimeText(std::int64_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    tm parts;
    if (gmtime_r(&when, &parts) == nullptr) return "";
    char text[64];
    return strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) > 0 ? text : "";
}

namespace {

std::string markMembers(const GSnapshotMark& to, const std::string& since) {
    return "{\"id\": " + GJson::quoted(to.id) + ", \"time\": " + GJson::quoted(to.time) +
           ", \"since\": " + (since.empty() ? std::string("null") : GJson::quoted(since));
}

std::string listsJson(const GChangeLists::Names& of) {
    std::string text = "{";
    for (std::size_t key = 0; key < GTileKinds::feedKeyCount(); ++key) {
        text += std::string(key == 0 ? "" : ", ") + "\"" + GTileKinds::feedKey(key) + "\": [";
        for (std::size_t n = 0; key < of.size() && n < of[key].size(); ++n) {
            text += (n == 0 ? "" : ", ") + GJson::quoted(of[key][n]);
        }
        text += "]";
    }
    return text + "}";
}

bool isSnapshotId(const std::string& text) {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The previous feed's snapshot id and changes (their lines as written), or false when the
// text is not a feed this program wrote.
bool readFeed(const std::string& text, std::string& id, std::vector<std::string>& changes) {
    std::istringstream lines(text);
    std::string line;
    const std::string idPrefix = "  \"id\": \"";
    const std::string changePrefix = "    {\"id\": \"";
    bool inChanges = false, ended = false;
    while (std::getline(lines, line)) {
        if (inChanges) {
            if (line == "  ]") {
                inChanges = false;
                ended = true;
                continue;
            }
            if (!line.empty() && line.back() == ',') line.pop_back();
            if (line.compare(0, changePrefix.size(), changePrefix) != 0 || line.back() != '}') {
                return false;
            }
            changes.push_back(line.substr(4));
        } else if (line.compare(0, idPrefix.size(), idPrefix) == 0 && id.empty()) {
            id = line.substr(idPrefix.size(), line.find('"', idPrefix.size()) - idPrefix.size());
        } else if (line == "  \"changes\": [") {
            inChanges = true;
        }
    }
    return ended && isSnapshotId(id);
}

// Holds root/.jamtiles-lock-changes exclusively while the feed is read and replaced.
class GFeedLock {
  public:
    explicit GFeedLock(const std::string& path)
        : descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
        int locked = -1;
        while (descriptor >= 0 && (locked = ::flock(descriptor, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0) throw std::runtime_error("Failed to lock the change feed " + path + ".");
    }
    ~GFeedLock() {
        if (descriptor >= 0) ::close(descriptor);
    }
    GFeedLock(const GFeedLock&) = delete;
    GFeedLock& operator=(const GFeedLock&) = delete;

  private:
    int descriptor;
};

}  // namespace

std::string changeJson(const GSnapshotMark& to, const std::string& since, const GChangeLists& lists) {
    return markMembers(to, since) + ", \"changed\": " + listsJson(lists.changed) +
           ", \"removed\": " + listsJson(lists.removed) + "}";
}

std::string reloadJson(const GSnapshotMark& to, const std::string& since) {
    return markMembers(to, since) + ", \"reload\": true}";
}

void updateChangeFeed(const std::string& root, const GSnapshotMark& mark,
                      const GChangeLists& lists, std::size_t keep) {
    const std::string path = root + "/changes.json";
    GFeedLock lock(root + "/.jamtiles-lock-changes");
    // Every writer of the feed holds the lock: a temporary file of it now is a killed run's.
    removeLeftoversOf(path, platform::wallClockNow());
    std::string old, since;
    std::vector<std::string> kept;
    if (!readWholeFile(path, old) || !readFeed(old, since, kept)) {
        since.clear();
        kept.clear();
    }
    if (since == mark.id && lists.empty()) return;
    kept.insert(kept.begin(), changeJson(mark, since, lists));
    if (kept.size() > keep) kept.resize(keep);
    std::string text = "{\n  \"id\": " + GJson::quoted(mark.id) + ",\n  \"time\": " +
                       GJson::quoted(mark.time) + ",\n  \"changes\": [\n";
    for (std::size_t k = 0; k < kept.size(); ++k) {
        text += "    " + kept[k] + (k + 1 < kept.size() ? ",\n" : "\n");
    }
    text += "  ]\n}\n";
    if (!writeWholeFile(path, std::move(text))) {
        throw std::runtime_error("Failed to write the change feed " + path + ".");
    }
}
