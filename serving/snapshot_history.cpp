/*
 * Keeps the snapshots of a time span as compressed frames, in memory and, when a database is
 * named, in SQLite as well. A frame is either whole or a delta that has the previous snapshot's
 * bytes as its zstd prefix, so reading one back starts at the nearest whole frame and decompresses
 * forward. Documents and events form two parallel chains that share one delta flag. Adding
 * compresses against the newest plain bytes, stores the row, then drops what fell out of the span.
 * One mutex guards the entries; the longer reads copy shared pointers to frames under it and
 * decompress after releasing it.
 */
#include "serving/snapshot_history.h"

#include <sqlite3.h>
#include <time.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

// A whole frame every this many snapshots: reading a snapshot back decompresses at most
// this many frames.
constexpr std::size_t wholeEvery = 12;
constexpr int level = 3;

// The window covers a whole document and its dictionary (country-sized: 20 MB each).
void checkZstd(std::size_t code) {
    // zstd returns a size or an error in the same number, so a result must pass through here
    // before it is used as a size.
    if (ZSTD_isError(code)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(code));
}

// The smallest log from 20 to 30 whose power of two holds the bytes: 40,000,000 exceeds 2^25
// (33,554,432), so it gives 26. Beyond 2^30 the window stays at 30 and the farthest bytes go
// unmatched.
int windowLogFor(std::size_t bytes) {
    int log = 20;
    while (log < 30 && (std::size_t(1) << log) < bytes) ++log;
    return log;
}

}  // namespace

// With an empty prefix the frame stands alone; otherwise it can be read back only with exactly the
// same prefix bytes.
std::string zstdCompress(const std::string& bytes, const std::string& prefix, int level_) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    if (context == nullptr) throw std::runtime_error("zstd: no memory");
    // The bound is zstd's worst case for this input, so the one-shot call below cannot run out of
    // room.
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    std::size_t size = 0;
    try {
        checkZstd(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level_));
        if (!prefix.empty()) {
            // The prefix sits before the document in the window: were the window sized for the
            // document alone, much of the prefix would be out of reach and the delta would grow.
            checkZstd(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog,
                                             windowLogFor(bytes.size() + prefix.size())));
            // Finds repeats many megabytes back, which the match tables of a low level would
            // mostly miss.
            checkZstd(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1));
            // Referenced, not copied, and valid for the next frame only: the prefix must stay
            // unchanged until the compression below ends.
            checkZstd(ZSTD_CCtx_refPrefix(context, prefix.data(), prefix.size()));
        }
        size = ZSTD_compress2(context, &out[0], out.size(), bytes.data(), bytes.size());
        checkZstd(size);
    } catch (...) {
        ZSTD_freeCCtx(context);
        throw;
    }
    ZSTD_freeCCtx(context);
    // A copy of its size: the bound's buffer would stay the frame's capacity.
    return std::string(out.data(), size);
}

std::string zstdDecompress(const std::string& frame, const std::string& prefix) {
    // The size comes from the frame's header, which the one-shot compression fills in. It is
    // bounded before it decides an allocation: up to 4 GiB passes, and an empty document gives a
    // valid 0.
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1ull << 32)) {
        throw std::runtime_error("zstd: a kept snapshot's frame is damaged");
    }
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr) throw std::runtime_error("zstd: no memory");
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    try {
        // Above the 30 that windowLogFor may choose, so the limit admits each window zstdCompress
        // asks for.
        checkZstd(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31));
        // The frame does not record which prefix it was made with; handing over the right bytes is
        // up to the caller.
        if (!prefix.empty()) checkZstd(ZSTD_DCtx_refPrefix(context, prefix.data(), prefix.size()));
        got = ZSTD_decompressDCtx(context, &out[0], out.size(), frame.data(), frame.size());
        checkZstd(got);
    } catch (...) {
        ZSTD_freeDCtx(context);
        throw;
    }
    ZSTD_freeDCtx(context);
    if (got != out.size()) throw std::runtime_error("zstd: a kept snapshot's frame is short");
    return out;
}

// Seconds from numbers with units, added up: "1h30m" is 3600 + 1800 = 5400. A lone number counts
// as seconds, so "90" is 90; malformed text gives -1.
std::int64_t parseDuration(const std::string& text) {
    if (text.empty()) return -1;
    std::int64_t total = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // Each part must open with a digit, which refuses signs, spaces and a unit without a
        // number.
        if (!std::isdigit(static_cast<unsigned char>(text[at]))) return -1;
        std::int64_t number = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            number = number * 10 + (text[at++] - '0');
            // Checked after each digit, so the number cannot overflow however long the text, and
            // its product with 86400 stays far within 64 bits.
            if (number > 100000000) return -1;
        }
        std::int64_t unit = 1;
        if (at < text.size()) {
            switch (text[at++]) {
                case 'd': unit = 86400; break;
                case 'h': unit = 3600; break;
                case 'm': unit = 60; break;
                case 's': unit = 1; break;
                default: return -1;
            }
        } else if (total > 0) {
            return -1;  // "1h30": the last number needs its unit
        }
        total += number * unit;
    }
    return total;
}

// Seconds since the epoch in UTC; a time without a zone is read as UTC. The output is written only
// on success.
bool parseIsoTime(const std::string& text, std::int64_t& seconds) {
    int year, month, day, hour, minute, second;
    int used = 0;
    // %n gives the characters consumed and does not count among the six fields. A field short of a
    // digit shows there: "2024-5-01T10:00:00" uses 18 and is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &used) != 6 || used != 19) {
        return false;
    }
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    std::size_t at = 19;
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        ++at;
        // A fraction needs at least one digit, and is then dropped: the result has whole seconds.
        const std::size_t digits = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == digits) return false;
    }
    std::int64_t offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int hours = 0, minutes = 0, taken = 0;
        // The colon is required: "+02:00" takes 5 characters after the sign, while "+0200" fails
        // to match.
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d%n", &hours, &minutes, &taken) != 2 || taken != 5 ||
            hours > 23 || minutes > 59) {
            return false;
        }
        // Positive east of Greenwich and subtracted at the end: 12:00:00+02:00 has offset 7200 and
        // becomes 10:00:00 UTC.
        offset = (text[at] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
        at += 6;
    }
    if (at != text.size()) return false;
    tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC; mktime would apply the time zone of the process.
    seconds = static_cast<std::int64_t>(timegm(&parts)) - offset;
    return true;
}

GSnapshotHistory::GSnapshotHistory(std::int64_t span, const std::string& database) : spanSeconds(span) {
    if (!database.empty()) openDatabase(database);
}

GSnapshotHistory::~GSnapshotHistory() {
    if (db != nullptr) sqlite3_close(db);
}

namespace {

// For statements whose rows do not matter. SQLite allocates the error text, so it is copied before
// being freed and thrown.
void execute(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("The history database: " + message);
    }
}

// Owns a prepared statement and finalizes it on leaving scope, also when an exception passes.
// Bound positions count from 1, columns from 0.
struct GStatement {
    GStatement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("The history database: ") + sqlite3_errmsg(db));
        }
    }
    ~GStatement() { sqlite3_finalize(statement); }
    void text(int at, const std::string& value) {
        sqlite3_bind_text(statement, at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    void blob(int at, const std::string& value) {
        // SQLite keeps only the pointer here, unlike text() with its copy: the value must live
        // until the statement has run.
        sqlite3_bind_blob(statement, at, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    }
    void number(int at, std::int64_t value) { sqlite3_bind_int64(statement, at, value); }
    // For statements that return no rows: a row counts as a failure too. Running it again needs a
    // reset first.
    void run(sqlite3* db) {
        if (sqlite3_step(statement) != SQLITE_DONE) {
            throw std::runtime_error(std::string("The history database: ") + sqlite3_errmsg(db));
        }
    }
    std::string column(int at) {
        // The pointer holds only until the next step, so the bytes are copied out at once.
        const void* data = sqlite3_column_blob(statement, at);
        return std::string(static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(statement, at)));
    }
    sqlite3_stmt* statement = nullptr;
};

}  // namespace

// Reads the kept rows back into entries and restores what the next add needs: the newest plain
// bytes and the count of deltas since the last whole frame.
void GSnapshotHistory::openDatabase(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still leaves a handle, which holds the message and has to be
        // closed.
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        db = nullptr;
        throw std::runtime_error("The history database " + path + " cannot be opened: " + message + ".");
    }
    // Waits up to 5 s for a lock held by another connection before reporting the database busy.
    sqlite3_busy_timeout(db, 5000);
    execute(db, "PRAGMA journal_mode=WAL");
    execute(db, "PRAGMA synchronous=NORMAL");
    execute(db,
            "CREATE TABLE IF NOT EXISTS snapshots (seq INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, "
            "time INTEGER NOT NULL, jams INTEGER NOT NULL, delta INTEGER NOT NULL, frame BLOB NOT NULL, "
            "event BLOB NOT NULL)");
    // The order is essential: each delta decompresses against the row before it.
    GStatement read(db, "SELECT id, time, jams, delta, frame, event FROM snapshots ORDER BY seq");
    for (;;) {
        const int step = sqlite3_step(read.statement);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) throw std::runtime_error(std::string("The history database: ") + sqlite3_errmsg(db));
        Entry entry;
        entry.facts.id = read.column(0);
        entry.facts.time = sqlite3_column_int64(read.statement, 1);
        entry.facts.jams = static_cast<long>(sqlite3_column_int64(read.statement, 2));
        entry.delta = sqlite3_column_int64(read.statement, 3) != 0;
        entry.frame = std::make_shared<const std::string>(read.column(4));
        entry.eventFrame = std::make_shared<const std::string>(read.column(5));
        // Skipping until a whole row comes makes the first entry whole, which the walks back to a
        // whole frame rely on.
        if (entries.empty() && entry.delta) continue;  // its dictionary is gone: not readable
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) return;
    std::lock_guard<std::mutex> guard(lock);
    newestBytes = rebuild(entries.size() - 1, false);
    newestEvent = rebuild(entries.size() - 1, true);
    sinceWhole = 0;
    // Counts the deltas at the end: whole, delta, delta gives 2.
    for (std::size_t k = entries.size(); k-- > 0 && entries[k].delta;) ++sinceWhole;
    // The span may be shorter than the one the rows were kept under.
    dropOld();
}

// Inserts a new entry, or replaces the frames of one already stored, as dropOld needs when it
// makes an entry whole. The row then keeps its seq, and so its place in the chain.
void GSnapshotHistory::store(const Entry& entry) {
    if (db == nullptr) return;
    GStatement write(db,
                     "INSERT INTO snapshots (id, time, jams, delta, frame, event) VALUES (?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT (id) DO UPDATE SET delta = excluded.delta, frame = excluded.frame, "
                     "event = excluded.event");
    write.text(1, entry.facts.id);
    write.number(2, entry.facts.time);
    write.number(3, entry.facts.jams);
    write.number(4, entry.delta ? 1 : 0);
    write.blob(5, *entry.frame);
    write.blob(6, *entry.eventFrame);
    write.run(db);
}

// With a whole frame at 3 and index 5, it decompresses 3 alone, 4 against the result, then 5
// against that. The caller holds the lock.
std::string GSnapshotHistory::rebuild(std::size_t index, bool event) const {
    std::size_t whole = index;
    while (whole > 0 && entries[whole].delta) --whole;
    const auto frameOf = [&](std::size_t k) -> const std::string& {
        return event ? *entries[k].eventFrame : *entries[k].frame;
    };
    std::string bytes = zstdDecompress(frameOf(whole), std::string());
    for (std::size_t k = whole + 1; k <= index; ++k) bytes = zstdDecompress(frameOf(k), bytes);
    return bytes;
}

void GSnapshotHistory::dropOld() {
    if (entries.empty()) return;
    const std::int64_t newestTime = entries.back().facts.time;
    // Age is measured from the newest entry, not the clock, so a feed that falls silent loses
    // nothing. With a span of 3600 and times 0, 1000 and 5000, the first two go; the newest stays
    // in any case.
    std::size_t drop = 0;
    while (drop + 1 < entries.size() && newestTime - entries[drop].facts.time > spanSeconds) ++drop;
    if (drop == 0) return;
    // The first one kept becomes whole: its dictionary goes.
    if (entries[drop].delta) {
        // Rebuilt while the older entries are still there. Later deltas stay readable, since their
        // prefix is the plain bytes, which do not change.
        const std::string bytes = rebuild(drop, false);
        const std::string event = rebuild(drop, true);
        entries[drop].frame = std::make_shared<const std::string>(zstdCompress(bytes, std::string(), level));
        entries[drop].eventFrame = std::make_shared<const std::string>(zstdCompress(event, std::string(), level));
        entries[drop].delta = false;
        // Otherwise the count may stay too high for the shortened chain, which only brings the
        // next whole frame sooner.
        if (drop == entries.size() - 1) sinceWhole = 0;
    }
    // The deletions and the rewritten frame commit together: a stop in between would leave a delta
    // whose predecessor is gone.
    if (db != nullptr) execute(db, "BEGIN");
    try {
        if (db != nullptr) {
            GStatement remove(db, "DELETE FROM snapshots WHERE id = ?");
            for (std::size_t k = 0; k < drop; ++k) {
                remove.text(1, entries[k].facts.id);
                remove.run(db);
                // A statement that has run must be reset before its parameter can be bound anew.
                sqlite3_reset(remove.statement);
            }
            store(entries[drop]);
        }
    } catch (...) {
        if (db != nullptr) execute(db, "ROLLBACK");
        throw;
    }
    if (db != nullptr) execute(db, "COMMIT");
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Returns false, changing nothing, when the id is already kept.
bool GSnapshotHistory::add(const GKeptSnapshot& snapshot, const std::string& bytes) {
    std::lock_guard<std::mutex> guard(lock);
    for (const Entry& entry : entries) {
        if (entry.facts.id == snapshot.id) return false;
    }
    Entry entry;
    entry.facts = snapshot;
    // The event is kept only as a compressed frame, so the facts from list and newest carry none.
    entry.facts.event.clear();
    // A whole frame sets the count to 0 and eleven deltas follow; at 11 the test 12 < 12 fails and
    // the next is whole.
    entry.delta = !entries.empty() && sinceWhole + 1 < wholeEvery;
    entry.frame = std::make_shared<const std::string>(
        zstdCompress(bytes, entry.delta ? newestBytes : std::string(), level));
    entry.eventFrame = std::make_shared<const std::string>(
        zstdCompress(snapshot.event, entry.delta ? newestEvent : std::string(), level));
    sinceWhole = entry.delta ? sinceWhole + 1 : 0;
    store(entry);
    entries.push_back(std::move(entry));
    // These must match the last entry: they are the next delta's prefix, and bytesOf answers from
    // them.
    newestBytes = bytes;
    newestEvent = snapshot.event;
    dropOld();
    return true;
}

std::vector<GKeptSnapshot> GSnapshotHistory::list() const {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<GKeptSnapshot> all;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) all.push_back(entry->facts);
    return all;
}

// Appends the events after id up to and including until, oldest first. Returns false if id is not
// kept; an until that is unknown or older than id means up to the newest.
bool GSnapshotHistory::eventsAfter(const std::string& id, const std::string& until,
                                   std::vector<std::string>& events) const {
    std::vector<std::pair<bool, std::shared_ptr<const std::string>>> frames;
    std::size_t first = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t index = entries.size();
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (entries[k].facts.id == id) index = k;
        }
        if (index == entries.size()) return false;
        // From the whole frame the one after id builds on.
        std::size_t last = entries.size() - 1;
        for (std::size_t k = index; k < entries.size(); ++k) {
            if (entries[k].facts.id == until) last = k;
        }
        // With id at 4, until at 6 and a whole frame at 3, frames 3 to 6 are taken and first is 2,
        // so only the events of 5 and 6 are handed out. When id is the last one wanted, first
        // equals the number of frames and nothing is.
        std::size_t whole = std::min(index + 1, last);
        while (whole > 0 && entries[whole].delta) --whole;
        for (std::size_t k = whole; k <= last; ++k) frames.emplace_back(entries[k].delta, entries[k].eventFrame);
        first = index + 1 - whole;
    }
    std::string text;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        // The range may cross several chains: a whole frame starts afresh, a delta needs the text
        // just before it, even one that is not handed out.
        text = zstdDecompress(*frames[k].second, frames[k].first ? text : std::string());
        if (k >= first) events.push_back(text);
    }
    return true;
}

bool GSnapshotHistory::holds(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock);
    for (const Entry& entry : entries) {
        if (entry.facts.id == id) return true;
    }
    return false;
}

bool GSnapshotHistory::bytesOf(const std::string& id, std::string& bytes, std::int64_t& time) const {
    // The frames are taken under the lock and decompressed outside it.
    std::vector<std::shared_ptr<const std::string>> frames;
    {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t index = entries.size();
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (entries[k].facts.id == id) index = k;
        }
        if (index == entries.size()) return false;
        time = entries[index].facts.time;
        // The newest is held in plain form, so the likeliest request decompresses nothing.
        if (index == entries.size() - 1) {
            bytes = newestBytes;
            return true;
        }
        std::size_t whole = index;
        while (whole > 0 && entries[whole].delta) --whole;
        // The shared pointers keep these frames alive even if dropOld replaces or erases their
        // entries meanwhile.
        for (std::size_t k = whole; k <= index; ++k) frames.push_back(entries[k].frame);
    }
    bytes = zstdDecompress(*frames[0], std::string());
    for (std::size_t k = 1; k < frames.size(); ++k) bytes = zstdDecompress(*frames[k], bytes);
    return true;
}

bool GSnapshotHistory::newest(GKeptSnapshot& snapshot) const {
    std::lock_guard<std::mutex> guard(lock);
    if (entries.empty()) return false;
    snapshot = entries.back().facts;
    return true;
}

std::size_t GSnapshotHistory::storedBytes() const {
    std::lock_guard<std::mutex> guard(lock);
    // The newest document and event count twice, once plain and once as frames, since both forms
    // are held.
    std::size_t total = newestBytes.size() + newestEvent.size();
    for (const Entry& entry : entries) total += entry.frame->size() + entry.eventFrame->size();
    return total;
}
