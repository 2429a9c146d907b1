// Fakes of the components the player core drives, with counters the tests
// read, and a delegate that records every callback with the thread it came on.
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "core/threads/CoreComponents.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace coretest {

struct FakeCounters {
    std::atomic<int> gpuWarmUps{0}, decoderWarmUps{0};
    std::atomic<int> rendererConfigs{0};
    std::atomic<int> videoSetups{0}, videoShutdowns{0};  // shutdowns: first shutdown of each decoder
    std::atomic<int> videoDecodersMade{0}, videoDecodersDestroyed{0};
    std::atomic<int> audioSetups{0}, audioShutdowns{0}, nativeMd5Requests{0};
    std::atomic<int> outputsMade{0}, outputStarts{0}, outputStops{0}, scratchReleases{0};
    std::atomic<int> videoPacketsDecoded{0}, videoDrains{0}, audioPacketsDecoded{0}, audioDrains{0};
    std::atomic<int> pcmWrites{0}, writeAborts{0};
    std::atomic<int> speculativeFrames{0};
    // Decoders made for the first-frame race.
    std::atomic<int> speculativeDecodersMade{0};
    // Pictures handed to renderPixelBuffer, and how many came on the main thread.
    std::atomic<int> presentedFrames{0}, presentedOnMainThread{0};
    // The size last handed to the renderer (0 before any), and pictures
    // handed over while none had been.
    std::atomic<int> viewportWidth{0}, viewportHeight{0}, presentedWithoutViewport{0};
    // Video decoder set-ups by the options they were given.
    std::atomic<int> singleFrameSetups{0}, previewSetups{0}, planarSetups{0}, hintedSetups{0};
    std::atomic<int> lastRgbSourceMatrix{-1};
    // setInterpolationScanEnabled calls on the video decoders, by value, and
    // the switches on that came with the stream's parameters.
    std::atomic<int> scanEnables{0}, scanDisables{0}, scanEnablesWithParameters{0};
    // Interpolation generators made (main thread) and the live values the last was given.
    std::atomic<int> generatorsMade{0};
    qx::QXFrameGeneratorLiveState generatorLive;
    // Picture and display controls: calls of the picture setters, the last
    // values given, float values that were not finite, the picture last
    // handed to renderPixelBuffer, SDR boost switches and EDR updates. The
    // renderer's EDR answers follow the last update (capable: potential above 1.01).
    std::atomic<int> pictureSets{0}, nonFinitePictureValues{0};
    std::atomic<float> lastPictureValue{0.0f};
    std::atomic<int> lastAspectMode{0}, lastRotation{0}, lastMirror{0};
    std::atomic<const void*> lastRendered{nullptr};
    std::atomic<int> boostSwitches{0}, edrUpdates{0};
    std::atomic<bool> sdrBoost{false}, edrCapable{false};
    std::atomic<double> edrHeadroom{1.0};
    // Window visibility and the surface between files: clears to black,
    // suspension switches (the current value too) and drain kicks.
    std::atomic<int> clearsToBlack{0}, submitKicks{0}, suspendSwitches{0};
    std::atomic<bool> submitsSuspended{false};
    // Window-drag depth effect: prewarms asked for, strengths handed over and the last of them.
    std::atomic<int> dragPrewarms{0}, dragStrengthCalls{0};
    std::atomic<double> lastDragStrength{-1.0}, lastDragColorStrength{-1.0};
};

// The preparation steps a test can stop in (the hook runs on the open queue).
enum class PreparePhase { rendererConfigure, audioSetup, videoSetup };

struct FakeBehaviour {
    bool softwareDecoderWorks = true;
    bool audioDecoderWorks = true;
    // When set, an audio set-up succeeds only for the parameters it accepts.
    std::function<bool(const AVCodecParameters&)> audioSetupAccepts = nullptr;
    bool hasAudioOutput = true;
    bool hasRenderer = true;
    bool rendererConfigures = true;
    // The video decoder gives a picture for every packet (else none).
    bool videoDecoderMakesFrames = false;
    // The size of those pictures.
    int videoFrameWidth = 16, videoFrameHeight = 16;
    // The scan verdict those pictures carry (0 unknown, 1 progressive, 2 coded interlaced), covered.
    std::uint8_t videoScanVerdict = 0;
    // A working hardware-path decoder exists (it makes pictures like the software one).
    bool hasHardwareDecoder = false;
    // The output's writer blocks (as on a full ring) until abortWrites.
    bool audioWritesBlock = false;
    // Runs on the open queue when the preparation reaches a phase.
    std::function<void(PreparePhase)> onPhase = nullptr;
};

class FakeComponents : public qx::CoreComponents {
public:
    explicit FakeComponents(FakeBehaviour behaviour = {}) : behaviour_(behaviour) {}
    std::shared_ptr<qx::CoreRenderer> makeRenderer(const std::shared_ptr<platform::gpu::Layer>&, std::uint32_t) override;
    std::unique_ptr<qx::CoreVideoDecoder> makeHardwareVideoDecoder() override;
    std::unique_ptr<qx::CoreVideoDecoder> makeSoftwareVideoDecoder() override;
    // Counts, then makes a software decoder (through the override, if any).
    std::unique_ptr<qx::CoreVideoDecoder> makeSpeculativeVideoDecoder() override;
    std::unique_ptr<qx::CoreAudioDecoder> makeAudioDecoder() override;
    std::shared_ptr<qx::CoreAudioOutput> makeAudioOutput() override;
    void warmUpDecoder(int) override { ++counters->decoderWarmUps; }
    // A generator that never gets an engine: interpolation unavailable,
    // unless interpolationAvailable was set before the core was made (the
    // engine builds then fail, and frames pass the ring without synthetic ones).
    std::shared_ptr<qx::QXFrameBudgetGenerator> makeFrameGenerator(std::uint32_t logId,
                                                                   const qx::QXFrameGeneratorLiveState& live,
                                                                   qx::QXFrameBudgetGenerator::Blocks blocks) override {
        ++counters->generatorsMade;
        counters->generatorLive = live;
        qx::QXFrameBudgetGenerator::Engines engines;
        engines.available = [available = interpolationAvailable] { return available; };
        engines.make = [](const qx::FrameBudgetEngineRequest&, platform::Error*) { return nullptr; };
        return qx::QXFrameBudgetGenerator::create(nullptr, logId, live, std::move(blocks), std::move(engines));
    }

    const std::shared_ptr<FakeCounters> counters = std::make_shared<FakeCounters>();
    bool interpolationAvailable = false;

private:
    FakeBehaviour behaviour_;
};

struct Event {
    enum Kind { state, failure } kind;
    QXPlayerState stateValue = QXPlayerState::QXPlayerStateIdle;
    std::string diagnosis;
    std::int64_t code = 0;
    bool onMainThread = false;
};

class RecordingDelegate : public QXPlayerCoreDelegate {
public:
    void playerCoreDidChangeState(QXPlayerCore& core, QXPlayerState state) override;
    void playerCoreDidFailWithError(QXPlayerCore& core, const platform::Error& error) override;
    void playerCoreDidChangeFrameInterpolation(QXPlayerCore& core) override;
    void playerCoreDidChangeXDRAvailability(QXPlayerCore&) override { ++xdrAvailabilityChanges; }

    std::vector<Event> events;
    // Runs after recording a state change (tests that call back into the core).
    std::function<void(QXPlayerCore&, QXPlayerState)> onState;
    std::function<void(QXPlayerCore&, const platform::Error&)> onFailure;

    std::vector<QXPlayerState> states() const;
    // State changes the state machine does not draw (counted from idle).
    int strayTransitions = 0;
    // Frame interpolation notices, and those heard off the main thread.
    int interpolationChanges = 0, interpolationChangesOffMain = 0;
    // XDR availability notices.
    int xdrAvailabilityChanges = 0;
    bool allOnMainThread() const;
    int failures() const;
};

}  // namespace coretest
