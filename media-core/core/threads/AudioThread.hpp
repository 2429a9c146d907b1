// The session's audio thread: takes tagged packets from the audio packet
// queue, decodes them into interleaved float PCM at 48 kHz, places the
// samples on a continuous audio timeline and writes them to the audio output,
// whose ring and played-frame counter are the audio clock.
//
// On the way it serves a seek's flush (by generation), trims the audio of a
// seek to its target or landing keyframe, bridges timestamp faults (isolated
// outliers, timeline resets, forward jumps with continuous payload), fills
// gaps with silence, drops overlaps, rebuilds the decoder after a track switch
// or an output-layout change, applies rate switches at control packets,
// drains the decoder and the time stretch at end of stream, and asks for one
// audio recovery per session when decoding keeps failing. The timeline
// decisions themselves are in AudioTimeline.
//
// The loop is the audio pipeline's (AudioPipeline.hpp; its body is in
// AudioThread.cpp) and reads the pipeline's own state: its packet queue,
// decoder, flush request, trim targets, expected continuation and shared
// values; what a session adds (output, stream) comes with its start, and
// the rest of the core is reached through two interfaces: the reading side
// (AudioReadingSide, the demux pump's published evidence) and the
// coordinator (AudioLoopClient).
//
// Threads: the loop runs on the audio thread only; it is the only user of
// the decoder while the session runs. The shared values are atomics or
// mutex-guarded records owned by the audio pipeline (seek targets) or the
// media clock (ring record); every write to the output carries the output
// epoch read for the packet, so a seek's reset makes the old generation's
// writes be refused.
#pragma once

#include "core/threads/CoreComponents.hpp"

extern "C" {
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qx {

// A decision on a gap of the audio timestamps: jump (1) over [fromUs, toUs]
// inside the gap instead of filling it with silence.
struct AudioGapPlan {
    int jump = 0;
    std::int64_t fromUs = -1, toUs = -1;
};

// Values the audio thread shares with the rest of the core.
struct AudioThreadShared {
    // Frames decoded cleanly in this session.
    std::atomic<std::int64_t> audioSessionPcmFrames{0};
    // An audio recovery was asked for (once per session).
    std::atomic<bool> audioRecoveryRequested{false};
    // Stream whose decoder must be rebuilt (-2 none), set by a track switch.
    std::atomic<std::int32_t> audioRebuildTrack{-2};

    // Session start, before the audio thread exists.
    void resetForSession() {
        audioSessionPcmFrames.store(0);
        audioRecoveryRequested.store(false);
        audioRebuildTrack.store(-2);
    }
};

// The reading side as the audio loop sees it: what the demux pump publishes
// for other threads (DemuxPump implements it). Called on the audio thread;
// every method is safe off the demux thread and never touches the demuxer's
// format context.
class AudioReadingSide {
public:
    // Byte position of the last demuxed packet (-1 unknown).
    virtual std::int64_t lastDemuxedPos() const = 0;
    // Every packet that failed to decode, by byte position: the demuxer checks
    // the container's framing around it on its next read.
    virtual void noteAudioDecodeErrorPos(std::int64_t pos) = 0;
    // MPEG-TS evidence: zero-filled bytes in [fromPos, toPos); the programme
    // clock's advance between two positions of a stream (-1 unknown).
    virtual bool tsRangeHasZeroFill(std::int64_t fromPos, std::int64_t toPos) = 0;
    virtual std::int64_t tsPcrDeltaUs(std::int32_t stream, std::int64_t posA, std::int64_t posB) = 0;
    // The FLAC end check proved the declared sample count for this open: the
    // decoder's sample MD5 is unnecessary.
    virtual bool flacMd5Unneeded(std::int64_t openGeneration) const = 0;

protected:
    ~AudioReadingSide() = default;
};

// The coordinator's side of the audio loop: the session's track material and
// what the loop reports (the player core implements it; tests record). Called
// on the audio thread; what the coordinator keeps for the main thread it
// publishes itself. The optional methods do the least: no parameter fix
// pending, no recovery, no records.
class AudioLoopClient {
public:
    // The selected audio stream (any stream index; -1 none).
    virtual std::int32_t selectedAudioTrack() const = 0;
    // The session's codec parameters and time base of an audio stream, read
    // only while the thread runs; false when the session has none for it.
    virtual bool audioTrackMaterial(int stream, const AVCodecParameters** par, AVRational* timeBase) const = 0;
    // A fresh decoder for a rebuild (null: no rebuild possible).
    virtual std::unique_ptr<CoreAudioDecoder> makeAudioDecoder() = 0;
    // A decision on a gap of the timestamps (no jump: fill with silence).
    virtual AudioGapPlan gapPlan(std::int64_t fromUs, std::int64_t toUs, std::int64_t generation) = 0;
    // The clock leaps over [fromUs, toUs] when it gets there.
    virtual void queueHoleJump(std::int64_t fromUs, std::int64_t toUs, std::int64_t generation, bool head) = 0;
    // Damage evidence of a track over [fromUs, untilUs].
    virtual void noteTrack(int track, int cls, int confidence, std::int64_t fromUs, std::int64_t untilUs) = 0;
    // The timeline's mapping offset of this side (video false).
    virtual void noteEpochOffset(std::int64_t offsetUs, bool video) = 0;
    // The resilience log (called only in debug mode).
    virtual void resilientLog(const std::string& line) = 0;
    // Mends a single damaged byte of an AC-3 / E-AC-3 frame in place; true
    // when it did. logOrdinal: the repair's number when it is to be logged
    // (the first three of a run), else 0. timeBase: the packet's.
    virtual bool repairAc3(AVPacket* pkt, int logOrdinal, AVRational timeBase) = 0;

    virtual void applyPendingParFix() {}
    virtual void flacDurationCheckAfterEof(std::int64_t /*generation*/) {}
    // Asks the main thread for an audio recovery (decode failures from firstUs on).
    virtual void requestRecovery(std::int64_t /*firstUs*/, std::int64_t /*openGeneration*/) {}
    // The first packet of a failure streak, by byte position.
    virtual void noteDecodeFailurePos(std::int64_t /*pos*/) {}

protected:
    ~AudioLoopClient() = default;
};

}  // namespace qx
