// The content scans' owner on its own: the scan job's hand-off to the player
// core (pending, taken once, cancelled waiting or running), the search mark,
// preparation that never applies, and where content of a time should lie.
#include "demux/DemuxContentScans.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <memory>

namespace {

struct ContextDeleter {
    void operator()(AVFormatContext* ctx) const { avformat_free_context(ctx); }
};
using Context = std::unique_ptr<AVFormatContext, ContextDeleter>;

// Prepares a transport stream's map (no reading needed) over an empty context.
bool prepareTs(qx::DemuxContentScans& scans, const AVFormatContext* ctx, int* reads) {
    qx::DemuxContentScans::OpenInput input;
    input.ctx = ctx;
    input.formatName = "mpegts";
    return scans.prepare(
        input,
        [reads](const qx::DemuxContentScans::ReaderCallback&) {
            ++*reads;
            return false;
        },
        [] { return false; });
}

TEST(DemuxContentScans, TheJobIsHandedOverOnceAndCancelledWaitingOrRunning) {
    const Context ctx(avformat_alloc_context());
    qx::DemuxContentScans scans;
    int reads = 0;
    ASSERT_TRUE(prepareTs(scans, ctx.get(), &reads));
    EXPECT_EQ(scans.kind(), qx::kContentTs);
    EXPECT_FALSE(scans.jobPending());
    EXPECT_EQ(scans.takeJob(), nullptr);

    qx::DemuxContentScans::JobSeed seed;
    seed.path = "/media/a.ts";
    seed.size = 1 << 20;
    seed.durationUs = 7000000;
    scans.startJob(seed);
    ASSERT_TRUE(scans.jobStarted());
    EXPECT_TRUE(scans.jobPending());
    seed.path = "/media/b.ts";
    scans.startJob(seed);  // one job per map: the running one stays
    const auto job = scans.takeJob();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->path, "/media/a.ts");
    EXPECT_EQ(job->kind, qx::kContentTs);
    EXPECT_EQ(job->durationUs, 7000000);
    EXPECT_NE(job->map, scans.map());  // a copy of its own
    EXPECT_FALSE(scans.jobPending());
    EXPECT_EQ(scans.takeJob(), nullptr);

    // Running: the cancel reaches the job the core took.
    scans.cancelJob();
    EXPECT_TRUE(job->cancelled.load());
    EXPECT_FALSE(scans.jobStarted());

    // Waiting: the job is cancelled and no longer offered.
    scans.startJob(seed);
    ASSERT_TRUE(scans.jobPending());
    scans.cancelJob();
    EXPECT_FALSE(scans.jobPending());
    EXPECT_EQ(scans.takeJob(), nullptr);
    EXPECT_EQ(reads, 0);

    // A new open forgets the map and the preparation.
    scans.reset();
    EXPECT_FALSE(scans.prepared());
    EXPECT_EQ(scans.map(), nullptr);
}

TEST(DemuxContentScans, NestedSearchMarksKeepTheOuterStart) {
    qx::DemuxContentScans scans;
    EXPECT_EQ(scans.searchStartUs(), 0);
    {
        const qx::DemuxContentScans::SearchMark outer(scans);
        const std::int64_t start = scans.searchStartUs();
        EXPECT_GT(start, 0);
        {
            const qx::DemuxContentScans::SearchMark inner(scans);
            EXPECT_EQ(scans.searchStartUs(), start);
        }
        EXPECT_EQ(scans.searchStartUs(), start);
    }
    EXPECT_EQ(scans.searchStartUs(), 0);
    {
        const qx::DemuxContentScans::SearchMark mark(scans);
        scans.cancelJob();  // a cancelled search shows no more
        EXPECT_EQ(scans.searchStartUs(), 0);
    }
}

TEST(DemuxContentScans, FormatsWithoutAMapAreNeverPreparedAgain) {
    const Context ctx(avformat_alloc_context());
    for (const char* name : {"avi", "flv", "ogg", "mov,mp4,m4a,3gp,3g2,mj2"}) {
        qx::DemuxContentScans scans;
        qx::DemuxContentScans::OpenInput input;
        input.ctx = ctx.get();
        input.formatName = name;
        int reads = 0;
        const auto reader = [&reads](const qx::DemuxContentScans::ReaderCallback&) {
            ++reads;
            return false;
        };
        EXPECT_FALSE(scans.prepare(input, reader, [] { return false; })) << name;
        EXPECT_TRUE(scans.notApplicable()) << name;
        EXPECT_FALSE(scans.prepare(input, reader, [] { return false; })) << name;
        EXPECT_EQ(reads, 0) << name;  // an MP4 without a video stream reads nothing either
    }
}

// Two islands of a transport stream map (ticks are µs): a time lies
// proportionally between the end of the island before it and the start of
// the one after it (the file's start and end at the edges).
TEST(DemuxContentScans, WhereContentOfATimeShouldLie) {
    const Context ctx(avformat_alloc_context());
    qx::DemuxContentScans scans;
    int reads = 0;
    ASSERT_TRUE(prepareTs(scans, ctx.get(), &reads));
    qxresil::MkvContentMap& map = *scans.map();
    qxresil::MkvContentIsland a, b;
    a.startPos = 0, a.endPos = 1000, a.firstTs = 0, a.lastTs = 1000;
    b.startPos = 2000, b.endPos = 3000, b.firstTs = 5000, b.lastTs = 6000;
    map.insertIsland(a);
    map.insertIsland(b);
    struct Case {
        std::int64_t t, want;
    };
    const Case cases[] = {
        {500, 200},    // a tenth of the way from the start to the second island
        {1000, 1000},  // the first island's last time: its end
        {3000, 1500},  // half way through the gap
        {8000, 5500},  // half way from the last island to the file's end
    };
    for (const Case& c : cases) EXPECT_EQ(scans.estimateBytePos(c.t, 8000, 10000), c.want) << c.t;
}

}  // namespace
