#include "storing/change_feed.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "base/console.h"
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
    // Sixteen bytes give 32 digits, high half first: 0xa7 becomes "a7".
    for (std::size_t k = 0; k < 16; ++k) {
        id += hex[digest[k] >> 4];
        id += hex[digest[k] & 15];
    }
    return id;
}

std::string isoTimeText(std::int64_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    tm parts;
    // A time that cannot be split into a date gives an empty string; 0 gives
    // "1970-01-01T00:00:00Z".
    if (gmtime_r(&when, &parts) == nullptr) return "";
    char text[64];
    return strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) > 0 ? text : "";
}

namespace {

// Leaves the object open: changeJson and reloadJson append their own members and the closing
// brace. An empty since is written as null, not as "".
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

// What a change's times and file names are made of: text that GJson::quoted writes as it is.
bool isTimeCharacter(unsigned char c) {
    return std::isdigit(c) || c == '-' || c == ':' || c == 'T' || c == 'Z';
}
bool isNameCharacter(unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '_' || c == '@' || c == '.' || c == '-';
}
bool isFileName(const std::string& name) {
    return !name.empty() && name.front() != '/' && name.find("..") == std::string::npos;
}

// One line of a feed this program wrote, read exactly as changeJson writes it: anything else
// (a hand edit, a cut line, another program's JSON, the server's reload answer) is not a
// change of the feed.
class GChangeLine {
  public:
    explicit GChangeLine(const std::string& text_) : text(text_) {}

    // The snapshot the change brings and its since; false when the line is not a change.
    bool read(GSnapshotMark& to, std::string& since) {
        if (!literal("{\"id\": ") || !quoted(to.id, isxdigitCharacter) || !isSnapshotId(to.id) ||
            !literal(", \"time\": ") || !quoted(to.time, isTimeCharacter) ||
            !literal(", \"since\": ")) {
            return false;
        }
        since.clear();
        if (!literal("null") && !(quoted(since, isxdigitCharacter) && isSnapshotId(since))) {
            return false;
        }
        if (!literal(", \"changed\": ") || !lists() || !literal(", \"removed\": ") || !lists() ||
            !literal("}")) {
            return false;
        }
        return at == text.size();
    }

  private:
    static bool isxdigitCharacter(unsigned char c) { return std::isxdigit(c) != 0; }

    bool literal(const char* expected) {
        const std::size_t length = std::char_traits<char>::length(expected);
        if (text.compare(at, length, expected) != 0) return false;
        at += length;
        return true;
    }
    bool quoted(std::string& value, bool (*allowed)(unsigned char)) {
        if (!literal("\"")) return false;
        const std::size_t begin = at;
        while (at < text.size() && allowed(static_cast<unsigned char>(text[at]))) ++at;
        if (!literal("\"")) return false;
        value.assign(text, begin, at - 1 - begin);
        return true;
    }
    // {"png": [...], "js": [...], "mvt": [...]}, the kinds in their order.
    bool lists() {
        if (!literal("{")) return false;
        for (std::size_t kind = 0; kind < GTileKinds::feedKeyCount(); ++kind) {
            if (kind > 0 && !literal(", ")) return false;
            if (!literal("\"") || !literal(GTileKinds::feedKey(kind)) || !literal("\": [")) {
                return false;
            }
            for (bool first = true; !literal("]"); first = false) {
                std::string name;
                if ((!first && !literal(", ")) || !quoted(name, isNameCharacter) ||
                    !isFileName(name)) {
                    return false;
                }
            }
        }
        return literal("}");
    }

    const std::string& text;
    std::size_t at = 0;
};

// A line "  "NAME": VALUE," of the feed's head: the quoted value's text.
bool readHeadLine(const std::string& line, const char* name, bool (*allowed)(unsigned char),
                  std::string& value) {
    const std::string prefix = std::string("  \"") + name + "\": \"";
    if (line.size() < prefix.size() + 2 || line.compare(0, prefix.size(), prefix) != 0 ||
        line.compare(line.size() - 2, 2, "\",") != 0) {
        return false;
    }
    value = line.substr(prefix.size(), line.size() - prefix.size() - 2);
    return std::all_of(value.begin(), value.end(),
                       [&](char c) { return allowed(static_cast<unsigned char>(c)); });
}

// The previous feed's snapshot mark and changes (their lines as written), or false when the
// text is not a whole feed as this program writes it: its head, every change (each read
// whole), and changes that follow each other (each one's "since" the next older one's id,
// the newest the head's snapshot).
bool readFeed(const std::string& text, GSnapshotMark& head, std::vector<std::string>& changes) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != "{") return false;
    if (!std::getline(lines, line) ||
        !readHeadLine(line, "id", [](unsigned char c) { return std::isxdigit(c) != 0; }, head.id) ||
        !isSnapshotId(head.id)) {
        return false;
    }
    if (!std::getline(lines, line) || !readHeadLine(line, "time", isTimeCharacter, head.time)) {
        return false;
    }
    if (!std::getline(lines, line) || line != "  \"changes\": [") return false;
    std::string newerSince;  // the "since" of the change read before (newer)
    bool ended = false, more = false;  // more: the change before ended in a comma
    while (!ended && std::getline(lines, line)) {
        if (line == "  ]" && !more) {
            ended = true;
            break;
        }
        if (line.size() < 5 || line.compare(0, 4, "    ") != 0) return false;
        more = line.back() == ',';
        const std::string change = line.substr(4, line.size() - 4 - (more ? 1 : 0));
        GSnapshotMark to;
        std::string since;
        if (!GChangeLine(change).read(to, since)) return false;
        if (changes.empty() ? to.id != head.id || to.time != head.time : to.id != newerSince) {
            return false;
        }
        newerSince = since;
        changes.push_back(change);
    }
    if (!ended || !std::getline(lines, line) || line != "}") return false;
    return lines.peek() == std::char_traits<char>::eof() && !text.empty() && text.back() == '\n';
}

// Holds root/.jamtiles-lock-changes exclusively while the feed is read and replaced.
class GFeedLock {
  public:
    explicit GFeedLock(const std::string& path)
        : descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
        // Stays -1 when the open failed, so one test below covers both a failed open and a failed
        // flock. A wait interrupted by a signal is resumed.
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
                      const GChangeLists& lists, std::size_t keep, std::size_t maximumBytes) {
    const std::string path = root + "/changes.json";
    GFeedLock lock(root + "/.jamtiles-lock-changes");
    // Every writer of the feed holds the lock: a temporary file of it now is a killed run's.
    removeLeftoversOf(path, platform::wallClockNow());
    std::string old;
    GSnapshotMark head;
    std::vector<std::string> kept;
    const bool existed = readWholeFile(path, old) || ::access(path.c_str(), F_OK) == 0;
    if (!existed || !readFeed(old, head, kept)) {
        if (existed) {
            printMessage("The change feed " + path +
                         " is not one this program wrote whole; it starts anew (a client of "
                         "an earlier snapshot reloads).");
        }
        head = GSnapshotMark();
        kept.clear();
    }
    std::string().swap(old);
    if (head.id == mark.id && lists.empty()) return;
    kept.insert(kept.begin(), changeJson(mark, head.id, lists));
    const std::size_t asked = std::min(keep, kept.size());
    if (kept.size() > keep) kept.resize(keep);
    const std::string top = "{\n  \"id\": " + GJson::quoted(mark.id) + ",\n  \"time\": " +
                            GJson::quoted(mark.time) + ",\n  \"changes\": [\n";
    const std::string bottom = "  ]\n}\n";
    // The newest changes that fit the bound: a feed its next run could not read back would
    // start anew, and every client would reload.
    std::size_t size = top.size() + bottom.size(), fitting = 0;
    while (fitting < kept.size() && size + kept[fitting].size() + 6 <= maximumBytes) {
        size += kept[fitting++].size() + 6;
    }
    if (fitting < asked) {
        printMessage("The change feed " + path + " keeps " +
                     (fitting == 0 ? std::string("no change (this run's alone")
                                   : "the last " + std::to_string(fitting) + " of " +
                                         std::to_string(asked) + " changes (more") +
                     " would pass its bound of " +
                     (maximumBytes % (1u << 20) == 0
                          ? std::to_string(maximumBytes >> 20) + " MiB"
                          : std::to_string(maximumBytes) + " bytes") +
                     "); a client of an older snapshot reloads.");
        kept.resize(fitting);
    }
    std::string text = top;
    text.reserve(size);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        text += "    " + kept[k] + (k + 1 < kept.size() ? ",\n" : "\n");
    }
    text += bottom;
    if (!writeWholeFile(path, std::move(text))) {
        throw std::runtime_error("Failed to write the change feed " + path + ".");
    }
}
