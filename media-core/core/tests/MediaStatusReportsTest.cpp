// The media status reports the session's threads reach: damage reported from
// a worker thread reaches the main thread as one notice per hop, and the
// request for a reopen on another video track is answered off the main
// thread, handing only a found alternate over.
#include "core/status/MediaStatusReports.hpp"
#include "core/threads/SharedSignals.hpp"

#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace {

struct Receiver final : qx::MediaStatusReports::Receiver {
    void damageNoticeDue(std::int64_t open) override { notices.push_back(open); }
    void alternateVideoTrackFound(std::int64_t open, int failed, int alternate) override {
        alternates.emplace_back(open, failed, alternate);
    }
    std::vector<std::int64_t> notices;
    std::vector<std::tuple<std::int64_t, int, int>> alternates;
};

struct Reports {
    explicit Reports(int alternate) {
        signals.openGeneration.store(7);
        reports.bindReceiver(receiver);
        answer = alternate;
    }
    int answer = -1;
    qx::DamageEvidence damage;
    qx::SharedSignals signals;
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
    qx::MediaStatusReports reports{
        qx::MediaStatusReports::Links{1, &damage, &signals.openGeneration, &signals.videoAltRetryRequested,
                                      &signals.videoAltPendingLogged, [this](int) { return answer; }}};
};

TEST(MediaStatusReports, DamageFromAWorkerReachesTheMainThreadAsOneNoticePerHop) {
    platform::RunLoop loop;
    Reports r(-1);
    r.damage.resetForSession(false);
    std::thread([&] {
        for (int i = 0; i < 5; ++i) r.reports.noteVideoDamage(i * 1'000'000, i * 1'000'000 + 500'000);
    }).join();
    loop.runFor(std::chrono::milliseconds(50));
    ASSERT_EQ(r.receiver->notices, std::vector<std::int64_t>{7}) << "the later reports join the first hop";
    EXPECT_TRUE(r.damage.hasEvidence());
    // Handled: the next change posts again.
    r.reports.damageNoticeHandled();
    std::thread([&] { r.reports.noteVideoDamage(9'000'000, 9'500'000); }).join();
    loop.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(r.receiver->notices.size(), 2u);
}

TEST(MediaStatusReports, TheAlternateTrackRequestIsAnsweredOffTheMainThread) {
    struct Case {
        const char* name;
        int candidate;  // the session's video stream (-1: none)
        int answer;     // the demuxer's alternate (-2: not known yet)
        bool scheduled, pending, askAgain;
    };
    const Case cases[] = {
        {"an alternate: the reopen is handed over once", 0, 1, true, false, false},
        {"no other track: never again this session", 0, -1, false, false, false},
        {"the demuxer reopens its input: a later call asks again", 0, -2, false, true, true},
        {"no video stream to replace", -1, 1, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::RunLoop loop;
        Reports r(c.answer);
        r.reports.setAlternateCandidateStream(c.candidate);
        bool scheduled = false, pending = false;
        std::thread([&] { scheduled = r.reports.requestAlternateVideoTrack("test", &pending); }).join();
        EXPECT_EQ(scheduled, c.scheduled);
        EXPECT_EQ(pending, c.pending);
        loop.runFor(std::chrono::milliseconds(30));
        if (c.scheduled) {
            ASSERT_EQ(r.receiver->alternates.size(), 1u);
            EXPECT_EQ(r.receiver->alternates[0], std::make_tuple(std::int64_t{7}, c.candidate, c.answer));
        } else {
            EXPECT_TRUE(r.receiver->alternates.empty());
        }
        // Asked again with an alternate now known: only a pending answer left the question open.
        r.answer = 1;
        EXPECT_EQ(r.reports.requestAlternateVideoTrack("again", nullptr), c.askAgain);
    }
}

}  // namespace
