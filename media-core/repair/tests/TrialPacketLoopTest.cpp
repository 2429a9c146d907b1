// The trial packet loop over a private context of a fixture: budgets, the
// callback's end, end of file, cancellation and the verdict texts.
#include "repair/TrialPacketLoop.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/Clock.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using qxtrial::Verdict;

struct InputCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

// h264_aac.mp4: 50 video packets (stream 0) and the audio packets.
Input open() {
    AVFormatContext* ctx = nullptr;
    const std::string path = brimlo::testing::fixturePath("h264_aac.mp4").string();
    EXPECT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
    return Input(ctx);
}

constexpr qxtrial::Budget kWide{1000000, 1000000, 1LL << 40, 60'000'000};

TEST(TrialPacketLoop, BudgetsEndTheLoop) {
    struct Case {
        const char* what;
        qxtrial::Budget budget;
        bool result;
        std::uint8_t verdict;
        std::int32_t streamPackets, packets;  // -1: not checked
    };
    const auto insufficient = static_cast<std::uint8_t>(Verdict::insufficient);
    const auto exhausted = static_cast<std::uint8_t>(Verdict::budgetExhausted);
    const Case cases[] = {
        {"stream packets reached", {5, 1000000, 1LL << 40, 60'000'000}, true, insufficient, 5, -1},
        {"packets in all", {1000, 3, 1LL << 40, 60'000'000}, false, exhausted, -1, 3},
        {"bytes", {1000, 1000000, 1, 60'000'000}, false, exhausted, -1, 1},
        {"time", {1000, 1000000, 1LL << 40, 0}, false, exhausted, 0, 0},
        {"end of file", kWide, true, insufficient, 50, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Input in = open();
        qxtrial::Stats stats;
        int calls = 0;
        const bool r = qxtrial::forEachPacket(in.get(), 0, c.budget, stats, {}, [&](AVPacket* pkt) {
            EXPECT_EQ(pkt->stream_index, 0);
            ++calls;
            return true;
        });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(stats.verdict, c.verdict);
        EXPECT_EQ(calls, stats.streamPackets);
        EXPECT_GE(stats.elapsedUs, 0);
        EXPECT_LE(stats.packets, c.budget.maxPackets);
        if (c.streamPackets >= 0) {
            EXPECT_EQ(stats.streamPackets, c.streamPackets);
        }
        if (c.packets >= 0) {
            EXPECT_EQ(stats.packets, c.packets);
        }
        EXPECT_EQ(stats.bytes > 0, stats.packets > 0);
    }
}

TEST(TrialPacketLoop, CallbackEndsTheLoopWell) {
    Input in = open();
    qxtrial::Stats stats;
    const bool r = qxtrial::forEachPacket(in.get(), 0, kWide, stats, {},
                                          [&](AVPacket*) { return stats.streamPackets < 2; });
    EXPECT_TRUE(r);
    EXPECT_EQ(stats.streamPackets, 2);
    EXPECT_TRUE(stats.is(Verdict::insufficient));
}

TEST(TrialPacketLoop, CancellationByFlagCallableOrDeadline) {
    std::atomic<bool> flag{false};
    struct Case {
        const char* what;
        qxtrial::InterruptCtx ctx;
        std::int32_t maxStreamPackets;
        bool result;
    };
    bool asked = false;
    const Case cases[] = {
        {"flag set by the callback", {&flag, {}, 0}, 5, false},
        {"callable", {nullptr, [&] { return asked; }, 0}, 5, false},
        {"deadline passed", {nullptr, {}, 1}, 5, false},
        {"cancelled once the stream maximum is reached", {&flag, {}, 0}, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flag.store(false);
        asked = false;
        Input in = open();
        qxtrial::Stats stats;
        const bool r = qxtrial::forEachPacket(in.get(), 0, {c.maxStreamPackets, 1000000, 1LL << 40, 60'000'000},
                                              stats, c.ctx, [&](AVPacket*) {
                                                  if (stats.streamPackets == 3) {
                                                      flag.store(true, std::memory_order_release);
                                                      asked = true;
                                                  }
                                                  return true;
                                              });
        EXPECT_EQ(r, c.result);
        EXPECT_TRUE(stats.is(Verdict::cancelled));
        EXPECT_LE(stats.streamPackets, 3);
    }
}

TEST(TrialPacketLoop, InterruptContextAndTexts) {
    std::atomic<bool> flag{false};
    qxtrial::InterruptCtx ctx{&flag, {}, 0};
    EXPECT_EQ(qxtrial::interruptCallback(&ctx), 0);
    flag.store(true);
    EXPECT_EQ(qxtrial::interruptCallback(&ctx), 1);
    EXPECT_EQ(qxtrial::interruptCallback(nullptr), 0);
    qxtrial::InterruptCtx later{nullptr, {}, platform::clock::uptimeMicros() + 3'600'000'000LL};
    EXPECT_FALSE(later.interrupted());

    Input in = open();
    qxtrial::installInterrupt(in.get(), &ctx);
    EXPECT_EQ(in->interrupt_callback.callback(in->interrupt_callback.opaque), 1);

    const char* texts[] = {"evidence",    "insufficient", "rejected",        "open-failed",
                           "read-failed", "cancelled",    "budget-exhausted"};
    for (std::uint8_t v = 0; v < 7; ++v) EXPECT_STREQ(qxtrial::verdictText(v), texts[v]);
    EXPECT_STREQ(qxtrial::verdictText(7), "?");
    EXPECT_STREQ(qxtrial::kNotRunText, "not-run");

    qxtrial::Stats fresh;
    EXPECT_TRUE(fresh.is(Verdict::insufficient));
    EXPECT_FALSE(qxtrial::forEachPacket(nullptr, 0, kWide, fresh, {}, {}));
    EXPECT_TRUE(fresh.is(Verdict::openFailed));
}

}  // namespace
