// qx::AudioLoopServices: the audio loop's client (AudioLoopClient) as a
// component of its own: the selected audio track, the session's track
// material, fresh decoders for a rebuild, the gap plan and the clock's hole
// jumps, damage notes, timeline epoch offsets, AC-3 repairs and the
// resilience log. It works on components that guard themselves (the damage
// evidence, the hole jumps, the audio pipeline's output, the demux pump's end
// of file and its truncation evidence), never the coordinator itself, and
// tells the coordinator what the main thread acts on through notices posted
// there (AudioLoopNotices), each carrying its open generation.
//
// Threads: the client's methods run on the audio thread. The selection is
// published by the main thread (an atomic); the notices' target is set by the
// session start before the audio thread exists; the gap planner's test
// environment is set before the first open.
#pragma once

#include "core/clock/HoleJumps.hpp"
#include "core/status/DamageEvidence.hpp"
#include "core/threads/AudioRecovery.hpp"
#include "core/threads/AudioThread.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/tracks/TrackLists.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace qx {

class AudioPipeline;
class DemuxPump;

// What the audio loop's reports ask of the coordinator (main thread).
class AudioLoopNotices {
public:
    // Damage was recorded: what the timeline shows changed.
    virtual void damageRecorded(std::int64_t openGeneration) = 0;
    // A stream's timeline epoch offset changed (DamageEvidence holds both).
    virtual void epochOffsetChanged(std::int64_t openGeneration) = 0;
    // The current track keeps failing to decode from firstUs on (-1 unknown): recover if possible.
    virtual void audioRecoveryWanted(std::int64_t openGeneration, std::int64_t firstUs) = 0;
    // The decoded FLAC stream matches its declared MD5 but lasts durationSec,
    // not the declared sample count (declared, decoded: samples).
    virtual void flacDurationProven(std::int64_t openGeneration, std::int64_t seekGeneration, double durationSec,
                                    std::uint64_t declared, std::uint64_t decoded) = 0;

protected:
    ~AudioLoopNotices() = default;
};

class AudioLoopServices final : public AudioLoopClient {
public:
    // What the services work on; each outlives them.
    struct Links {
        std::uint32_t logId = 0;
        const SharedSignals* signals = nullptr;
        DamageEvidence* damage = nullptr;
        HoleJumps* holeJumps = nullptr;
        AudioPipeline* audio = nullptr;
        // The demux pump's published side: its end of file, and the evidence
        // that the file is cut short (the FLAC end check sets it).
        DemuxPump* demux = nullptr;
        // The open's track material (filled by the preparation; while the
        // thread runs only the parameter fix replaces a copy's private data).
        PerTrackMaps* trackMaps = nullptr;
        // The proven STREAMINFO waiting for the audio thread.
        AudioRecovery* recovery = nullptr;
        std::shared_ptr<CoreComponents> components;
    };
    explicit AudioLoopServices(Links parts) : parts_(std::move(parts)) {}
    AudioLoopServices(const AudioLoopServices&) = delete;
    AudioLoopServices& operator=(const AudioLoopServices&) = delete;

    // Session start, before the audio thread exists: where the notices go
    // (posted while the core that holds notices lives).
    void beginSession(std::weak_ptr<AudioLoopNotices> notices) { notices_ = std::move(notices); }
    // Main thread: the selected audio stream (-1 none), published for the audio thread.
    void setSelectedTrack(std::int32_t stream) { selectedTrack_.store(stream); }
    // Tests, before the first open: the environment the gap planner waits in
    // (null: the platform clock and sleep).
    void setGapPlannerClockForTesting(std::function<std::int64_t()> nowUs,
                                      std::function<void(std::int64_t)> sleepUs) {
        nowUs_ = std::move(nowUs);
        sleepUs_ = std::move(sleepUs);
    }

    // --- AudioLoopClient (audio thread; selectedAudioTrack any thread) ---
    std::int32_t selectedAudioTrack() const override { return selectedTrack_.load(); }
    bool audioTrackMaterial(int stream, const AVCodecParameters** par, AVRational* timeBase) const override;
    std::unique_ptr<CoreAudioDecoder> makeAudioDecoder() override;
    AudioGapPlan gapPlan(std::int64_t fromUs, std::int64_t toUs, std::int64_t generation) override;
    void queueHoleJump(std::int64_t fromUs, std::int64_t toUs, std::int64_t generation, bool head) override;
    void noteTrack(int track, int cls, int confidence, std::int64_t fromUs, std::int64_t untilUs) override;
    void noteEpochOffset(std::int64_t offsetUs, bool video) override;
    void resilientLog(const std::string& line) override;
    bool repairAc3(AVPacket* pkt, int logOrdinal, AVRational timeBase) override;
    void applyPendingParFix() override;
    void flacDurationCheckAfterEof(std::int64_t generation) override;
    void requestRecovery(std::int64_t firstUs, std::int64_t openGeneration) override;

private:
    // Posts a notice for the current open to the coordinator.
    void notify(void (AudioLoopNotices::*notice)(std::int64_t));

    const Links parts_;
    std::atomic<std::int32_t> selectedTrack_{-1};
    std::weak_ptr<AudioLoopNotices> notices_;
    // A damage notice is on its way to the main thread (the rest join it).
    std::atomic<bool> damageNoticeQueued_{false};
    std::function<std::int64_t()> nowUs_;
    std::function<void(std::int64_t)> sleepUs_;
};

}  // namespace qx
