// The frame-rate-conversion engine: its slot pool (clamps, busy and retiring
// slots, shrinking and growing with pairs in flight, invalidation), the
// exactly-once completion of every pair on the thread that finished it, its
// error codes, estimates and throughput window, and the attachments of the
// generated frames. The conversions run on llvmpipe at a small frame size;
// the processor is the scripted fake, except for one pair through ours.
#include "RenderSupport.hpp"

#include "output/ColorDescription.hpp"
#include "output/FrameDrawPass.hpp"
#include "output/MotionStaticImageAttachmentKeys.hpp"
#include "output/QXFRCEngine.hpp"

#include "platform/FakeFrameProcessor.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/PlanarPixelFormats.hpp"
#include "platform/VirtualClock.hpp"

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The engine's tests run on whatever device the machine has, software
// rasterizers included.
const bool kSoftwareRendererAllowed = [] { return ::setenv("BRIMLO_FRC_SOFTWARE_RENDERER", "1", 1) == 0; }();

using namespace platform;
using namespace std::chrono_literals;
using qx::QXFRCEngine;

constexpr int kSide = 32;

// Both dimensions take the same side. The planar formats are registered on each call, before the
// create call names one of them, so no test relies on an earlier one having done it. The result
// can be null, so callers check it.
std::shared_ptr<qx::QXFrameBudgetMetal> makeMetal(OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                                  int side = kSide) {
    platform::qxRegisterPlanarPixelFormats();
    return qx::QXFrameBudgetMetal::create(outtest::device(), nullptr, static_cast<std::uint32_t>(side),
                                          static_cast<std::uint32_t>(side), format, nullptr);
}

// Luma is a ramp that repeats every four columns: code 60 gives 60, 61, 62, 63, 60 and so on,
// which lets a test recognise the frame in an output. Chroma is neutral, 128 for the 8-bit format
// and 512 for the 10-bit one.
outtest::TestFrame makeFrame(int lumaCode, OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                             int side = kSide) {
    return outtest::makeFrame(
        format, side, side, [lumaCode](int x, int) { return lumaCode + (x % 4); },
        [format](int, int, int) { return format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ? 128 : 512; });
}

// One call of a completion block. The error arrives as a pointer that is null on success, so its
// presence goes into failed and its contents are copied; the thread is the one that made the call.
struct Completed {
    std::uint64_t token = 0;
    PixelBufferRef output;
    bool failed = false;
    Error error;
    double latency = 0.0;
    std::thread::id thread;
};

// Collects completions; every wait gives up after a generous limit so a lost
// completion fails the test instead of hanging it.
class Collector {
public:
    // The block captures this, so the collector has to outlive the pairs submitted with it. One
    // collector can serve several pairs, whose completions may arrive on different threads.
    QXFRCEngine::Completion block() {
        return [this](std::uint64_t token, PixelBufferRef output, const Error* error, double latency) {
            Completed c{token,   std::move(output),         error != nullptr, error ? *error : Error{},
                        latency, std::this_thread::get_id()};
            std::lock_guard lock(mutex_);
            done_.push_back(std::move(c));
            changed_.notify_all();
        };
    }
    // The count is a running total since the collector was made, because nothing removes entries.
    // After two completions, waiting for the third means passing 3, not 1.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return done_.size() >= count; });
    }
    // Returns a copy and leaves the list in place. Both the copy and the collector keep references
    // to the output frames, which is what holds them out of the engine's pool in the exhaustion
    // test.
    std::vector<Completed> take() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return done_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Completed> done_;
};

// Replaces the processor behind the engine with a scripted fake and counts its sessions and calls
// in record. The record is handed to each factory that script installs, so its counts run on
// across several scripts and engines within a test.
class FRCEngineTest : public ::testing::Test {
protected:
    // Has to run before the engine is made, since creating the engine already opens sessions
    // through the factory. A step holds a delay in microseconds, a failure flag and a flag for
    // completing inside the call.
    void script(std::vector<FakeFrameProcessorStep> steps, bool failStart = false) {
        FrameProcessor::setFactoryForTesting(
            FakeFrameProcessor::factory(FakeFrameProcessorScript{failStart, std::move(steps)}, record));
    }
    // The factory is process-wide. Left in place, it would also feed the fake to the test outside
    // this fixture, which needs the real processor.
    void TearDown() override { FrameProcessor::setFactoryForTesting({}); }

    std::shared_ptr<QXFRCEngine> make(unsigned sessions, unsigned capacity = 8, Error* error = nullptr) {
        return QXFRCEngine::create(makeMetal(), sessions, capacity, error);
    }

    std::shared_ptr<FakeFrameProcessorRecord> record = std::make_shared<FakeFrameProcessorRecord>();
    // The two frames lie 100 codes apart, so the luma of an output shows which of them it came
    // from.
    outtest::TestFrame a = makeFrame(60);
    outtest::TestFrame b = makeFrame(160);
};

TEST_F(FRCEngineTest, CountsAndThresholdAreClamped) {
    // The variable was set while the namespace's constants were initialised, before any test body
    // ran, and so ahead of the availability query below.
    ASSERT_TRUE(kSoftwareRendererAllowed);
    script({});
    ASSERT_TRUE(QXFRCEngine::isAvailable());
    EXPECT_EQ(QXFRCEngine::availabilityIfResolved(), 1);
    // Both requests are below the minimum: 0 sessions become 1, and a capacity of 2 becomes a
    // threshold of 4.
    auto engine = make(0, 2);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->sessionCount(), 1u);
    EXPECT_EQ(engine->outputAllocationThreshold(), 4);
    EXPECT_DOUBLE_EQ(engine->latencyEstimateSec(), 0.030);  // seeded by the frame area
    EXPECT_EQ(record->sessionsStarted.load(), 1);

    // Nine sessions are cut to the maximum of 8, while a capacity of 6 is above the minimum and
    // stays as it is.
    auto big = make(9, 6);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->sessionCount(), 8u);
    EXPECT_EQ(big->outputAllocationThreshold(), 6);
    EXPECT_TRUE(big->setSessionCount(0, nullptr));
    EXPECT_EQ(big->sessionCount(), 1u);
    EXPECT_TRUE(big->setSessionCount(1000, nullptr));
    EXPECT_EQ(big->sessionCount(), 8u);
    // One session for the first engine, eight for the second, and seven more when it grew from 1
    // back to 8. The seven ended ones come from its shrink to 1, which had no pair in flight to
    // wait for.
    EXPECT_EQ(record->sessionsStarted.load(), 1 + 8 + 7);
    EXPECT_EQ(record->sessionsEnded.load(), 7);

    // A session that fails to start passes its own error on; creation fails
    // and keeps nothing open.
    script({}, true);
    Error error;
    EXPECT_FALSE(make(2, 4, &error));
    EXPECT_EQ(error.domain, kFrameProcessorErrorDomain);
    EXPECT_EQ(error.code, static_cast<std::int64_t>(FrameProcessorError::ScriptedFailure));
    // Nine sessions are still open here, one in the first engine and eight in the second.
    // Destroying the engines has to close them for the two counts to meet.
    engine.reset();
    big.reset();
    EXPECT_EQ(record->sessionsEnded.load(), record->sessionsStarted.load());
}

TEST_F(FRCEngineTest, PairCompletesOnceWithTheFirstFramesAttachments) {
    script({{2000, false}});
    auto engine = make(1);
    ASSERT_TRUE(engine);
    // Every static image key, half of them not to propagate, and one key
    // that is not an image key; the second frame's own keys stay behind.
    const auto& keys = qx::kMotionStaticImageAttachmentKeys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i == 4) continue;  // one key the first frame lacks
        // Odd indices propagate and even ones do not, so the loop below can check that the mode
        // travels with the value: key 5 must come back as "value 5" and propagating.
        a.buffer->setAttachment(keys[i], std::string("value ") + std::to_string(i),
                                i % 2 ? AttachmentMode::ShouldPropagate : AttachmentMode::ShouldNotPropagate);
    }
    a.buffer->setAttachment("some.other.key", true, AttachmentMode::ShouldPropagate);
    // Key 4 exists on the second frame alone and would appear in the output if the attachments
    // were merged. Key 5 exists on both, and 2.2 would replace "value 5" if the second frame won.
    b.buffer->setAttachment(keys[4], 2.2, AttachmentMode::ShouldPropagate);
    b.buffer->setAttachment(keys[5], 2.2, AttachmentMode::ShouldPropagate);

    Collector done;
    ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, 7, done.block()));
    ASSERT_TRUE(done.waitFor(1));
    std::this_thread::sleep_for(50ms);  // a second call would land here
    const auto all = done.take();
    ASSERT_EQ(all.size(), 1u);
    const Completed& c = all[0];
    EXPECT_EQ(c.token, 7u);
    ASSERT_FALSE(c.failed) << c.error.localizedDescription;
    ASSERT_TRUE(c.output);
    EXPECT_NE(c.thread, std::this_thread::get_id());
    EXPECT_GT(c.latency, 0.0);
    EXPECT_EQ(c.output->pixelFormatType(), engine->metal()->outputPixelFormat());
    EXPECT_EQ(c.output->width(), kSide);

    for (std::size_t i = 0; i < keys.size(); ++i) {
        AttachmentMode mode = AttachmentMode::ShouldPropagate;
        const auto value = c.output->attachments().get(keys[i], &mode);
        if (i == 4) {
            EXPECT_FALSE(value) << keys[i];
            continue;
        }
        ASSERT_TRUE(value) << keys[i];
        EXPECT_EQ(std::get<std::string>(*value), std::string("value ") + std::to_string(i));
        EXPECT_EQ(mode, i % 2 ? AttachmentMode::ShouldPropagate : AttachmentMode::ShouldNotPropagate) << keys[i];
    }
    EXPECT_FALSE(c.output->attachments().get("some.other.key"));

    // The fake hands back the first frame: its picture survives both conversions.
    c.output->lockBaseAddress(kCVPixelBufferLock_ReadOnly);
    // Row 5 should read 60, 61, 62, 63, with one code of tolerance for rounding in the two
    // conversions. The second frame would give 160 and up.
    for (int x = 0; x < 4; ++x)
        EXPECT_NEAR(c.output->baseAddressOfPlane(0)[5 * c.output->bytesPerRowOfPlane(0) + x], 60 + x, 1);
    c.output->unlockBaseAddress(kCVPixelBufferLock_ReadOnly);

    EXPECT_EQ(engine->completedPairs(), 1u);
    EXPECT_EQ(engine->failedPairs(), 0u);
    // The estimate moves a quarter of the way to each new latency. From the seed of 0.030, a pair
    // that took 0.010 would give 0.0225 + 0.0025 = 0.025.
    EXPECT_NEAR(engine->latencyEstimateSec(), 0.75 * 0.030 + 0.25 * c.latency, 1e-9);
    // The lower bound is the scripted delay of 2000 microseconds.
    EXPECT_GE(engine->frcCoreEstimateSec(), 0.002);
    EXPECT_GT(engine->conversionGPUEstimateSec(), 0.0);
    EXPECT_EQ(engine->busyCount(), 0u);
}

TEST_F(FRCEngineTest, BusyAndRetiringSlotsTakeNoPair) {
    // The delay of 300 ms keeps both pairs in flight while the refusals below are checked.
    script({{300'000, false}});
    auto engine = make(2);
    ASSERT_TRUE(engine);
    Collector done, never;
    ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, 1, done.block()));
    // The second slot is still free here, so it is the repeated token that gets this pair refused.
    EXPECT_FALSE(engine->submitPair(a.buffer, b.buffer, 1, never.block()));  // a token in flight
    ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, 2, done.block()));
    EXPECT_FALSE(engine->submitPair(a.buffer, b.buffer, 3, never.block()));
    EXPECT_FALSE(engine->submitPair(a.buffer, nullptr, 4, never.block()));
    EXPECT_FALSE(engine->submitPair(a.buffer, b.buffer, 5, nullptr));
    // The session count drops at once, but the retiring slot counts as busy until its pair is
    // done. Hence one session and two busy slots.
    ASSERT_TRUE(engine->setSessionCount(1, nullptr));
    EXPECT_EQ(engine->sessionCount(), 1u);
    EXPECT_EQ(engine->busyCount(), 2u);
    EXPECT_FALSE(engine->submitPair(a.buffer, b.buffer, 6, never.block()));  // one busy, one retiring
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(engine->busyCount(), 0u);
    // A refused submission answers false and leaves its block uncalled; a caller must not wait for
    // a completion after false.
    EXPECT_EQ(never.size(), 0u);
    EXPECT_EQ(record->processCalls.load(), 2);
}

TEST_F(FRCEngineTest, ShrinkRetiresBusySlotsAndGrowRevivesThem) {
    script({{400'000, false}});
    auto engine = make(4);
    ASSERT_TRUE(engine);
    Collector done;
    for (std::uint64_t t = 1; t <= 3; ++t) ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, t, done.block()));
    // Longer than the engine has slots: entries 0 to 2 are busy, entry 3 is the idle slot, and
    // entries 4 and 5 have no slot behind them and must still be written as zero.
    double remaining[6];
    engine->copySlotBusyRemaining(remaining);
    // The remaining time starts at the latency estimate, still the seed of 0.030 as no pair has
    // completed, and falls as time passes. An upper bound is therefore all that can be checked on
    // the real clock.
    for (int i = 0; i < 3; ++i) EXPECT_LE(remaining[i], 0.030) << i;
    for (int i = 3; i < 6; ++i) EXPECT_EQ(remaining[i], 0.0) << i;

    ASSERT_TRUE(engine->setSessionCount(2, nullptr));
    EXPECT_EQ(engine->sessionCount(), 2u);
    EXPECT_EQ(engine->busyCount(), 3u);
    EXPECT_EQ(record->sessionsEnded.load(), 1);  // the idle fourth at once
    ASSERT_TRUE(done.waitFor(3));
    EXPECT_EQ(engine->busyCount(), 0u);
    EXPECT_EQ(engine->sessionCount(), 2u);
    EXPECT_EQ(record->sessionsEnded.load(), 2);  // the third when its pair completed
    EXPECT_EQ(engine->completedPairs(), 3u);

    // Growing while a slot retires revives it and closes a fresh session.
    Collector more;
    // Two pairs fill both slots, so the shrink to 1 cannot close a session and has to leave one
    // slot retiring.
    ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, 10, more.block()));
    ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, 11, more.block()));
    ASSERT_TRUE(engine->setSessionCount(1, nullptr));
    const int started = record->sessionsStarted.load();
    ASSERT_TRUE(engine->setSessionCount(2, nullptr));
    // The grow opens its new session before it finds that the retiring slot can be kept. The spare
    // one is then closed, which takes the ended count from 2 to 3.
    EXPECT_EQ(record->sessionsStarted.load(), started + 1);
    EXPECT_EQ(record->sessionsEnded.load(), 3);
    EXPECT_EQ(engine->sessionCount(), 2u);
    EXPECT_EQ(engine->busyCount(), 2u);
    ASSERT_TRUE(more.waitFor(2));
    EXPECT_EQ(engine->sessionCount(), 2u);
    // Still 3 after both pairs complete: the revived slot has lost its retiring mark, so finishing
    // its pair does not close its session.
    EXPECT_EQ(record->sessionsEnded.load(), 3);
}

TEST_F(FRCEngineTest, FailuresReachTheCallerOnceWithTheirCodes) {
    // The processor's own failure is passed on unchanged; a processor that
    // completes inside its call (on the engine queue) is served too.
    script({{0, true}, {0, false, true}, {0, false}});
    auto engine = make(1, 4);
    ASSERT_TRUE(engine);
    Collector done;
    for (std::uint64_t t = 1; t <= 3; ++t) {
        ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, t, done.block()));
        // With a single slot, each pair has to finish before the next is submitted. Tokens start
        // at 1 and the collector counts from the start, so the token doubles as the total to wait
        // for.
        ASSERT_TRUE(done.waitFor(t));
    }
    auto all = done.take();
    EXPECT_EQ(all[0].error.domain, kFrameProcessorErrorDomain);
    EXPECT_EQ(all[0].error.code, static_cast<std::int64_t>(FrameProcessorError::ScriptedFailure));
    EXPECT_FALSE(all[0].output);
    EXPECT_FALSE(all[1].failed);
    EXPECT_FALSE(all[2].failed);

    // The output pool lends four frames: with four held, the next pair finds it exhausted.
    for (std::uint64_t t = 4; t <= 5; ++t) {
        // Pairs 2 and 3 already left two frames in the collector and pair 1 left none, so two more
        // bring the held frames to four.
        ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, t, done.block()));
        ASSERT_TRUE(done.waitFor(t));
    }
    // The submission is still accepted. The shortage shows up later and reaches the caller through
    // the completion, not through the return value.
    ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, 6, done.block()));
    ASSERT_TRUE(done.waitFor(6));
    all = done.take();
    for (std::size_t i = 1; i < 5; ++i) ASSERT_TRUE(all[i].output) << i << " " << all[i].error.localizedDescription;
    EXPECT_FALSE(all[5].output);
    EXPECT_EQ(all[5].error.domain, qx::kFRCEngineErrorDomain);
    EXPECT_EQ(all[5].error.code, 9);
    EXPECT_EQ(all[5].error.localizedDescription, "output pool exhausted");
    // Pairs 1 and 6 failed, and pairs 2 to 5 completed.
    EXPECT_EQ(engine->failedPairs(), 2u);
    EXPECT_EQ(engine->completedPairs(), 4u);

    // A frame the converter cannot take: error 6 on the submitting thread,
    // before the submission answers.
    auto dovi = QXFRCEngine::create(
        [] {
            auto m = makeMetal(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
            if (m && !m->enableDoviReconstructionWithError(nullptr)) m.reset();
            return m;
        }(),
        1, 4, nullptr);
    ASSERT_TRUE(dovi);
    // This frame gets no Dolby Vision metadata, which the engine above, set up for reconstruction,
    // needs for its input conversion.
    auto plain = makeFrame(400, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    Collector refused;
    // The answer is true although the pair fails: true means that the completion is called,
    // possibly before this call returns. A caller must therefore not hold a lock here that its
    // block also takes.
    ASSERT_TRUE(dovi->submitPair(plain.buffer, plain.buffer, 9, refused.block()));
    const auto seen = refused.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[0].error.code, 6);
    EXPECT_EQ(seen[0].error.localizedDescription, "input conversion encode");
    EXPECT_EQ(dovi->busyCount(), 0u);
    EXPECT_EQ(dovi->failedPairs(), 1u);
}

TEST_F(FRCEngineTest, InvalidateStopsNewWorkAndLetsPairsInFlightFinish) {
    script({{300'000, false}});
    auto engine = make(2);
    ASSERT_TRUE(engine);
    Collector done, never;
    ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, 1, done.block()));
    engine->invalidate();
    // The second call must change nothing: the ended count below stays at 1 and the pair in flight
    // is left alone.
    engine->invalidate();
    EXPECT_EQ(record->sessionsEnded.load(), 1);  // the idle one
    EXPECT_EQ(engine->sessionCount(), 0u);
    EXPECT_EQ(engine->busyCount(), 1u);
    EXPECT_FALSE(engine->submitPair(a.buffer, b.buffer, 2, never.block()));
    EXPECT_FALSE(engine->setSessionCount(2, nullptr));
    ASSERT_TRUE(done.waitFor(1));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done.take()[0].failed);
    // The busy slot's session stays open until its pair is done and is closed then, not by
    // invalidate itself.
    EXPECT_EQ(record->sessionsEnded.load(), 2);
    EXPECT_EQ(never.size(), 0u);
}

TEST_F(FRCEngineTest, GrowRacingInvalidateAnswersNoAndKeepsNothing) {
    script({});
    auto engine = make(1);
    ASSERT_TRUE(engine);
    // The engine is invalidated while the grow opens its sessions.
    std::atomic<bool> once{false};
    auto fake = FakeFrameProcessor::factory({}, record);
    std::weak_ptr<QXFRCEngine> weak = engine;
    // Installed after the engine was made, so the first call comes from the grow below. The
    // invalidation then runs inside setSessionCount, before the first new session exists. The weak
    // reference keeps the factory from prolonging the engine's life.
    FrameProcessor::setFactoryForTesting([&once, fake, weak] {
        if (!once.exchange(true)) {
            if (auto e = weak.lock()) e->invalidate();
        }
        return fake();
    });
    Error error;
    EXPECT_FALSE(engine->setSessionCount(3, &error));
    EXPECT_EQ(engine->sessionCount(), 0u);
    // One session from creation and two from the grow. The grow still opens both after the
    // invalidation, then has to close them itself, as the engine no longer takes them.
    EXPECT_EQ(record->sessionsStarted.load(), 3);
    EXPECT_EQ(record->sessionsEnded.load(), 3);
}

TEST_F(FRCEngineTest, ThroughputAndDeadlinesFollowTheUptimeClock) {
    // Installed before the engine exists, so that all its time readings come from this clock. It
    // moves only by advance, which makes the figures below exact however long the fake really
    // takes.
    VirtualClock clock(1'000'000);
    clock.installAsUptimeClock();
    script({{200'000, false}});
    auto engine = make(1);
    ASSERT_TRUE(engine);
    Collector done;
    ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, 1, done.block()));
    // The -1 values show that both entries get written, including the second, which has no slot.
    double remaining[2] = {-1, -1};
    engine->copySlotBusyRemaining(remaining);
    EXPECT_DOUBLE_EQ(remaining[0], 0.030);
    EXPECT_EQ(remaining[1], 0.0);
    clock.advance(10ms);
    engine->copySlotBusyRemaining(remaining);
    EXPECT_NEAR(remaining[0], 0.020, 1e-9);
    clock.advance(100ms);
    engine->copySlotBusyRemaining(remaining);
    // 110 ms have passed against an estimate of 30 ms. The result stops at zero instead of going
    // to -0.080, so zero does not prove that the slot is free.
    EXPECT_EQ(remaining[0], 0.0);
    ASSERT_TRUE(done.waitFor(1));

    // Drops the first pair from the window and restarts its time at the current clock reading.
    engine->resetThroughputWindow();
    EXPECT_EQ(engine->throughputWindowPairs(), 0u);
    ASSERT_TRUE(engine->submitPair(a.buffer, b.buffer, 2, done.block()));
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(engine->throughputWindowPairs(), 1u);
    EXPECT_EQ(engine->throughputWindowPairsPerSecond(), 0.0);
    clock.advance(50ms);
    // The rate stays at zero up to and including 50 ms, since a pair divided by a tiny span would
    // give a meaningless figure. At 51 ms it appears, as 1 / 0.051, or about 19.6 pairs per
    // second.
    EXPECT_EQ(engine->throughputWindowPairsPerSecond(), 0.0);
    clock.advance(1ms);
    EXPECT_NEAR(engine->throughputWindowPairsPerSecond(), 1.0 / 0.051, 1e-9);
    // 51 + 949 ms make one full second, so one pair gives a rate of 1.
    clock.advance(949ms);
    EXPECT_NEAR(engine->throughputWindowPairsPerSecond(), 1.0, 1e-9);
    engine.reset();
}

TEST_F(FRCEngineTest, DolbyVisionPairsComeOutTaggedAsReconstructed) {
    script({});
    auto metal = makeMetal(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    ASSERT_TRUE(metal && metal->enableDoviReconstructionWithError(nullptr));
    auto engine = QXFRCEngine::create(metal, 1, 4, nullptr);
    ASSERT_TRUE(engine);
    auto frame = makeFrame(400, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    qx::DoviUniforms block = outtest::reshapedBlock();
    // The flags have to be set before the block is copied into bytes below, because the attachment
    // carries that copy.
    block.v[qx::dovi_gpu::Valid] = 1.0f;
    block.v[qx::dovi_gpu::NeedsEnhancement] = 0.0f;
    std::vector<std::uint8_t> bytes(sizeof block);
    std::memcpy(bytes.data(), &block, sizeof block);
    const auto propagate = AttachmentMode::ShouldPropagate;
    frame.buffer->setAttachment(qx::kDoviMetadataAttachmentKey, makeAttachmentBytes(bytes), propagate);
    // The transfer function, gamma level and bottom-field chroma location set here describe the
    // source and no longer fit the reconstructed picture. The first must be replaced and the other
    // two removed, while the light level info is kept.
    frame.buffer->setAttachment(kCVImageBufferTransferFunctionKey,
                                std::string(kCVImageBufferTransferFunction_ITU_R_709_2), propagate);
    frame.buffer->setAttachment(kCVImageBufferGammaLevelKey, 2.4, propagate);
    frame.buffer->setAttachment(kCVImageBufferChromaLocationBottomFieldKey,
                                std::string(kCVImageBufferChromaLocation_Left), propagate);
    frame.buffer->setAttachment(kCVImageBufferContentLightLevelInfoKey, makeAttachmentBytes({0, 1, 0, 2}), propagate);

    Collector done;
    ASSERT_TRUE(engine->submitPair(frame.buffer, frame.buffer, 3, done.block()));
    ASSERT_TRUE(done.waitFor(1));
    const Completed c = done.take()[0];
    ASSERT_FALSE(c.failed) << c.error.localizedDescription;
    const Attachments& out = c.output->attachments();
    EXPECT_EQ(attachmentBool(out, qx::kDoviReconstructedAttachmentKey), true);
    ASSERT_TRUE(attachmentBytes(out, qx::kDoviMetadataAttachmentKey));
    // The metadata passes through byte for byte, next to the tag that marks the picture as already
    // reconstructed.
    EXPECT_EQ(*attachmentBytes(out, qx::kDoviMetadataAttachmentKey), bytes);
    EXPECT_EQ(attachmentString(out, kCVImageBufferYCbCrMatrixKey), std::string(kCVImageBufferYCbCrMatrix_ITU_R_2020));
    EXPECT_EQ(attachmentString(out, kCVImageBufferColorPrimariesKey),
              std::string(kCVImageBufferColorPrimaries_ITU_R_2020));
    EXPECT_EQ(attachmentString(out, kCVImageBufferTransferFunctionKey),
              std::string(kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));
    EXPECT_EQ(attachmentString(out, kCVImageBufferChromaLocationTopFieldKey),
              std::string(kCVImageBufferChromaLocation_Center));
    EXPECT_FALSE(out.get(kCVImageBufferChromaLocationBottomFieldKey));
    EXPECT_FALSE(out.get(kCVImageBufferGammaLevelKey));
    EXPECT_TRUE(attachmentBytes(out, kCVImageBufferContentLightLevelInfoKey));
}

// One pair through our own processor: a smooth 64 x 64 picture moved by four
// pixels comes back as a frame of the video's format with the first frame's
// colour tags, close to the picture moved by two and far from a plain blend.
TEST(FRCEngine, RealProcessorKeepsTheSourcesColourAttachments) {
    constexpr int kEdge = 64;
    auto metal = makeMetal(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kEdge);
    ASSERT_TRUE(metal);
    auto engine = QXFRCEngine::create(metal, 1, 4, nullptr);
    ASSERT_TRUE(engine);
    // The picture as a formula, so that it can be evaluated at any shift, including one that was
    // never rendered as a frame. Its values stay within 120 ± 80, or 40 to 200, so nothing clips
    // in the 8-bit video range.
    auto luma = [](double shift) {
        return [shift](int x, int y) {
            const double fx = x - shift, fy = y;
            return static_cast<int>(std::lround(120 + 50 * std::sin(0.21 * fx + 0.5 * std::sin(0.13 * fy)) +
                                                30 * std::cos(0.17 * fy - 0.07 * fx)));
        };
    };
    auto frameAt = [&](double shift) {
        return outtest::makeFrame(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kEdge, kEdge, luma(shift),
                                  [](int, int, int) { return 128; });
    };
    auto first = frameAt(0), second = frameAt(4);
    const auto propagate = AttachmentMode::ShouldPropagate;
    // The second frame is left without these tags, so the values found on the output must come
    // from the first.
    first.buffer->setAttachment(kCVImageBufferColorPrimariesKey, std::string(kCVImageBufferColorPrimaries_ITU_R_709_2),
                                propagate);
    first.buffer->setAttachment(kCVImageBufferTransferFunctionKey,
                                std::string(kCVImageBufferTransferFunction_ITU_R_709_2), propagate);
    first.buffer->setAttachment(kCVImageBufferYCbCrMatrixKey, std::string(kCVImageBufferYCbCrMatrix_ITU_R_709_2),
                                propagate);
    first.buffer->setAttachment(kCVImageBufferChromaLocationTopFieldKey, std::string(kCVImageBufferChromaLocation_Left),
                                propagate);
    Collector done;
    ASSERT_TRUE(engine->submitPair(first.buffer, second.buffer, 42, done.block()));
    ASSERT_TRUE(done.waitFor(1));
    const Completed c = done.take()[0];
    ASSERT_FALSE(c.failed) << c.error.domain << " " << c.error.code << " " << c.error.localizedDescription;
    ASSERT_TRUE(c.output);
    EXPECT_EQ(c.output->pixelFormatType(), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    for (const char* key : {kCVImageBufferColorPrimariesKey, kCVImageBufferTransferFunctionKey,
                            kCVImageBufferYCbCrMatrixKey, kCVImageBufferChromaLocationTopFieldKey}) {
        EXPECT_EQ(attachmentString(c.output->attachments(), key), attachmentString(first.buffer->attachments(), key))
            << key;
    }
    // The generated frame belongs halfway between the two, so the reference is the picture at
    // shift 2, between 0 and 4.
    const auto truth = luma(2), from = luma(0), to = luma(4);
    double ours = 0, blend = 0;
    c.output->lockBaseAddress(kCVPixelBufferLock_ReadOnly);
    // Compares the middle 32 x 32 pixels. The 16-pixel border is left out because the motion
    // carries picture content in and out at the edges.
    for (int y = 16; y < 48; ++y) {
        for (int x = 16; x < 48; ++x) {
            const int got = c.output->baseAddressOfPlane(0)[y * c.output->bytesPerRowOfPlane(0) + x];
            ours += std::abs(got - truth(x, y));
            // The error of a plain average of the two frames, worked out from the formula, serves
            // as the yardstick.
            blend += std::abs((from(x, y) + to(x, y)) / 2.0 - truth(x, y));
        }
    }
    c.output->unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
    // The summed error must be less than half that of the blend. Dividing by 1024, the number of
    // pixels compared, turns the sums into mean errors per pixel for the message.
    EXPECT_LT(ours * 2, blend) << ours / 1024 << " vs " << blend / 1024;
    EXPECT_EQ(engine->completedPairs(), 1u);
}

}  // namespace
