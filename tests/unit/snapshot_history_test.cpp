/*
 * Checks that a snapshot history gives kept documents back byte for byte, drops what falls out of
 * its span and survives being reopened on its file; then the duration and time parsers, and the
 * queues behind event streams. The history tests pair document k of series with the record
 * facts(k), whose times are a minute apart, so a span in minutes maps directly to a range of ids.
 * The stream tests drive one stream by hand through take.
 */
#include "serving/snapshot_history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "serving/event_stream.h"

namespace {

// Documents that differ a little from one to the next, as a feed's minutes do.
std::vector<std::string> series(int count) {
    // The fixed seed repeats the same sequence on each call, so series(31) starts with the 30
    // documents of series(30), and series(31)[30] is the one that follows them.
    std::mt19937 random(5);
    std::string text;
    for (int k = 0; k < 4000; ++k) text += "<jam speed=\"" + std::to_string(random() % 90) + "\"/>\n";
    std::vector<std::string> all;
    for (int n = 0; n < count; ++n) {
        // The changes pile up in one text: each document differs from the one before in at most 40
        // of some 70,000 bytes.
        for (int k = 0; k < 40; ++k) text[random() % text.size()] = static_cast<char>('0' + random() % 10);
        all.push_back(text);
    }
    return all;
}

// A record that follows from k alone: facts(3) is id3 at time 1180 with 3 jams. Tests rebuild it
// to compare events.
GKeptSnapshot facts(int k) {
    GKeptSnapshot snapshot;
    snapshot.id = "id" + std::to_string(k);
    snapshot.time = 1000 + 60 * k;
    snapshot.jams = k;
    snapshot.event = "id: id" + std::to_string(k) + "\n\n";
    return snapshot;
}

// Reserves a unique name and removes the file again, so the first history to open the path starts
// without one.
struct TempFile {
    TempFile() {
        char name[] = "/tmp/jamtiles-history-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) ::close(fd);
        path = name;
        std::remove(path.c_str());
    }
    ~TempFile() {
        // SQLite keeps its write-ahead log and shared memory beside a database under these
        // suffixes.
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    }
    std::string path;
};

TEST(SnapshotHistory, EverySnapshotReadsBackAndTheSpanDropsTheOldest) {
    const std::vector<std::string> documents = series(40);
    GSnapshotHistory history(20 * 60, std::string());
    for (int k = 0; k < 40; ++k) EXPECT_TRUE(history.add(facts(k), documents[static_cast<std::size_t>(k)]));
    EXPECT_FALSE(history.add(facts(39), documents[39]));
    // 20 minutes behind the newest: minutes 19..39.
    const std::vector<GKeptSnapshot> kept = history.list();
    // The newest is at 1000 + 60 * 39 = 3340, and 3340 - 1200 = 2140 is the time of id19: a
    // snapshot exactly one span old is still kept, which makes 21 and not 20.
    ASSERT_EQ(kept.size(), 21u);
    EXPECT_EQ(kept.front().id, "id39");
    EXPECT_EQ(kept.back().id, "id19");
    EXPECT_FALSE(history.holds("id18"));
    for (int k = 19; k < 40; ++k) {
        std::string bytes;
        std::int64_t time = 0;
        // id19 must be readable although id18, added just before it, is gone.
        ASSERT_TRUE(history.bytesOf("id" + std::to_string(k), bytes, time)) << k;
        EXPECT_EQ(bytes, documents[static_cast<std::size_t>(k)]) << k;
        EXPECT_EQ(time, 1000 + 60 * k);
    }
    // Each a small part of its document, far less than all of them.
    std::size_t total = 0;
    for (int k = 19; k < 40; ++k) total += documents[static_cast<std::size_t>(k)].size();
    EXPECT_LT(history.storedBytes(), total / 4);
}

TEST(SnapshotHistory, TheFileGivesTheSameHistoryBackWithinItsSpan) {
    const std::vector<std::string> documents = series(30);
    TempFile file;
    {
        // The block ends this history before the file is opened again.
        GSnapshotHistory history(3600, file.path);
        for (int k = 0; k < 30; ++k) history.add(facts(k), documents[static_cast<std::size_t>(k)]);
    }
    {
        GSnapshotHistory history(3600, file.path);
        const std::vector<GKeptSnapshot> kept = history.list();
        ASSERT_EQ(kept.size(), 30u);
        std::vector<std::string> events;
        // The first id is excluded and the last included: after id10 up to id14 gives 11, 12, 13
        // and 14.
        ASSERT_TRUE(history.eventsAfter("id10", "id14", events));
        ASSERT_EQ(events.size(), 4u);
        for (int k = 11; k <= 14; ++k) EXPECT_EQ(events[static_cast<std::size_t>(k - 11)], facts(k).event);
        events.clear();
        ASSERT_TRUE(history.eventsAfter("id27", "", events));
        EXPECT_EQ(events, (std::vector<std::string>{facts(28).event, facts(29).event}));
        events.clear();
        // Nothing after the newest id is a success without events; an unknown id is a failure, so
        // a caller can tell the two apart.
        EXPECT_TRUE(history.eventsAfter("id29", "", events));
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(history.eventsAfter("id99", "", events));
        for (int k : {0, 11, 12, 13, 29}) {
            std::string bytes;
            std::int64_t time = 0;
            ASSERT_TRUE(history.bytesOf("id" + std::to_string(k), bytes, time));
            EXPECT_EQ(bytes, documents[static_cast<std::size_t>(k)]) << k;
        }
        // The next one is compressed against the one read back.
        history.add(facts(30), series(31)[30]);
    }
    // A shorter span drops from the file too; the first one kept is whole again.
    {
        // The newest is now id30 at 2800, and 2800 - 600 = 2200 is id20, so ids 20 to 30 stay.
        GSnapshotHistory history(10 * 60, file.path);
        ASSERT_EQ(history.list().size(), 11u);
        EXPECT_EQ(history.list().back().id, "id20");
    }
    // With the long span again there are still 11: the older ones left the file, not just the
    // list.
    GSnapshotHistory history(3600, file.path);
    ASSERT_EQ(history.list().size(), 11u);
    std::string bytes;
    std::int64_t time = 0;
    ASSERT_TRUE(history.bytesOf("id21", bytes, time));
    EXPECT_EQ(bytes, documents[21]);
    EXPECT_TRUE(history.bytesOf("id30", bytes, time));
    EXPECT_EQ(bytes, series(31)[30]);
}

TEST(SnapshotHistory, DurationsAndTimes) {
    // Parts add up, 1h30m being 3600 + 1800, and a bare number is seconds. A refusal is -1: no
    // number, an unknown unit, a sign, or a number without a unit after another part.
    const std::vector<std::pair<const char*, std::int64_t>> durations = {
        {"4h", 14400}, {"90m", 5400}, {"1h30m", 5400}, {"600s", 600}, {"600", 600}, {"2d", 172800},
        {"", -1},      {"h", -1},     {"4x", -1},      {"1h30", -1},  {"-5m", -1}};
    for (const auto& item : durations) EXPECT_EQ(parseDuration(item.first), item.second) << item.first;
    // 1798128000 is 16:00:00 UTC that day and 262 is 4 min 22 s. No zone means UTC, a fraction is
    // dropped, and an offset is subtracted: 17:04:22+01:00 is 16:04:22 UTC.
    const std::vector<std::pair<const char*, std::int64_t>> times = {
        {"2026-12-24T16:04:22Z", 1798128000 + 262},
        {"2026-12-24T16:04:22", 1798128000 + 262},
        {"2026-12-24T16:04:22.750Z", 1798128000 + 262},
        {"2026-12-24T17:04:22+01:00", 1798128000 + 262},
        {"2026-12-24T15:34:22-00:30", 1798128000 + 262}};
    for (const auto& item : times) {
        std::int64_t seconds = 0;
        EXPECT_TRUE(parseIsoTime(item.first, seconds)) << item.first;
        EXPECT_EQ(seconds, item.second) << item.first;
    }
    for (const char* bad : {"", "yesterday", "2026-12-24", "2026-13-24T16:04:22Z", "2026-12-24T16:04:22Zx",
                            "2026-12-24T16:04:22+1", "2026-12-24 16:04:22Z"}) {
        std::int64_t seconds = 0;
        EXPECT_FALSE(parseIsoTime(bad, seconds)) << bad;
    }
}

TEST(EventStream, QueuedTextIsTakenThenTheStreamWaitsAndIsWoken) {
    GEventHub hub(2, 3600);
    std::shared_ptr<GEventStream> stream = hub.open();
    ASSERT_TRUE(stream);
    // Sent before start, this waits behind the opening text: together they are 11 bytes, which the
    // 4-byte buffer takes as 4, 4 and 3.
    hub.send("held\n");
    stream->start("first\n");
    int suspended = 0, woken = 0;
    stream->setWake([&] { ++woken; });
    char buffer[4];
    EXPECT_EQ(stream->take(buffer, sizeof buffer, [&] { ++suspended; }), 4);
    EXPECT_EQ(std::string(buffer, 4), "firs");
    EXPECT_EQ(stream->take(buffer, sizeof buffer, [&] { ++suspended; }), 4);
    EXPECT_EQ(std::string(buffer, 4), "t\nhe");
    EXPECT_EQ(stream->take(buffer, sizeof buffer, [&] { ++suspended; }), 3);
    // An empty queue calls suspend and returns 0; the takes before it found text and did not
    // suspend.
    EXPECT_EQ(stream->take(buffer, sizeof buffer, [&] { ++suspended; }), 0);
    EXPECT_EQ(suspended, 1);
    hub.send("ab");
    hub.send("c");
    EXPECT_EQ(woken, 1);  // once per wait
    EXPECT_EQ(stream->take(buffer, sizeof buffer, [&] { ++suspended; }), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // Bounded: a third is refused until one is released.
    std::shared_ptr<GEventStream> second = hub.open();
    EXPECT_TRUE(second);
    EXPECT_FALSE(hub.open());
    hub.release(second.get());
    EXPECT_TRUE(hub.open());
    // Closing wakes a waiting stream, which ends once its queue is sent.
    EXPECT_EQ(stream->take(buffer, sizeof buffer, [&] { ++suspended; }), 0);
    // The take above left the stream waiting again, so there is a waiter to wake; with nothing
    // queued, the next take returns -1 at once.
    hub.closeAll();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(stream->take(buffer, sizeof buffer, [&] { ++suspended; }), -1);
    EXPECT_FALSE(hub.open());
}

TEST(EventStream, HeartbeatsReachEveryStream) {
    GEventHub hub(4, 0.02);
    std::shared_ptr<GEventStream> stream = hub.open();
    stream->start("");
    char buffer[64];
    std::string got;
    // Polls for up to 200 rounds of 5 ms, about a second, and stops early once two heartbeats
    // stand back to back.
    for (int k = 0; k < 200 && got.find(": heartbeat\n\n: heartbeat\n\n") == std::string::npos; ++k) {
        const long n = stream->take(buffer, sizeof buffer, [] {});
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        usleep(5000);
    }
    EXPECT_NE(got.find(": heartbeat\n\n: heartbeat\n\n"), std::string::npos);
}

}  // namespace
