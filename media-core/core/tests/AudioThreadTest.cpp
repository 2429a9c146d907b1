// The audio pipeline's loop run on the test's thread: a scripted decoder, a manual output that
// records every write with its epoch, a packet queue the test fills and closes
// before the loop runs (so the loop ends when the queue is empty), and the
// seek signals set the way the seek code sets them.
#include "core/clock/HoleJumps.hpp"
#include "core/threads/AudioGapPlanner.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/tracks/TrackLists.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

#include <cstdlib>
#include <functional>
#include <numeric>
#include <set>

namespace {

constexpr std::int64_t kS = 1000000;

// Gives `frames` stereo frames per packet (the packet's duration field),
// sample values counting up from 0 within each packet; fails the packets
// whose time it is told; yields one delayed buffer at the end-of-stream drain.
class ScriptedAudioDecoder : public qx::CoreAudioDecoder {
public:
    std::set<std::int64_t> failing;
    std::function<void(const AVPacket*)> whileDecoding;
    int drainCalls = 0, flushes = 0, setups = 0, shutdowns = 0;
    int delayedFrames = 64;
    int setupResult = 0;
    int channels = 2;

    void setQxLogId(std::uint32_t) override {}
    int setup(const AVCodecParameters*, std::uint64_t) override {
        ++setups;
        return setupResult;
    }
    void shutdown() override {
        ++shutdowns;
        if (onShutdown) onShutdown();
    }
    std::function<void()> onShutdown;
    int decodePacket(const AVPacket* pkt, std::vector<float>& out) override {
        if (!pkt) {
            ++drainCalls;
            if (delayedFrames <= 0) return 0;
            out.assign(static_cast<std::size_t>(delayedFrames) * 2, 0.5f);
            delayedFrames = 0;
            return 1;
        }
        ++decoded;
        if (whileDecoding) whileDecoding(pkt);
        if (failing.count(pkt->pts)) return AVERROR_INVALIDDATA;
        for (std::int64_t i = 0; i < pkt->duration; ++i) {
            out.push_back(static_cast<float>(i));
            out.push_back(static_cast<float>(i));
        }
        return 1;
    }
    void flush() override { ++flushes; }
    int codecIdValue() const override { return codec; }
    bool nativeMd5Active() const override { return md5Active; }
    void stopNativeMd5() override {
        md5Active = false;
        ++md5Stops;
    }
    int codec = 0;
    bool md5Active = false;
    int md5Stops = 0, decoded = 0;
    int outputChannels() const override { return channels; }
    int lastCleanFrames() const override { return 1; }
};

// An output that never blocks: it records the writes it accepted and refuses
// those of a stale epoch (a reset advances the epoch).
class ManualAudioOutput : public qx::CoreAudioOutput {
public:
    struct Write {
        int frames;
        float firstSample;
    };
    std::vector<Write> accepted;
    int refused = 0, rateServices = 0, stretchDrains = 0;
    std::function<void()> beforeWrite;  // runs as each write begins
    int channels = 2;

    bool setup() override { return true; }
    void markSetupFailed() override {}
    std::uint64_t outputChannelMask() const override { return 3; }
    bool outputLayoutChangePending() const override { return false; }
    void setVolume(float) override {}
    void start() override {}
    void stop() override {}
    void abortWrites() override {}
    void reset() override { ++epoch_; }
    void releaseSessionScratch() override {}
    bool writePCM(const float* data, int frames, int, double) override {
        accepted.push_back({frames, data[0]});
        played_ += frames;
        return true;
    }
    bool writePCM(const float* data, int frames, int channels, double rate, int expectedEpoch) override {
        if (beforeWrite) beforeWrite();
        if (expectedEpoch != epoch_) {
            ++refused;
            return false;
        }
        return writePCM(data, frames, channels, rate);
    }
    int currentEpoch() const override { return epoch_; }
    int outputChannels() const override { return channels; }
    std::int64_t clockFrames() const override { return played_ / 2; }  // half of it played
    void servicePendingRateSwitchWithEpoch(int) override { ++rateServices; }
    void drainStretchAtEOFWithEpoch(int) override { ++stretchDrains; }

    std::int64_t totalFrames() const {
        return std::accumulate(accepted.begin(), accepted.end(), std::int64_t{0},
                               [](std::int64_t a, const Write& w) { return a + w.frames; });
    }

private:
    int epoch_ = 0;
    std::int64_t played_ = 0;
};

// The coordinator and the reading side as the loop sees them: the session's
// tracks, selection and FLAC verdict, and what a test wants to answer or
// record; an unset answer does the least (no gap plan, no repair, no records).
class LoopSides final : public qx::AudioLoopClient, public qx::AudioReadingSide {
public:
    LoopSides(const qx::PerTrackMaps& tracks, const std::atomic<std::int32_t>& currentTrack,
              const std::atomic<std::int64_t>& md5UnneededGen)
        : tracks_(tracks), currentTrack_(currentTrack), md5UnneededGen_(md5UnneededGen) {}

    std::function<qx::AudioGapPlan(std::int64_t, std::int64_t, std::int64_t)> gapPlanAnswer;
    std::function<void(std::int64_t, std::int64_t, std::int64_t, bool)> onHoleJump;
    std::function<void(int, int, int, std::int64_t, std::int64_t)> onTrackNote;
    std::function<bool(AVPacket*, int)> repairAnswer;
    std::function<std::unique_ptr<qx::CoreAudioDecoder>()> decoderMaker;
    std::function<void(std::int64_t)> onRecovery;

    std::int32_t selectedAudioTrack() const override { return currentTrack_.load(); }
    bool audioTrackMaterial(int stream, const AVCodecParameters** par, AVRational* timeBase) const override {
        const auto p = tracks_.audioParCopies.find(stream);
        const auto tb = tracks_.audioTrackTimeBases.find(stream);
        if (p == tracks_.audioParCopies.end() || !p->second || tb == tracks_.audioTrackTimeBases.end()) return false;
        *par = p->second.get();
        *timeBase = tb->second;
        return true;
    }
    std::unique_ptr<qx::CoreAudioDecoder> makeAudioDecoder() override { return decoderMaker ? decoderMaker() : nullptr; }
    qx::AudioGapPlan gapPlan(std::int64_t from, std::int64_t to, std::int64_t gen) override {
        return gapPlanAnswer ? gapPlanAnswer(from, to, gen) : qx::AudioGapPlan{};
    }
    void queueHoleJump(std::int64_t from, std::int64_t to, std::int64_t gen, bool head) override {
        if (onHoleJump) onHoleJump(from, to, gen, head);
    }
    void noteTrack(int track, int cls, int confidence, std::int64_t from, std::int64_t until) override {
        if (onTrackNote) onTrackNote(track, cls, confidence, from, until);
    }
    void noteEpochOffset(std::int64_t, bool) override {}
    void resilientLog(const std::string&) override {}
    bool repairAc3(AVPacket* pkt, int logOrdinal, AVRational) override {
        return repairAnswer && repairAnswer(pkt, logOrdinal);
    }
    void requestRecovery(std::int64_t firstUs, std::int64_t) override {
        if (onRecovery) onRecovery(firstUs);
    }

    std::int64_t lastDemuxedPos() const override { return -1; }
    void noteAudioDecodeErrorPos(std::int64_t) override {}
    bool tsRangeHasZeroFill(std::int64_t, std::int64_t) override { return false; }
    std::int64_t tsPcrDeltaUs(std::int32_t, std::int64_t, std::int64_t) override { return -1; }
    bool flacMd5Unneeded(std::int64_t openGeneration) const override { return md5UnneededGen_.load() == openGeneration; }

private:
    const qx::PerTrackMaps& tracks_;
    const std::atomic<std::int32_t>& currentTrack_;
    const std::atomic<std::int64_t>& md5UnneededGen_;
};

class AudioThreadTest : public ::testing::Test {
protected:
    AudioThreadTest() {
        signals.running.store(true);
        signals.openGeneration.store(1);
        pipeline.setNextPtsUs(-1);
        auto d = std::make_unique<ScriptedAudioDecoder>();
        decoder = d.get();
        pipeline.adoptDecoder(std::move(d));
    }

    // A packet at ptsUs (time base 1/1,000,000) of `frames` frames.
    void push(std::int64_t ptsUs, int frames, std::int64_t gen = 0, std::uint8_t fill = 0x5a) {
        qx::PacketPtr pkt(av_packet_alloc());
        ASSERT_EQ(av_new_packet(pkt.get(), 16), 0);
        std::fill(pkt->data, pkt->data + 16, fill);
        pkt->pts = ptsUs;
        pkt->duration = frames;
        qx::TaggedPacket record = qx::TaggedPacket::media(std::move(pkt), gen);
        ASSERT_TRUE(packets.push(record));
    }

    // What the session gives the loop.
    qx::AudioPipeline::SessionStart makeEnv() {
        qx::AudioPipeline::SessionStart env;
        env.output = output;
        env.reading = &sides;
        env.client = &sides;
        env.streamIndex = 1;
        sides.onRecovery = [this](std::int64_t firstUs) { recoveries.push_back(firstUs); };
        return env;
    }

    // Runs the loop over everything queued.
    void runLoop() {
        packets.close();
        pipeline.runLoopForTesting(makeEnv());
    }

    // What a seek does to the values the audio thread reads.
    void seek(std::int64_t trimUs) {
        generation.fetch_add(1);
        trimTarget.set(trimUs);
        output->reset();
        pipeline.requestFlush();
    }

    qx::SharedSignals signals;
    std::atomic<bool>& running = signals.running;
    std::atomic<std::int64_t>& generation = signals.seekGeneration;
    std::atomic<std::int64_t>& openGeneration = signals.openGeneration;
    qx::MediaClock clock;
    qx::AudioPipeline pipeline{0, signals, clock, 512};
    qx::BoundedQueue<qx::TaggedPacket>& packets = pipeline.packets();
    ScriptedAudioDecoder* decoder = nullptr;
    std::shared_ptr<ManualAudioOutput> output = std::make_shared<ManualAudioOutput>();
    qx::QXConsumableSeekTargetUs& trimTarget = pipeline.trimTarget();
    qx::QXLandingTrimTargetUs& landingTrim = pipeline.landingTrim();
    std::atomic<std::int64_t> md5UnneededGen{-1};
    std::atomic<std::int32_t> currentTrack{1};
    qx::AudioThreadShared& shared = pipeline.shared();
    qx::PerTrackMaps tracks;
    LoopSides sides{tracks, currentTrack, md5UnneededGen};
    std::vector<std::int64_t> recoveries;
};

TEST_F(AudioThreadTest, PreciseSeekTrimStartsTheAudioExactlyAtTheTarget) {
    seek(10 * kS);
    push(9'990'000, 1008, 1);  // 9.990–10.011 s
    push(10'011'000, 960, 1);
    runLoop();

    EXPECT_EQ(decoder->flushes, 1);
    ASSERT_EQ(output->accepted.size(), 2u);
    EXPECT_EQ(output->accepted[0].frames, 1008 - 480);
    EXPECT_EQ(output->accepted[0].firstSample, 480.0f);  // the first kept sample of the packet
    EXPECT_FALSE(trimTarget.pending());
    // The ring start of generation 1 is the target itself.
    const qx::QXCoarseAnchorDecision ring = clock.coarseAnchorDecisionFor(10 * kS, 1);
    EXPECT_EQ(ring.useRingStart, 1);
    EXPECT_EQ(ring.anchorUs, 10 * kS);
    EXPECT_EQ(pipeline.nextPtsUs(), 10'011'000 + 960 * kS / 48000);
    EXPECT_EQ(clock.audioRingEndPtsUs(), pipeline.nextPtsUs());
}

TEST_F(AudioThreadTest, FirstWriteOfAGenerationIsShort) {
    pipeline.setNextPtsUs(0);
    push(0, 10000);
    runLoop();
    ASSERT_EQ(output->accepted.size(), 2u);
    EXPECT_EQ(output->accepted[0].frames, 4096);
    EXPECT_EQ(output->accepted[1].frames, 10000 - 4096);
}

TEST_F(AudioThreadTest, EndOfStreamDrainsOncePerGeneration) {
    pipeline.setNextPtsUs(0);
    push(0, 960);
    packets.push(qx::TaggedPacket::endOfStream(0));
    packets.push(qx::TaggedPacket::endOfStream(0));
    // A rate switch after the end: the stretch's remainder is drained again.
    packets.push(qx::TaggedPacket::controlRecord(0));
    runLoop();

    EXPECT_EQ(decoder->drainCalls, 2);  // one buffer, then nothing
    EXPECT_EQ(output->totalFrames(), 960 + 64);
    EXPECT_EQ(output->rateServices, 1);
    EXPECT_EQ(output->stretchDrains, 2);
    EXPECT_EQ(clock.audioEofDrainedGen(), 0);
}

TEST_F(AudioThreadTest, SeekResetRefusesTheOldGenerationsWrite) {
    pipeline.setNextPtsUs(0);
    push(0, 960);
    push(20'000, 960);
    push(40'000, 960);
    // A seek moves the generation and resets the output just as the second packet is written.
    int writes = 0;
    output->beforeWrite = [&] {
        if (++writes == 2) {
            generation.fetch_add(1);
            output->reset();
        }
    };
    runLoop();

    EXPECT_EQ(output->accepted.size(), 1u);
    EXPECT_EQ(output->refused, 1);
    // The refused write moves neither the expectation nor the ring end; the
    // third packet belongs to the old generation and is dropped.
    EXPECT_EQ(pipeline.nextPtsUs(), 20'000);
    EXPECT_EQ(clock.audioRingEndPtsUs(), 20'000);
}

TEST_F(AudioThreadTest, TwoSecondGapIsFilledWithSilenceInShortPieces) {
    pipeline.setNextPtsUs(10 * kS);
    push(10 * kS, 960);
    push(12'020'000, 960);  // 2 s after the first packet's end
    for (int i = 1; i <= 4; ++i) push(12'020'000 + i * 20'000, 960);
    runLoop();

    EXPECT_EQ(output->totalFrames(), 6 * 960 + 2 * 48000);
    std::int64_t silence = 0;
    for (const auto& w : output->accepted) {
        EXPECT_LE(w.frames, 4096);
        if (w.frames != 960) silence += w.frames;
    }
    EXPECT_EQ(silence, 2 * 48000);
    EXPECT_EQ(pipeline.nextPtsUs(), 12'120'000);
}

TEST_F(AudioThreadTest, GapAlreadyPlayedPastIsFilledOnlyFromTheClock) {
    pipeline.setNextPtsUs(10 * kS);
    clock.anchorForSeek(11'520'000);  // the media clock is 1.5 s past the gap's start
    push(10 * kS, 960);
    push(12'020'000, 960);
    runLoop();
    EXPECT_EQ(output->totalFrames(), 2 * 960 + 500'000 * 48 / 1000);
}

TEST_F(AudioThreadTest, TimelineResetIsBridgedWithAPublishedOffset) {
    pipeline.setNextPtsUs(59'000'000);
    for (int i = 0; i < 50; ++i) push(59'000'000 + i * 20'000, 960);
    for (int i = 0; i < 10; ++i) push(i * 20'000, 960);  // the stream restarts at 0
    runLoop();

    EXPECT_EQ(output->totalFrames(), 60 * 960);
    EXPECT_EQ(pipeline.nextPtsUs(), 59'000'000 + 60 * 20'000);
    EXPECT_EQ(signals.timelineEpoch.read().offsetUs, 60 * kS);
    EXPECT_EQ(signals.timelineEpoch.read().generation, 0);
}

TEST_F(AudioThreadTest, ReturnToTheFirstTimelineRemovesTheOffset) {
    pipeline.setNextPtsUs(59'000'000);
    for (int i = 0; i < 50; ++i) push(59'000'000 + i * 20'000, 960);
    for (int i = 0; i < 10; ++i) push(i * 20'000, 960);  // reset to 0 for 200 ms
    for (int i = 0; i < 10; ++i) push(60'200'000 + i * 20'000, 960);  // and back where it would be
    runLoop();

    EXPECT_EQ(output->totalFrames(), 70 * 960);  // no silence, nothing dropped
    EXPECT_EQ(pipeline.nextPtsUs(), 59'000'000 + 70 * 20'000);
    EXPECT_EQ(signals.timelineEpoch.read().offsetUs, 0);
}

TEST_F(AudioThreadTest, GapPlanJumpsOverAStretchWithoutContent) {
    struct Jump {
        std::int64_t from, to, gen;
        bool head;
    };
    std::vector<Jump> jumps;
    int damageNotes = 0;
    pipeline.setNextPtsUs(10 * kS);
    push(10 * kS, 960);
    push(12'020'000, 960);
    qx::AudioPipeline::SessionStart env = makeEnv();
    sides.gapPlanAnswer = [](std::int64_t, std::int64_t, std::int64_t) { return qx::AudioGapPlan{1, 10'500'000, 11'500'000}; };
    sides.onHoleJump = [&](std::int64_t from, std::int64_t to, std::int64_t gen, bool head) {
        jumps.push_back({from, to, gen, head});
    };
    sides.onTrackNote = [&](int, int cls, int, std::int64_t, std::int64_t) { damageNotes += cls == 3; };
    packets.close();
    pipeline.runLoopForTesting(std::move(env));

    ASSERT_EQ(jumps.size(), 1u);
    EXPECT_EQ(jumps[0].from, 10'500'000);
    EXPECT_EQ(jumps[0].to, 11'500'000);
    EXPECT_FALSE(jumps[0].head);  // the ring already holds this generation's audio
    EXPECT_EQ(damageNotes, 2);    // video and audio
    // Silence only for 10.02–10.5 s and 11.5–12.02 s.
    EXPECT_EQ(output->totalFrames(), 2 * 960 + 480'000 * 48 / 1000 + 520'000 * 48 / 1000);
}

// The device's played frames, moved by the test.
class PlayedFrames : public qx::MediaClockAudioSource {
public:
    std::int64_t clockFrames() const override { return frames; }
    bool isRunning() const override { return true; }
    std::int64_t bufferedFrames() const override { return 48'000; }
    bool rateSwitchPending() const override { return false; }
    std::int64_t rateSwitchPlayedFrame() const override { return -1; }
    std::int64_t frames = 0;
};

TEST_F(AudioThreadTest, PictureAndSoundStayWithinFortyMillisecondsAcrossAHoleJump) {
    // Audio over [10 s, 11 s), none until 19 s, then [19 s, 20 s); the video
    // (25 fps) has the same hole: its last picture before it is at 10.96 s.
    pipeline.setNextPtsUs(10 * kS);
    for (int i = 0; i < 50; ++i) push(10 * kS + i * 20'000, 960);
    for (int i = 0; i < 50; ++i) push(19 * kS + i * 20'000, 960);
    std::vector<std::int64_t> pictures;
    for (int i = 0; i < 25; ++i) pictures.push_back(10 * kS + i * 40'000);
    for (int i = 0; i < 25; ++i) pictures.push_back(19 * kS + i * 40'000);

    // The planner, its coverage and its clock as the core gives them (virtual time).
    std::int64_t plannerNow = 0;
    qx::AudioGapEnvironment plan;
    plan.hasVideo = true;
    plan.frameIntervalUs = 40'000;
    plan.coverage = [] {
        qx::ContentCoverage c;
        c.startUs = 10 * kS;
        for (std::int64_t pts = 10 * kS; pts < 11 * kS; pts += 40'000) qx::advanceContentCoverage(c, pts, 40'000);
        for (std::int64_t pts = 19 * kS; pts < 20 * kS; pts += 40'000) qx::advanceContentCoverage(c, pts, 40'000);
        return c;
    };
    plan.outputBufferedFrames = [] { return std::int64_t{48'000}; };
    plan.demuxAtEof = [] { return false; };
    plan.abandoned = [] { return false; };
    plan.paused = [] { return false; };
    plan.nowUs = [&] { return plannerNow; };
    plan.sleepUs = [&](std::int64_t us) { plannerNow += us; };

    qx::HoleJumps jumps;
    std::int64_t dueFrame = -1;
    qx::AudioPipeline::SessionStart env = makeEnv();
    sides.gapPlanAnswer = [&](std::int64_t from, std::int64_t to, std::int64_t) {
        return qx::planAudioGap(from, to, plan).plan;
    };
    sides.onHoleJump = [&](std::int64_t from, std::int64_t to, std::int64_t gen, bool head) {
        dueFrame = output->totalFrames();  // what the output holds: played plus buffered
        jumps.push({dueFrame, from, to, gen, head});
    };
    packets.close();
    pipeline.runLoopForTesting(std::move(env));
    ASSERT_EQ(jumps.count(), 1);
    ASSERT_EQ(dueFrame, 48'000);
    ASSERT_EQ(output->totalFrames(), 96'000);  // no silence for the 8 s without content

    // Playback: the device plays 10 ms per render tick; each tick folds the
    // due jumps before it reads the clock, as the render tick does.
    auto device = std::make_shared<PlayedFrames>();
    std::int64_t uptime = 0;
    qx::MediaClock playback(0, [&] { return uptime; });
    playback.setAudioSource(device);
    playback.setAudioActive(true);
    playback.anchorForSessionStart(10 * kS);
    int folds = 0;
    for (std::int64_t f = 0; f < 96'000; f += 480) {
        device->frames = f;
        uptime = f * kS / 48'000;
        folds += static_cast<int>(playback.foldDueHoleJumps(jumps, 0).size());
        const std::int64_t clockUs = playback.audioClockNowUs();
        const std::int64_t heardUs = f < dueFrame ? 10 * kS + f * kS / 48'000 : 19 * kS + (f - dueFrame) * kS / 48'000;
        // The picture on screen: the last one due by the clock.
        std::int64_t shownUs = pictures.front();
        for (std::int64_t pts : pictures)
            if (pts <= clockUs) shownUs = pts;
        EXPECT_LE(std::abs(shownUs - heardUs), 40'000) << "at played frame " << f;
    }
    EXPECT_EQ(folds, 1);
    EXPECT_EQ(jumps.count(), 0);
}

TEST_F(AudioThreadTest, SixFailuresInARowAskForOneRecovery) {
    pipeline.setNextPtsUs(0);
    for (int i = 0; i < 8; ++i) {
        decoder->failing.insert(i * 20'000);
        push(i * 20'000, 960);
    }
    runLoop();
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_EQ(recoveries[0], 0);
    EXPECT_TRUE(shared.audioRecoveryRequested.load());
    EXPECT_TRUE(output->accepted.empty());
}

TEST_F(AudioThreadTest, StalePacketsAreDroppedAndTheFlushResetsTheTimeline) {
    pipeline.setNextPtsUs(0);
    push(0, 960);
    push(20'000, 960);  // queued before the seek: stale
    push(30 * kS, 960, 1);
    // A coarse seek while the first packet decodes: nothing is expected until the first new packet.
    decoder->whileDecoding = [this](const AVPacket* pkt) {
        if (pkt->pts == 0) seek(-1);
    };
    runLoop();
    ASSERT_EQ(output->accepted.size(), 1u);
    EXPECT_EQ(output->accepted[0].frames, 960);
    EXPECT_EQ(decoder->flushes, 1);
    EXPECT_EQ(pipeline.nextPtsUs(), 30'020'000);
}

TEST_F(AudioThreadTest, DecoderRebuilds) {
    struct Case {
        const char* name;
        std::int32_t rebuildTrack;  // set by a track switch (-2 none)
        int outputChannels;
        int newSetupResult;
        int packets;
        int expectMade;       // decoders made
        bool expectReplaced;  // the loop ended with a new decoder
    };
    const Case cases[] = {
        {"track switch", 2, 2, 0, 3, 1, true},
        {"track switch whose set-up fails keeps the old decoder", 2, 2, -22, 3, 1, false},
        // The new decoder still cannot give six channels: one attempt per layout.
        {"output layout change", -2, 6, 0, 3, 1, true},
        {"no rebuild needed", -2, 2, 0, 3, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::AudioPipeline own(0, signals, clock, 16);
        qx::BoundedQueue<qx::TaggedPacket>& queue = own.packets();
        auto old = std::make_unique<ScriptedAudioDecoder>();
        ScriptedAudioDecoder* oldPtr = old.get();
        int oldShutdowns = 0;
        old->onShutdown = [&oldShutdowns] { ++oldShutdowns; };
        own.adoptDecoder(std::move(old));
        auto out = std::make_shared<ManualAudioOutput>();
        out->channels = c.outputChannels;
        qx::PerTrackMaps maps;
        for (int stream : {1, 2}) {
            maps.audioParCopies[stream].reset(avcodec_parameters_alloc());
            maps.audioTrackTimeBases[stream] = AVRational{1, 1000000};
        }
        own.shared().audioRebuildTrack.store(c.rebuildTrack);
        for (int i = 0; i < c.packets; ++i) {
            qx::PacketPtr pkt(av_packet_alloc());
            ASSERT_EQ(av_new_packet(pkt.get(), 16), 0);
            pkt->pts = i * 20'000;
            pkt->duration = 960;
            queue.push(qx::TaggedPacket::media(std::move(pkt), 0));
        }
        queue.close();
        qx::AudioPipeline::SessionStart env;
        LoopSides caseSides(maps, currentTrack, md5UnneededGen);
        env.output = out;
        env.reading = &caseSides;
        env.client = &caseSides;
        int made = 0;
        ScriptedAudioDecoder* fresh = nullptr;
        caseSides.decoderMaker = [&]() -> std::unique_ptr<qx::CoreAudioDecoder> {
            ++made;
            auto d = std::make_unique<ScriptedAudioDecoder>();
            d->setupResult = c.newSetupResult;
            fresh = d.get();
            return d;
        };
        own.runLoopForTesting(std::move(env));

        EXPECT_EQ(made, c.expectMade);
        EXPECT_EQ(own.decoder() != oldPtr, c.expectReplaced);
        if (c.expectReplaced) {
            EXPECT_EQ(own.decoder(), fresh);
        }
        EXPECT_EQ(oldShutdowns, c.expectReplaced ? 1 : 0);
        EXPECT_EQ(out->totalFrames(), c.packets * 960);  // every packet still plays
    }
}

TEST_F(AudioThreadTest, ZeroFilledPacketsOfCompressedCodecsAreNotDecoded) {
    struct Case {
        const char* name;
        AVCodecID codec;
        int expectDecoded;
    };
    const Case cases[] = {
        {"AAC hole", AV_CODEC_ID_AAC, 1},
        {"PCM silence is real audio", AV_CODEC_ID_PCM_S16LE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = std::make_unique<ScriptedAudioDecoder>();
        d->codec = c.codec;
        decoder = d.get();
        pipeline.adoptDecoder(std::move(d));
        packets.reopen();
        push(0, 960, 0, 0x5a);
        push(20'000, 960, 0, 0x00);
        runLoop();
        EXPECT_EQ(decoder->decoded, c.expectDecoded);
    }
}

TEST_F(AudioThreadTest, Ac3RepairsAreTriedAndTheFirstThreeLogged) {
    decoder->codec = AV_CODEC_ID_AC3;
    pipeline.setNextPtsUs(0);
    for (int i = 0; i < 5; ++i) push(i * 20'000, 960);
    qx::AudioPipeline::SessionStart env = makeEnv();
    std::vector<int> ordinals;
    sides.repairAnswer = [&](AVPacket*, int logOrdinal) {
        ordinals.push_back(logOrdinal);
        return true;
    };
    packets.close();
    pipeline.runLoopForTesting(std::move(env));
    EXPECT_EQ(ordinals, (std::vector<int>{1, 2, 3, 0, 0}));
    EXPECT_EQ(decoder->decoded, 5);
}

TEST_F(AudioThreadTest, FlacTailProofStopsTheSampleMd5Once) {
    decoder->md5Active = true;
    md5UnneededGen.store(openGeneration.load());
    push(0, 960);
    push(20'000, 960);
    runLoop();
    EXPECT_EQ(decoder->md5Stops, 1);
}

}  // namespace
