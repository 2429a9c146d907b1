// The open preparation as a component: one preparation at a time on the open
// queue with the owner check bound there, its code handed to the main thread
// once and only while the open is current; and the prelude, which stops
// reading as soon as the demuxer isolates the video track.
#include "core/session/OpenPreparation.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "demux/Demuxer.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using brimlo::testing::fixturePath;

TEST(OpenPreparation, RunsOnTheOpenQueueAndHandsItsCodeToTheMainThreadOnceWhileCurrent) {
    platform::RunLoop loop;
    qx::OpenPreparation open;
    std::atomic<std::int64_t> generation{1};
    struct Run {
        std::atomic<int> prepared{0}, completed{0}, code{0};
        std::atomic<bool> ownerHeld{false}, onMain{false};
        std::string path;
    };
    const auto start = [&](std::int64_t g, Run& run, std::function<void()> whilePreparing = nullptr) {
        qx::OpenPreparation::Work work;
        work.generation = g;
        work.request.path = "/films/" + std::to_string(g) + ".mkv";
        work.request.startSeconds = 12.5;
        work.current = [&generation](std::int64_t asked) { return generation.load() == asked; };
        work.prepare = [&open, &run, whilePreparing] {
            run.ownerHeld = open.ownerForTesting().isCurrent();
            run.path = open.record().path;
            EXPECT_EQ(open.record().startSeconds, 12.5);
            if (whilePreparing) whilePreparing();
            ++run.prepared;
            return -7;
        };
        work.complete = [&run](int code) {
            run.onMain = platform::isMainThread();
            run.code = code;
            ++run.completed;
        };
        open.start(std::move(work));
    };

    Run current;
    start(1, current);
    ASSERT_TRUE(loop.runUntil([&] { return current.completed.load() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(current.prepared.load(), 1);
    EXPECT_TRUE(current.ownerHeld.load());
    EXPECT_TRUE(current.onMain.load());
    EXPECT_EQ(current.code.load(), -7);
    EXPECT_EQ(current.path, "/films/1.mkv");
    EXPECT_FALSE(open.ownerForTesting().isCurrent());  // never the main thread

    // Overtaken while preparing: it ran, but nothing reaches the main thread.
    generation.store(2);
    Run overtaken;
    start(2, overtaken, [&] { generation.store(3); });
    // Overtaken before the queue reached it: it never runs.
    Run stale;
    start(2, stale);
    Run newest;
    start(3, newest);
    ASSERT_TRUE(loop.runUntil([&] { return newest.completed.load() == 1; }, std::chrono::seconds(10)));
    loop.runUntil([] { return false; }, std::chrono::milliseconds(50));  // any late hand-over would arrive now
    EXPECT_EQ(overtaken.prepared.load(), 1);
    EXPECT_EQ(overtaken.completed.load(), 0);
    EXPECT_EQ(stale.prepared.load(), 0);
    EXPECT_EQ(stale.completed.load(), 0);
    EXPECT_EQ(newest.completed.load(), 1);
    EXPECT_EQ(newest.path, "/films/3.mkv");  // the record started over from the newest request
}

TEST(OpenPreparation, ThePreludeStopsWhenTheVideoTrackIsIsolated) {
    struct Case {
        const char* name;
        bool isolate;
        int expectRead;
        std::size_t expectVideo;
    };
    const Case cases[] = {
        // No video packet will come: one audio packet, then the prelude ends
        // (reading on would fill the overflow with the session's audio).
        {"isolated", true, 1, 0},
        {"plain: reads to the first video packet", false, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::Demuxer demuxer;
        ASSERT_EQ(demuxer.open(fixturePath("h264_flac.mkv").string(), false), 0);
        if (c.isolate) {
            ASSERT_TRUE(demuxer.attemptVideoTrackIsolation());
        }
        qx::PreparedOpen record;
        record.videoStreamIndex = demuxer.videoIndex();
        record.audioStreamIndex = demuxer.audioIndex();
        qx::BoundedQueue<qx::TaggedPacket> audio(qx::kPreludeQueuedAudioPackets);
        const int read = qx::readPrelude(demuxer, record, audio);
        if (c.expectRead >= 0) {
            EXPECT_EQ(read, c.expectRead);
        }
        EXPECT_LE(read, qx::kPreludeMaxPackets);
        EXPECT_EQ(record.preludeVideoPkts.size(), c.expectVideo);
        EXPECT_TRUE(record.preludeAudioOverflow.empty());
        EXPECT_EQ(static_cast<int>(audio.size() + record.preludeVideoPkts.size()), read);
        if (c.isolate) {
            EXPECT_GT(record.audioPacketDurationUs, 0);
        }
    }
}

}  // namespace
