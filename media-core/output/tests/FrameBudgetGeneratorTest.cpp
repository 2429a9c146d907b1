// The frame budget generator with a fake engine and a recording enqueue
// block: the submit policy's codes and their status, pair planning over the
// timestamp gap and a pending seek, the full ring and the hand-back protocol,
// the emitter's synthetic frame at the midpoint, its bounded wait, the
// pending count and shutdown; the engine build's rules and statuses; pairs
// scored by the real probe kernels on llvmpipe and scheduled onto the fake
// engine, its refusals and late results, and the ring probed in batches when
// the engine turns ready.
#include "output/FrameBudgetSubmitPolicy.hpp"
#include "output/QXFrameBudgetGenerator.hpp"

#include "RenderSupport.hpp"

#include "brimlo/testing/HostBundle.hpp"
#include "dovi/DoviAttachmentKeys.hpp"
#include "output/InterpolationStatusTexts.hpp"
#include "output/QXFrameBudgetMetal.hpp"
#include "platform/Attachments.hpp"
#include "platform/Clock.hpp"
#include "platform/GpuLibrary.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using namespace std::chrono_literals;
using qx::QXFrameBudgetGenerator;
using qx::QXFrameGeneratorMediaInfo;
using qx::QXFrameGeneratorSubmitContext;

// Long enough that only a lost wake-up reaches it.
constexpr auto kPatience = 20s;

PixelBufferRef frame(int w = 64, int h = 64, OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
    PixelBufferRef b;
    EXPECT_EQ(PixelBuffer::create(w, h, format, nullptr, &b), kCVReturnSuccess);
    return b;
}

// Pairs are kept until the test completes them.
class FakeEngine : public qx::FrameBudgetEngine {
public:
    struct Pair {
        std::uint64_t token;
        PixelBufferRef a, b;
        Completion completion;
    };
    bool submitPair(const PixelBufferRef& a, const PixelBufferRef& b, std::uint64_t token,
                    Completion completion) override {
        std::lock_guard lock(mutex_);
        ++offers_;
        changed_.notify_all();
        if (invalidated_ || refusing_ || pairs_.size() >= sessions_) return false;
        pairs_.push_back({token, a, b, std::move(completion)});
        submitted_.push_back(token);
        changed_.notify_all();
        return true;
    }
    void invalidate() override {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
    }
    bool invalidated() const {
        std::lock_guard lock(mutex_);
        return invalidated_;
    }
    void copySlotBusyRemaining(std::span<double> out) const override {
        for (double& d : out) d = 0.0;
    }
    void setRefusing(bool refusing) {
        std::lock_guard lock(mutex_);
        refusing_ = refusing;
    }
    bool waitForOffers(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return offers_ >= count; });
    }
    unsigned sessionCount() const override { return sessions_; }
    unsigned busyCount() const override {
        std::lock_guard lock(mutex_);
        return static_cast<unsigned>(pairs_.size());
    }
    double latencyEstimateSec() const override { return latencySec_; }
    std::uint64_t completedPairs() const override { return 0; }
    std::uint64_t failedPairs() const override { return 0; }
    bool setSessionCount(unsigned count, Error*) override {
        sessions_ = count;
        return true;
    }
    std::uint64_t throughputWindowPairs() const override { return 0; }
    double throughputWindowPairsPerSecond() const override { return 0.0; }
    void resetThroughputWindow() override {}
    void flushIdleOutputBuffers() override {}
    double frcCoreEstimateSec() const override { return pairSec_.load(); }
    double conversionGPUEstimateSec() const override { return 0.0; }
    double longestProcessingInFlightSec() const override { return inFlightSec_.load(); }
    const std::shared_ptr<qx::QXFrameBudgetMetal>& metal() const override { return metal_; }

    bool waitForSubmissions(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return submitted_.size() >= count; });
    }
    std::vector<std::uint64_t> submitted() const {
        std::lock_guard lock(mutex_);
        return submitted_;
    }
    // Completes the oldest pair with a frame (or without one).
    void completeOldest(PixelBufferRef output) {
        Pair pair;
        {
            std::lock_guard lock(mutex_);
            ASSERT_FALSE(pairs_.empty());
            pair = std::move(pairs_.front());
            pairs_.erase(pairs_.begin());
        }
        pair.completion(pair.token, std::move(output), nullptr, 0.01);
    }

    std::atomic<unsigned> sessions_{4};
    std::atomic<double> pairSec_{0.0};  // a pair's measured device time
    std::atomic<double> inFlightSec_{0.0};  // the longest pair still processing
    double latencySec_ = 10.0;
    std::shared_ptr<qx::QXFrameBudgetMetal> metal_;  // probes (null: none)

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Pair> pairs_;
    std::vector<std::uint64_t> submitted_;
    std::size_t offers_ = 0;
    bool invalidated_ = false, refusing_ = false;
};

// A textured picture moved 4 pixels right per frame (24 pixels of a
// 1920-wide picture at the probe's factor 2 on 320 pixels): every pair of
// neighbours is worth interpolating.
constexpr int kMovingW = 320, kMovingH = 240;

PixelBufferRef movingFrame(int index) {
    auto texture = [index](int x, int y) {
        const int u = x - 4 * index;
        return static_cast<int>(128 + 60 * std::sin(u * 0.31) * std::cos(y * 0.23) + 30 * std::sin((u + 2 * y) * 0.11));
    };
    return outtest::makeFrame(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kMovingW, kMovingH, texture,
                              [](int, int, int) { return 128; })
        .buffer;
}

struct Enqueued {
    PixelBufferRef frame;
    std::int64_t ptsUs;
    bool synthetic;
};

// The core's side: live atomics, a recording enqueue block that can hold the
// emitter (gate) or answer something else than 0, and the statuses published.
class Harness {
public:
    explicit Harness(QXFrameGeneratorMediaInfo media = defaultMedia(), bool realEngines = false,
                     std::uint64_t physicalMemory = 8ull << 30, std::int64_t governorTimerUs = qx::kGovernorPeriodUs) {
        brimlo::testing::useEnglishHostBundle();
        qx::QXFrameGeneratorLiveState live;
        live.generation = &generation;
        live.seekPending = &seekPending;
        live.requestedMode = &mode;
        live.policyEpoch = &epoch;
        live.firstFramePending = &firstFramePending;
        live.running = &running;
        live.paused = &paused;
        live.displayMaximumFPS = &displayFps;
        live.playbackRate = &rate;
        live.lateDrops = &lateDrops;
        QXFrameBudgetGenerator::Blocks blocks;
        blocks.enqueue = [this](PixelBufferRef f, std::int64_t pts, std::int64_t, bool synthetic, std::uint64_t,
                                std::uint64_t) {
            std::unique_lock lock(mutex);
            if (holdNext) {
                holding = true;
                changed.notify_all();
                changed.wait(lock, [&] { return !holdNext; });
                holding = false;
            }
            const int answer = synthetic ? 0 : (answers.empty() ? 0 : answers.front());
            if (!synthetic && !answers.empty()) answers.erase(answers.begin());
            if (answer == 0) enqueued.push_back({std::move(f), pts, synthetic});
            changed.notify_all();
            return answer;
        };
        blocks.status = [this](const std::string& text, bool isActive, int code) {
            std::lock_guard lock(mutex);
            statuses.push_back({text, isActive, code});
            active = isActive;
        };
        blocks.queueDepth = [this] { return queueDepth.load(); };
        QXFrameBudgetGenerator::Engines engines;
        engines.available = [this] { return available.load(); };
        engines.make = [this](const qx::FrameBudgetEngineRequest& request,
                              Error* error) -> std::shared_ptr<qx::FrameBudgetEngine> {
            std::unique_lock lock(mutex);
            ++enginesMade;
            requests.push_back(request);
            changed.notify_all();
            changed.wait(lock, [&] { return !buildGate; });
            if (failBuilds) {
                if (error) error->localizedDescription = "no sessions";
                return nullptr;
            }
            return engine;
        };
        if (realEngines) engines.make = nullptr;
        generator = QXFrameBudgetGenerator::create(realEngines ? outtest::device() : nullptr, 1, live,
                                                   std::move(blocks), std::move(engines),
                                                   testMachine(physicalMemory, governorTimerUs));
        generator->resetForNewMediaWithInfo(media);
    }
    ~Harness() {
        generator->shutdown();
        std::error_code ec;
        std::filesystem::remove_all(defaultsFolder, ec);
    }

    // Its memory, no thermal zones, no kernel pressure watch, a store of its own.
    QXFrameBudgetGenerator::Machine testMachine(std::uint64_t physicalMemory, std::int64_t governorTimerUs) {
        static std::atomic<int> serial{0};
        defaultsFolder = std::filesystem::temp_directory_path() /
                         ("frame-budget-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
        std::filesystem::remove_all(defaultsFolder);
        QXFrameBudgetGenerator::Machine machine;
        machine.physicalMemory = physicalMemory;
        machine.thermalZonesRoot = (defaultsFolder / "no-thermal-zones").string();
        machine.watchKernelMemoryPressure = false;
        defaults = std::make_shared<UserDefaults>(defaultsFolder / "defaults.json");
        machine.defaults = defaults;
        machine.model = "Test Machine";
        machine.version = SystemVersion{12, 5};
        machine.governorTimerUs = governorTimerUs;
        return machine;
    }

    static QXFrameGeneratorMediaInfo defaultMedia() {
        QXFrameGeneratorMediaInfo media;
        media.videoFps = 24.0;
        media.frameIntervalUs = 41'667;
        media.videoWidth = 64;
        media.videoHeight = 64;
        return media;
    }
    QXFrameGeneratorSubmitContext context(std::int64_t ptsUs) const {
        QXFrameGeneratorSubmitContext c;
        c.ptsUs = ptsUs;
        c.generation = generation.load();
        return c;
    }
    int submit(std::int64_t ptsUs, PixelBufferRef f = frame()) {
        return generator->submitSourceBuffer(f, context(ptsUs));
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, done);
    }
    bool waitForEnqueued(std::size_t count) {
        return waitFor([&] { return enqueued.size() >= count; });
    }
    // The emitter blocks in the enqueue block with the next source frame.
    void hold() {
        std::lock_guard lock(mutex);
        holdNext = true;
    }
    bool waitHolding() {
        return waitFor([&] { return holding; });
    }
    void release() {
        std::lock_guard lock(mutex);
        holdNext = false;
        changed.notify_all();
    }
    // The engine probes with a real QXFrameBudgetMetal on llvmpipe, for
    // moving frames; the player is paused so that no pair expires while the
    // fake engine holds it.
    static QXFrameGeneratorMediaInfo movingMedia() {
        auto media = defaultMedia();
        media.videoWidth = kMovingW;
        media.videoHeight = kMovingH;
        return media;
    }
    void probeWithRealKernels() {
        engine->metal_ = qx::QXFrameBudgetMetal::create(outtest::device(), nullptr, kMovingW, kMovingH,
                                                        kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr);
        ASSERT_TRUE(engine->metal_);
        paused = true;
    }
    int submitMoving(int index, std::int64_t ptsUs) { return submit(ptsUs, movingFrame(index)); }
    // Every pair of the ring whose earlier seq is in seqs is scored.
    bool waitScored(const std::vector<std::uint64_t>& seqs) {
        return eventually([&] {
            std::size_t scored = 0;
            for (const auto& p : generator->ringPairs()) {
                if (std::find(seqs.begin(), seqs.end(), p.seq) != seqs.end() && p.pair.scored) ++scored;
            }
            return scored == seqs.size();
        });
    }
    void openBuildGate() {
        std::lock_guard lock(mutex);
        buildGate = false;
        changed.notify_all();
    }
    std::vector<int> statusCodes() {
        std::lock_guard lock(mutex);
        std::vector<int> codes;
        for (const auto& s : statuses) codes.push_back(s.code);
        return codes;
    }
    // The statuses of a taken frame: the engine build's "preparing" first,
    // then at most the buffering text (both code 17, not active).
    bool onlyPreparingOrBuffering() {
        std::lock_guard lock(mutex);
        if (statuses.empty() || statuses.size() > 2 || statuses[0].text != qx::preparingStatusText()) return false;
        return std::all_of(statuses.begin(), statuses.end(),
                           [](const Status& st) { return st.code == qx::kStatusPreparing && !st.active; });
    }
    // Polls a value the work queue changes (no event to wait on).
    static bool eventually(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    struct Status {
        std::string text;
        bool active;
        int code;
    };
    std::atomic<std::int64_t> generation{1};
    std::atomic<bool> seekPending{false}, firstFramePending{false}, running{true}, paused{false}, active{false};
    std::atomic<std::int32_t> mode{1};
    std::atomic<std::uint64_t> epoch{7};
    std::atomic<std::int64_t> lateDrops{0};
    std::atomic<double> displayFps{60.0}, rate{1.0};
    std::atomic<bool> available{true};
    std::atomic<std::size_t> queueDepth{0};
    std::atomic<int> enginesMade{0};
    bool buildGate = false, failBuilds = false;  // under mutex
    std::vector<qx::FrameBudgetEngineRequest> requests;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::filesystem::path defaultsFolder;
    std::shared_ptr<UserDefaults> defaults;

    std::mutex mutex;
    std::condition_variable changed;
    bool holdNext = false, holding = false;
    std::vector<int> answers;  // the answers for the next source frames (then 0)
    std::vector<Enqueued> enqueued;
    std::vector<Status> statuses;
    std::shared_ptr<QXFrameBudgetGenerator> generator;
};

TEST(FrameBudgetGenerator, NullFrameIsRefused) {
    Harness h;
    EXPECT_EQ(h.generator->submitSourceBuffer(nullptr, h.context(0)), 2);
    EXPECT_EQ(h.generator->pendingSourceFrameCount(), 0u);
    EXPECT_TRUE(h.statusCodes().empty());
}

// Each case: the code the frame's policy gives (0: taken), published once for
// two frames in a row.
TEST(FrameBudgetGenerator, PolicyCodesArePublishedOnce) {
    struct Case {
        const char* name;
        std::function<void(Harness&, QXFrameGeneratorSubmitContext&, PixelBufferRef&)> setup;
        int code;
    };
    const std::vector<Case> cases = {
        {"off", [](Harness& h, auto&, auto&) { h.mode = 0; }, 1},
        {"unavailable", [](Harness& h, auto&, auto&) { h.available = false; }, 2},
        {"dynamic HDR it cannot interpolate",
         [](Harness& h, auto&, auto&) {
             if (!h.statusCodes().empty()) return;  // the media once, before the first frame
             auto media = Harness::defaultMedia();
             media.dynamicHDRUnsafe = true;
             h.generator->resetForNewMediaWithInfo(media);
         },
         3},
        {"4096x2304", [](Harness&, auto&, PixelBufferRef& f) { f = frame(4096, 2304); }, 20},
        {"3840x2160", [](Harness&, auto&, PixelBufferRef& f) { f = frame(3840, 2160); }, 0},
        {"interlaced", [](Harness&, QXFrameGeneratorSubmitContext& c, auto&) { c.interlaced = true; }, 4},
        {"rate 1.0001", [](Harness& h, auto&, auto&) { h.rate = 1.0001; }, 0},
        {"rate 1.5", [](Harness& h, auto&, auto&) { h.rate = 1.5; }, 5},
        {"scan unknown", [](Harness&, QXFrameGeneratorSubmitContext& c, auto&) { c.scanUnknown = true; }, 14},
        {"chroma siting",
         [](Harness&, auto&, PixelBufferRef& f) {
             f->attachments().set(kCVImageBufferChromaLocationTopFieldKey, std::string("Diagonal"),
                                  AttachmentMode::ShouldPropagate);
         },
         15},
        {"top and bottom differ",
         [](Harness&, auto&, PixelBufferRef& f) {
             f->attachments().set(kCVImageBufferChromaLocationTopFieldKey, std::string("Left"),
                                  AttachmentMode::ShouldPropagate);
             f->attachments().set(kCVImageBufferChromaLocationBottomFieldKey, std::string("Center"),
                                  AttachmentMode::ShouldPropagate);
         },
         15},
        {"BGRA", [](Harness&, auto&, PixelBufferRef& f) { f = frame(64, 64, kCVPixelFormatType_32BGRA); }, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (int i = 0; i < 2; ++i) {
            auto ctx = h.context(i * 41'667);
            PixelBufferRef f = frame();
            c.setup(h, ctx, f);
            EXPECT_EQ(h.generator->submitSourceBuffer(f, ctx), 0);
        }
        ASSERT_TRUE(h.waitForEnqueued(2));
        if (c.code == 0) {
            // Taken: only the engine build's status (and the buffering one,
            // the same code, once the engine ticks).
            EXPECT_TRUE(h.onlyPreparingOrBuffering());
        } else {
            EXPECT_EQ(h.statusCodes(), std::vector<int>{c.code});
            EXPECT_EQ(h.generator->counters().bypassed.load(), 2u);
        }
    }
}

// A clip shorter than the look-ahead never fills it: its end (the chain
// broken after the last frame) turns buffering into the active status, which
// later ticks do not publish again.
TEST(FrameBudgetGenerator, ClipShorterThanTheLookAheadLeavesBuffering) {
    Harness h;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(h.submit(i * 41'667), 0);
    ASSERT_TRUE(h.waitForEnqueued(5));
    ASSERT_TRUE(Harness::eventually([&] { return h.statusCodes().size() >= 2; }));
    EXPECT_EQ(h.statusCodes(), (std::vector<int>{qx::kStatusPreparing, qx::kStatusBuffering}));
    h.generator->breakPairChain();
    ASSERT_TRUE(Harness::eventually([&] { return h.statusCodes().size() >= 3; }));
    h.generator->breakPairChain();
    h.generator->breakPairChain();
    h.generator->shutdown();  // every tick asked for has run
    // Active once, then the teardown's withdrawal.
    EXPECT_EQ(h.statusCodes(), (std::vector<int>{qx::kStatusPreparing, qx::kStatusBuffering, qx::kStatusActive,
                                                 qx::kStatusNone}));
    std::lock_guard lock(h.mutex);
    ASSERT_EQ(h.statuses.size(), 4u);
    EXPECT_TRUE(h.statuses[2].active);
}

// No frame arrives and no pair completes, so nothing ticks, while the one
// session's pairs are measured at a second each for 42 ms frames: the
// governor still runs on its timer, backs off and turns smoothing off with
// the status. The clock is the test's, a tenth of a second further at every
// look; the timer's own period is a millisecond.
TEST(FrameBudgetGenerator, GovernorTurnsSmoothingOffWhenTicksStall) {
    std::atomic<std::int64_t> now{platform::clock::uptimeMicros()};
    platform::clock::setUptimeOverrideForTesting([&now] { return now.load(); });
    struct RealClock {
        ~RealClock() { platform::clock::setUptimeOverrideForTesting({}); }
    } realClock;
    Harness h(Harness::defaultMedia(), false, 8ull << 30, 1'000);
    h.engine->sessions_ = 1;
    h.engine->pairSec_ = 1.0;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(h.submit(i * 41'667), 0);
    ASSERT_TRUE(h.waitForEnqueued(2));
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
    const auto ticks = h.generator->schedulerFigures().ticks;
    ASSERT_TRUE(Harness::eventually([&] {
        now += 100'000;
        const auto codes = h.statusCodes();
        return std::find(codes.begin(), codes.end(), qx::kStatusCannotKeepUp) != codes.end();
    }));
    EXPECT_EQ(h.generator->schedulerFigures().ticks, ticks);
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.statuses.back().code, qx::kStatusCannotKeepUp);
    EXPECT_EQ(h.statuses.back().text, qx::cannotKeepUpStatusText());
    EXPECT_FALSE(h.statuses.back().active);
}

// No pair has completed yet, so nothing is measured, but one has been in
// its processing step for a second (a device far too slow, whose first pair
// takes many seconds): the governor counts that time and turns smoothing off
// without waiting for the pair.
TEST(FrameBudgetGenerator, APairStillProcessingCountsAgainstSmoothing) {
    std::atomic<std::int64_t> now{platform::clock::uptimeMicros()};
    platform::clock::setUptimeOverrideForTesting([&now] { return now.load(); });
    struct RealClock {
        ~RealClock() { platform::clock::setUptimeOverrideForTesting({}); }
    } realClock;
    Harness h(Harness::defaultMedia(), false, 8ull << 30, 1'000);
    h.engine->sessions_ = 1;
    h.engine->pairSec_ = 0.0;
    h.engine->inFlightSec_ = 1.0;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(h.submit(i * 41'667), 0);
    ASSERT_TRUE(h.waitForEnqueued(2));
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
    ASSERT_TRUE(Harness::eventually([&] {
        now += 100'000;
        const auto codes = h.statusCodes();
        return std::find(codes.begin(), codes.end(), qx::kStatusCannotKeepUp) != codes.end();
    }));
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.statuses.back().code, qx::kStatusCannotKeepUp);
}

TEST(FrameBudgetGenerator, DisplayCadenceNamesBothRates) {
    for (double fps : {30.0, 60.0}) {
        auto media = Harness::defaultMedia();
        media.videoFps = fps;
        media.frameIntervalUs = static_cast<std::int64_t>(1e6 / fps);
        Harness h(media);
        EXPECT_EQ(h.submit(0), 0);
        ASSERT_TRUE(h.waitForEnqueued(1));
        if (fps == 30.0) {
            EXPECT_TRUE(h.onlyPreparingOrBuffering());  // 60 <= 60.5: taken
        } else {
            ASSERT_EQ(h.statusCodes(), std::vector<int>{6});
            EXPECT_NE(h.statuses[0].text.find("60"), std::string::npos) << h.statuses[0].text;
            EXPECT_NE(h.statuses[0].text.find("120"), std::string::npos) << h.statuses[0].text;
            EXPECT_FALSE(h.statuses[0].active);
        }
    }
}

TEST(FrameBudgetGenerator, PairGapLimitsAndSpacing) {
    using qx::usablePairGapUs;
    EXPECT_TRUE(usablePairGapUs(0, 120'000, 41'667));  // limit 125,001
    EXPECT_FALSE(usablePairGapUs(0, 130'000, 41'667));
    EXPECT_TRUE(usablePairGapUs(0, 100'000, 20'000));  // limit 100,000
    EXPECT_FALSE(usablePairGapUs(0, 100'001, 20'000));
    EXPECT_FALSE(usablePairGapUs(0, 1, 41'667));  // at least 2 us
    EXPECT_FALSE(usablePairGapUs(qx::kNoTimestampUs, 40'000, 41'667));
    EXPECT_FALSE(usablePairGapUs(INT64_MAX, qx::kNoTimestampUs + 1, 41'667));
    // A synthetic frame must last a refresh: 60 Hz against half of 40 ms, 240 Hz at 8x speed.
    EXPECT_TRUE(qx::displayIntervalFitsGap(40'000, 60.0, 1.0));
    EXPECT_FALSE(qx::displayIntervalFitsGap(10'000, 60.0, 1.0));
    EXPECT_EQ(qx::displayIntervalUs(0.0), 16'667);
}

// Frames reach the engine as pairs only over a usable gap, and not while a
// seek is pending (taken, but neither probed nor paired, and no engine asked
// for). The scheduler starts a run of pairs once it holds four scored pairs
// (a sixth of a second at 24 fps), so each case feeds frames until the pairs
// after the tested gap make four.
TEST(FrameBudgetGenerator, PairsArePlannedOverUsableGapsOnly) {
    struct Case {
        const char* name;
        std::int64_t gapUs;
        bool seekPending;
        int frames;
        std::vector<std::uint64_t> tokens;  // the entries' sequence numbers
    };
    for (const Case& c : {Case{"120 ms", 120'000, false, 6, {2, 3, 4, 5}},
                          Case{"130 ms", 130'000, false, 7, {3, 4, 5, 6}},
                          Case{"seek pending", 41'667, true, 7, {3, 4, 5, 6}}}) {
        SCOPED_TRACE(c.name);
        Harness h(Harness::movingMedia());
        h.probeWithRealKernels();
        h.seekPending = c.seekPending;
        h.hold();
        ASSERT_EQ(h.submitMoving(0, 0), 0);  // 1: the emitter holds this one
        ASSERT_TRUE(h.waitHolding());
        if (!c.seekPending) {
            ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
        }
        ASSERT_EQ(h.submitMoving(1, 1'000'000), 0);  // 2
        if (c.seekPending) {
            EXPECT_EQ(h.enginesMade.load(), 0);
        }
        h.seekPending = false;
        for (int i = 2; i < c.frames; ++i) {
            ASSERT_EQ(h.submitMoving(i, 1'000'000 + c.gapUs + (i - 2) * 41'667), 0);  // 3, 4, ...
        }
        EXPECT_EQ(h.generator->pendingSourceFrameCount(), static_cast<std::size_t>(c.frames));  // the emitting entry counts
        ASSERT_TRUE(h.engine->waitForSubmissions(c.tokens.size()));
        EXPECT_EQ(h.engine->submitted(), c.tokens);
        h.release();
        ASSERT_TRUE(h.waitForEnqueued(static_cast<std::size_t>(c.frames)));
    }
}

// The pair of frames 100,000 and 140,000 us gives a synthetic frame at
// 120,000 us; handed back, its source frame takes the synthetic frame along.
// Pairs still in the engine when their frame leaves are missed, and their
// results, when they come, are dropped.
TEST(FrameBudgetGenerator, SyntheticFrameAtTheMidpointUnlessHandedBack) {
    for (const bool handBack : {false, true}) {
        SCOPED_TRACE(handBack ? "handed back" : "accepted");
        Harness h(Harness::movingMedia());
        h.probeWithRealKernels();
        h.queueDepth = 6;
        h.hold();
        ASSERT_EQ(h.submitMoving(0, 0), 0);
        ASSERT_TRUE(h.waitHolding());
        ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
        for (int i = 1; i <= 5; ++i) ASSERT_EQ(h.submitMoving(i, 60'000 + i * 40'000), 0);  // 2 to 6
        ASSERT_TRUE(h.engine->waitForSubmissions(4));
        EXPECT_EQ(h.engine->submitted(), (std::vector<std::uint64_t>{2, 3, 4, 5}));
        h.engine->completeOldest(frame());
        ASSERT_TRUE(Harness::eventually([&] { return h.generator->counters().generated.load() == 1; }));
        {
            std::lock_guard lock(h.mutex);
            if (handBack) h.answers = {0, 1};
        }
        h.release();
        if (!handBack) {
            ASSERT_TRUE(h.waitForEnqueued(7));
            {
                std::lock_guard lock(h.mutex);
                EXPECT_EQ(h.enqueued[1].ptsUs, 100'000);
                EXPECT_FALSE(h.enqueued[1].synthetic);
                EXPECT_EQ(h.enqueued[2].ptsUs, 120'000);
                EXPECT_TRUE(h.enqueued[2].synthetic);
            }
            // Frames 2 to 5 had pairs: one covered, three missed.
            EXPECT_DOUBLE_EQ(h.generator->coverageRatio(), 0.25);
            EXPECT_EQ(h.generator->pairsMissed(), 3u);
            h.engine->completeOldest(frame());
            ASSERT_TRUE(Harness::eventually([&] { return h.generator->counters().dropped.load() == 1; }));
            EXPECT_EQ(h.generator->counters().generated.load(), 1u);
        } else {
            ASSERT_TRUE(Harness::eventually([&] { return h.generator->hasReturnedFrames(); }));
            EXPECT_EQ(h.generator->counters().dropped.load(), 1u);
            std::lock_guard lock(h.mutex);
            EXPECT_EQ(h.enqueued.size(), 1u);
        }
    }
}

// The core hands a frame back: the emitter pauses, a forwarded frame is
// handed back too, and the mode reset returns the rest of the ring behind the
// handed-back frame, in order.
TEST(FrameBudgetGenerator, HandBackPausesAndKeepsOrder) {
    Harness h;
    {
        std::lock_guard lock(h.mutex);
        h.answers = {1};
    }
    h.hold();
    ASSERT_EQ(h.submit(0), 0);
    ASSERT_TRUE(h.waitHolding());
    ASSERT_EQ(h.submit(41'667), 0);
    ASSERT_EQ(h.submit(83'333), 0);
    h.release();
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->hasReturnedFrames(); }));

    h.mode = 0;  // forwarded from now on
    EXPECT_EQ(h.submit(125'000), 1);

    h.generator->applyModeReset(0);
    std::vector<std::int64_t> order;
    h.generator->drainReturnedFramesWithHandler([&](PixelBufferRef f, std::int64_t pts, std::int64_t) {
        EXPECT_TRUE(f);
        order.push_back(pts);
    });
    EXPECT_EQ(order, (std::vector<std::int64_t>{0, 41'667, 83'333}));
    EXPECT_FALSE(h.generator->hasReturnedFrames());
    EXPECT_EQ(h.submit(125'000), 0);  // no longer paused
    ASSERT_TRUE(h.waitForEnqueued(1));
}

// A full ring holds the decode thread until the generation changes, then
// answers 1; a stopped core gets 2.
TEST(FrameBudgetGenerator, FullRingBlocksUntilGenerationChanges) {
    auto media = Harness::defaultMedia();
    media.videoFps = 1.5;  // the ring's smallest capacity
    Harness h(media);
    ASSERT_EQ(h.generator->ringCapacity(), 8u);
    h.hold();
    ASSERT_EQ(h.submit(0), 0);
    ASSERT_TRUE(h.waitHolding());
    for (int i = 1; i <= 8; ++i) ASSERT_EQ(h.submit(i * 41'667), 0);
    auto blocked = std::async(std::launch::async, [&] { return h.submit(9 * 41'667); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    h.generation = 2;
    h.generator->wakeWaiters();
    EXPECT_EQ(blocked.get(), 1);

    auto stopped = std::async(std::launch::async, [&] { return h.submit(10 * 41'667); });
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    h.running = false;
    h.generator->wakeWaiters();
    EXPECT_EQ(stopped.get(), 2);
    h.release();
}

TEST(FrameBudgetGenerator, EmitterWaitIsBounded) {
    using qx::frameBudgetEmitterWaitUs;
    // 24 fps, rate 1, six queued frames: 41,667 x 5 / 2 - 10,000.
    EXPECT_EQ(frameBudgetEmitterWaitUs(6, 41'667, 1.0, 10.0, 0, 0), 94'167);
    EXPECT_EQ(frameBudgetEmitterWaitUs(1, 41'667, 1.0, 10.0, 0, 0), 0);  // no frame to spare
    EXPECT_EQ(frameBudgetEmitterWaitUs(60, 41'667, 1.0, 10.0, 0, 0), 150'000);
    EXPECT_EQ(frameBudgetEmitterWaitUs(6, 0, 1.0, 10.0, 0, 0), 94'167);  // unknown interval: 24 fps
    EXPECT_EQ(frameBudgetEmitterWaitUs(6, 41'667, 1.0, 0.05, 0, 40'000), 25'000);
    EXPECT_EQ(frameBudgetEmitterWaitUs(6, 41'667, 1.0, -1.0, 0, 100'000), 65'000);  // no engine: 165 ms
    EXPECT_EQ(frameBudgetEmitterWaitUs(6, 41'667, 1.0, 0.05, 0, 500'000), 0);
}

TEST(FrameBudgetGenerator, ShutdownTwiceWorksOnce) {
    Harness h;
    h.generator->applyModeReset(1);  // never took a frame: only clears the pause
    ASSERT_EQ(h.submit(0), 0);
    ASSERT_TRUE(h.waitForEnqueued(1));
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
    h.active = true;
    h.generator->shutdown();
    h.generator->shutdown();
    EXPECT_FALSE(h.active.load());
    EXPECT_EQ(h.submit(41'667), 2);
    EXPECT_EQ(h.generator->pendingSourceFrameCount(), 0u);
}

TEST(FrameBudgetGenerator, NewMediaResetsCountersAndKeepsTheEngine) {
    Harness h;
    h.mode = 0;
    ASSERT_EQ(h.submit(0), 0);
    EXPECT_EQ(h.generator->counters().bypassed.load(), 1u);
    h.mode = 1;
    ASSERT_EQ(h.submit(41'667), 0);
    ASSERT_TRUE(h.waitForEnqueued(2));
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
    h.generator->resetForNewMediaWithInfo(Harness::defaultMedia());
    EXPECT_EQ(h.generator->counters().bypassed.load(), 0u);
    ASSERT_EQ(h.submit(0), 0);
    ASSERT_TRUE(h.waitForEnqueued(3));
    EXPECT_EQ(h.enginesMade.load(), 1);
}

// The core's answers other than "accepted" and "handed back" drop the frame:
// the decode thread is told 2 for a forwarded frame, and the emitter neither
// keeps nor pauses for a ring frame.
TEST(FrameBudgetGenerator, OtherAnswersDropTheFrame) {
    Harness h;
    {
        std::lock_guard lock(h.mutex);
        h.answers = {7, 3};
    }
    h.mode = 0;  // forwarded
    EXPECT_EQ(h.submit(0), 2);
    EXPECT_EQ(h.generator->counters().bypassed.load(), 0u);
    h.mode = 1;  // into the ring
    ASSERT_EQ(h.submit(41'667), 0);
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->pendingSourceFrameCount() == 0; }));
    EXPECT_FALSE(h.generator->hasReturnedFrames());
    ASSERT_EQ(h.submit(83'333), 0);  // not paused
    ASSERT_TRUE(h.waitForEnqueued(1));
}

TEST(FrameBudgetGenerator, MissingSurfaceIsItsOwnCode) {
    qx::PolicyInputs inputs;
    inputs.requestedMode = 1;
    inputs.available = true;
    inputs.displayMaximumFPS = 60.0;
    qx::SourceFrameFacts facts;
    facts.width = 64;
    facts.height = 64;
    facts.formatSupported = true;
    facts.chromaAcceptable = true;
    EXPECT_EQ(qx::submitPolicyCode(inputs, Harness::defaultMedia(), {}, facts), qx::kPolicyMissingIOSurface);
    facts.hasSurface = true;
    EXPECT_EQ(qx::submitPolicyCode(inputs, Harness::defaultMedia(), {}, facts), qx::kPolicyTaken);
}

// Frames of one size start one build however many arrive while it runs,
// published once as "preparing"; a seek lets it finish, a new media discards
// what it built.
TEST(FrameBudgetGenerator, OneBuildPerGeometryOvertakenOnlyByNewMedia) {
    for (const bool newMedia : {false, true}) {
        SCOPED_TRACE(newMedia ? "new media" : "seek");
        Harness h;
        {
            std::lock_guard lock(h.mutex);
            h.buildGate = true;
        }
        ASSERT_EQ(h.submit(0), 0);
        ASSERT_EQ(h.submit(41'667), 0);
        ASSERT_TRUE(h.waitFor([&] { return h.enginesMade.load() == 1; }));
        EXPECT_EQ(h.generator->engineState(), 1);
        EXPECT_EQ(h.statusCodes(), std::vector<int>{qx::kStatusPreparing});
        {
            std::lock_guard lock(h.mutex);
            EXPECT_EQ(h.statuses[0].text, qx::preparingStatusText());
            EXPECT_FALSE(h.statuses[0].active);
        }
        if (newMedia) {
            h.generator->resetForNewMediaWithInfo(Harness::defaultMedia());
        } else {
            h.generation = 2;  // a seek
            h.generator->wakeWaiters();
        }
        h.openBuildGate();
        ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == (newMedia ? 0 : 2); }));
        EXPECT_EQ(h.engine->invalidated(), newMedia);
        EXPECT_EQ(h.enginesMade.load(), 1);
        if (newMedia) {
            // The next frame asks again.
            ASSERT_EQ(h.submit(0), 0);
            ASSERT_TRUE(Harness::eventually([&] { return h.enginesMade.load() == 2; }));
        }
    }
}

// A geometry whose engine failed is not built again; another one is.
TEST(FrameBudgetGenerator, FailedGeometryIsNotRetried) {
    const OSType x420 = kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
    auto media = Harness::defaultMedia();
    media.videoWidth = 1920;
    media.videoHeight = 1080;
    Harness h(media);
    {
        std::lock_guard lock(h.mutex);
        h.failBuilds = true;
    }
    ASSERT_EQ(h.submit(0, frame(1920, 1080, x420)), 0);
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 3; }));
    ASSERT_TRUE(h.waitFor([&] { return h.statuses.size() == 2; }));
    {
        std::lock_guard lock(h.mutex);
        EXPECT_EQ(h.statuses[1].code, qx::kStatusEngineFailed);
        EXPECT_EQ(h.statuses[1].text, qx::engineFailedStatusText("no sessions"));
        EXPECT_NE(h.statuses[1].text.find("no sessions"), std::string::npos);
    }
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(h.submit(i * 41'667, frame(1920, 1080, x420)), 0);
    ASSERT_TRUE(h.waitForEnqueued(4));
    EXPECT_EQ(h.enginesMade.load(), 1);
    EXPECT_EQ(h.generator->engineState(), 3);

    ASSERT_EQ(h.submit(5 * 41'667, frame(1280, 720)), 0);
    ASSERT_TRUE(Harness::eventually([&] { return h.enginesMade.load() == 2; }));
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.requests[1].width, 1280u);
    EXPECT_EQ(h.requests[1].height, 720u);
    EXPECT_EQ(h.requests[0].format, x420);
}

// Dolby Vision media needs the video library's reconstruction kernel: without
// it the real engine cannot be built and the failure is published.
TEST(FrameBudgetGenerator, DolbyVisionWithoutTheVideoLibraryFails) {
    const OSType x420 = kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
    auto media = Harness::defaultMedia();
    media.dynamicHDRRequiresMetadata = true;
    gpu::Library::setWithheldForTesting("default", true);
    {
        Harness h(media, /*realEngines=*/true);
        auto f = frame(64, 64, x420);
        qx::DoviUniforms block = outtest::reshapedBlock();
        block.v[qx::dovi_gpu::Valid] = 1.0f;
        block.v[qx::dovi_gpu::NeedsEnhancement] = 0.0f;
        std::vector<std::uint8_t> bytes(sizeof block);
        std::memcpy(bytes.data(), &block, sizeof block);
        f->setAttachment(qx::kDoviMetadataAttachmentKey, makeAttachmentBytes(bytes), AttachmentMode::ShouldPropagate);
        ASSERT_EQ(h.submit(0, f), 0);
        ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 3; }));
        ASSERT_TRUE(h.waitFor([&] { return h.statuses.size() == 2; }));
        std::lock_guard lock(h.mutex);
        EXPECT_EQ(h.statuses[0].code, qx::kStatusPreparing);
        EXPECT_EQ(h.statuses[1].code, qx::kStatusEngineFailed);
        EXPECT_FALSE(h.statuses[1].active);
    }
    gpu::Library::setWithheldForTesting("default", false);
}

// destroyEngine returns the current frames to the decode thread in order,
// empties the ring and leaves the emitter running. (The emitter may give the
// core a frame or two before the teardown pauses it: every frame is either
// given or returned, never both, in order.)
TEST(FrameBudgetGenerator, DestroyEngineReturnsTheRing) {
    Harness h;
    h.hold();
    ASSERT_EQ(h.submit(0), 0);
    ASSERT_TRUE(h.waitHolding());
    ASSERT_EQ(h.submit(41'667), 0);
    ASSERT_EQ(h.submit(83'333), 0);
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
    h.active = true;
    auto destroyed = std::async(std::launch::async, [&] { h.generator->destroyEngine(); });
    h.release();  // the emitter finishes the frame it holds
    destroyed.get();
    EXPECT_EQ(h.generator->engineState(), 0);
    EXPECT_TRUE(h.engine->invalidated());
    EXPECT_FALSE(h.active.load());
    std::vector<std::int64_t> order;
    {
        std::lock_guard lock(h.mutex);
        for (const auto& e : h.enqueued) order.push_back(e.ptsUs);
    }
    const std::size_t given = order.size();
    EXPECT_EQ(h.generator->pendingSourceFrameCount(), 3 - given);  // the rest wait in the returned queue
    h.generator->drainReturnedFramesWithHandler(
        [&](PixelBufferRef, std::int64_t pts, std::int64_t) { order.push_back(pts); });
    EXPECT_EQ(order, (std::vector<std::int64_t>{0, 41'667, 83'333}));
    ASSERT_EQ(h.submit(125'000), 0);  // taken into the ring and given at once: the emitter is not paused
    ASSERT_TRUE(h.waitForEnqueued(given + 1));
}

// Tearing the engine down withdraws the generator's status in one call: the
// flag, the code and the session start's text together, never "inactive"
// beside the last text. A new engine's statuses are published again.
TEST(FrameBudgetGenerator, TeardownWithdrawsTheStatusInOneCall) {
    for (const std::int32_t mode : {1, 0}) {
        SCOPED_TRACE(mode);
        Harness h;
        ASSERT_EQ(h.submit(0), 0);
        ASSERT_TRUE(h.waitForEnqueued(1));
        ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
        h.mode = mode;
        h.generator->destroyEngine();
        std::size_t published = 0;
        {
            std::lock_guard lock(h.mutex);
            ASSERT_GE(h.statuses.size(), 2u);
            EXPECT_EQ(h.statuses.front().code, qx::kStatusPreparing);
            const auto& last = h.statuses.back();
            EXPECT_EQ(last.text, qx::withdrawnStatusText(mode == 1));
            EXPECT_FALSE(last.active);
            EXPECT_EQ(last.code, qx::kStatusNone);
            published = h.statuses.size();
        }
        if (mode == 0) continue;
        ASSERT_EQ(h.submit(41'667), 0);
        ASSERT_TRUE(h.waitFor([&] { return h.statuses.size() > published; }));
        std::lock_guard lock(h.mutex);
        EXPECT_EQ(h.statuses[published].code, qx::kStatusPreparing);
    }
}

// An engine that refuses a pair ends the tick's submissions with the pair
// still selected; the next tick hands it over.
TEST(FrameBudgetGenerator, RefusedPairStaysSelected) {
    Harness h(Harness::movingMedia());
    h.probeWithRealKernels();
    h.hold();
    ASSERT_EQ(h.submitMoving(0, 0), 0);
    ASSERT_TRUE(h.waitHolding());
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
    h.engine->setRefusing(true);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(h.submitMoving(i, i * 41'667), 0);  // 2 to 6
    ASSERT_TRUE(h.waitScored({2, 3, 4, 5}));
    ASSERT_TRUE(h.engine->waitForOffers(1));
    ASSERT_TRUE(Harness::eventually([&] {
        const auto pairs = h.generator->ringPairs();
        return pairs.size() == 5 && pairs[0].pair.state == qx::kBudgetPairSelected &&
               pairs[3].pair.state == qx::kBudgetPairSelected;
    }));
    EXPECT_TRUE(h.engine->submitted().empty());
    EXPECT_GE(h.generator->schedulerFigures().lastPlanned, 4u);
    EXPECT_EQ(h.generator->schedulerFigures().lastSelectedSegments, 1u);

    h.engine->setRefusing(false);
    ASSERT_EQ(h.submitMoving(6, 6 * 41'667), 0);  // its probe makes the scheduler tick again
    ASSERT_TRUE(h.engine->waitForSubmissions(4));
    EXPECT_EQ(h.engine->submitted(), (std::vector<std::uint64_t>{2, 3, 4, 5}));
    const auto figures = h.generator->schedulerFigures();
    EXPECT_GT(figures.ticks, 0u);
    EXPECT_GT(figures.probeGpuUsEwma, 0.0);
    h.release();
}

// A ring filled while the engine was being built is probed when it turns
// ready in small command buffers, one after another, so the GPU's other work
// gets in between; every planned pair of the ring is still scored.
TEST(FrameBudgetGenerator, FullRingIsProbedInSmallBatchesOnceTheEngineIsReady) {
    Harness h(Harness::movingMedia());
    h.probeWithRealKernels();
    {
        std::lock_guard lock(h.mutex);
        h.buildGate = true;
    }
    h.hold();
    ASSERT_EQ(h.submitMoving(0, 0), 0);  // 1: the emitter holds this one
    ASSERT_TRUE(h.waitHolding());
    ASSERT_TRUE(h.waitFor([&] { return h.enginesMade.load() == 1; }));  // the build waits at the gate
    const auto capacity = static_cast<int>(h.generator->ringCapacity());
    ASSERT_GT(capacity, static_cast<int>(4 * QXFrameBudgetGenerator::kCatchUpBatchFrames));
    for (int i = 1; i <= capacity; ++i) ASSERT_EQ(h.submitMoving(i, i * 41'667), 0);  // 2 to capacity + 1
    std::vector<std::uint64_t> planned;
    for (const auto& p : h.generator->ringPairs()) {
        if (p.pair.planned) planned.push_back(p.seq);
    }
    ASSERT_EQ(planned.size(), static_cast<std::size_t>(capacity - 1));  // all but the newest entry's
    EXPECT_EQ(h.generator->schedulerFigures().catchUpBatches, 0u);

    h.openBuildGate();
    ASSERT_TRUE(h.waitScored(planned));
    const auto figures = h.generator->schedulerFigures();
    const std::size_t batch = QXFrameBudgetGenerator::kCatchUpBatchFrames;
    EXPECT_EQ(figures.catchUpMostFrames, batch);
    EXPECT_LE(figures.catchUpMostPairs, batch);
    EXPECT_GE(figures.catchUpBatches, (static_cast<std::size_t>(capacity) + batch - 1) / batch);
    h.release();
    ASSERT_TRUE(h.waitForEnqueued(static_cast<std::size_t>(capacity) + 1));
}

// The emitter gives entries to the core while the work queue summarises
// their probes' block matches: a buffer being read stays out of the pool (out
// of the next block match's reach) until its reader lets go. Every frame is
// given once, in order, and nothing is left behind. This is the hand-over
// ThreadSanitizer watches between the two threads.
TEST(FrameBudgetGenerator, EntriesLeaveTheRingWhileTheirProbesAreSummarised) {
    Harness h(Harness::movingMedia());
    h.probeWithRealKernels();
    h.paused = false;  // the emitter gives each frame as soon as it is in
    ASSERT_EQ(h.submitMoving(0, 0), 0);
    ASSERT_TRUE(h.waitForEnqueued(1));
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
    constexpr int kFrames = 96;
    for (int i = 1; i <= kFrames; ++i) ASSERT_EQ(h.submitMoving(i % 6, i * 41'667), 0);
    ASSERT_TRUE(h.waitForEnqueued(kFrames + 1));
    ASSERT_TRUE(Harness::eventually([&] { return h.generator->pendingSourceFrameCount() == 0; }));
    std::vector<std::int64_t> given;
    {
        std::lock_guard lock(h.mutex);
        for (const auto& e : h.enqueued) {
            if (!e.synthetic) given.push_back(e.ptsUs);
        }
    }
    ASSERT_EQ(given.size(), static_cast<std::size_t>(kFrames + 1));
    for (int i = 0; i <= kFrames; ++i) EXPECT_EQ(given[static_cast<std::size_t>(i)], i * 41'667);
    EXPECT_GT(h.generator->schedulerFigures().probeGpuUsEwma, 0.0);  // probes completed meanwhile
}

// A stored calibration of the geometry on this machine starts the engine at
// its session count, verifying it; nothing stored starts a full search at 3.
TEST(FrameBudgetGenerator, EngineStartsAtTheStoredCalibration) {
    for (const std::int64_t stored : {2, 0}) {
        Harness h;
        if (stored != 0) {
            platform::DefaultsValue::Dictionary record;
            record["sessions"] = platform::DefaultsValue(stored);
            record["pairsPerSec"] = platform::DefaultsValue(20.0);
            record["latencyMs"] = platform::DefaultsValue(80.0);
            ASSERT_TRUE(h.defaults->set("dev.brimloplayer.frc.calib.sd.Test Machine.12.5", record));
        }
        ASSERT_EQ(h.submit(0), 0);
        ASSERT_TRUE(Harness::eventually([&] { return h.generator->engineState() == 2; }));
        std::lock_guard lock(h.mutex);
        ASSERT_EQ(h.requests.size(), 1u);
        EXPECT_EQ(h.requests[0].sessions, stored != 0 ? 2u : 3u);
        EXPECT_EQ(h.generator->calibrationDescription(), stored != 0 ? "verify:2(warm)" : "full:3(warm)");
    }
}

// A thermal state from serious back to fair lifts the cap of 2 and asks for
// a re-test of the session count; memory pressure shortens the look-ahead
// and critical pressure caps the sessions at one.
TEST(FrameBudgetGenerator, ThermalAndMemoryReactions) {
    QXFrameGeneratorMediaInfo media = Harness::defaultMedia();
    media.videoWidth = 1920;
    media.videoHeight = 1080;
    media.videoFps = 24.0;
    Harness h(media);
    auto sizing = h.generator->sizing();
    EXPECT_NEAR(sizing.bufferSeconds, 2.18, 0.01);  // 8 GiB, 3 sessions, 1080p frames of 3 bytes a pixel
    EXPECT_EQ(sizing.thermalCap, 0u);

    h.generator->applyThermalState(platform::ThermalState::serious);
    EXPECT_EQ(h.generator->sizing().thermalCap, 2u);
    EXPECT_FALSE(h.generator->sessionsAdmissible(3));
    EXPECT_TRUE(h.generator->sessionsAdmissible(2));
    h.generator->applyThermalState(platform::ThermalState::fair);
    sizing = h.generator->sizing();
    EXPECT_EQ(sizing.thermalCap, 0u);
    EXPECT_TRUE(sizing.recalibRequested);

    h.generator->applyMemoryPressure(qx::kBudgetPressureWarning);
    EXPECT_NEAR(h.generator->sizing().bufferSeconds, 0.6 * 2.18, 0.01);
    h.generator->applyMemoryPressure(qx::kBudgetPressureCritical);
    sizing = h.generator->sizing();
    EXPECT_DOUBLE_EQ(sizing.bufferSeconds, 1.0);
    EXPECT_EQ(sizing.ringCapacity, 24u);
    EXPECT_EQ(sizing.memoryCap, 1u);
    EXPECT_FALSE(h.generator->sessionsAdmissible(2));
    h.generator->applyMemoryPressure(qx::kBudgetPressureNormal);
    EXPECT_EQ(h.generator->sizing().memoryCap, 0u);
}

// A machine too small for one session refuses with the memory status and
// forwards the frame unchanged.
TEST(FrameBudgetGenerator, SmallMachineRefusesWithTheMemoryStatus) {
    Harness h(Harness::defaultMedia(), false, 512ull << 20);
    EXPECT_FALSE(h.generator->sizing().memoryFits);
    ASSERT_EQ(h.submit(0), 0);
    ASSERT_TRUE(h.waitForEnqueued(1));
    EXPECT_EQ(h.enginesMade.load(), 0);
    EXPECT_EQ(h.statusCodes(), (std::vector<int>{qx::kPolicyMemory}));
}

}  // namespace
