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
// values; what a session adds (output, tracks, hooks) comes with its start.
//
// Threads: the loop runs on the audio thread only; it is the only user of
// the decoder while the session runs. The shared values are atomics or
// mutex-guarded records owned by the audio pipeline (seek targets) or the
// media clock (ring record); every write to the output carries the output
// epoch read for the packet, so a seek's reset makes the old generation's
// writes be refused.
#pragma once

#include "core/session/CoreComponents.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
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
    // The timeline mapping offset and the seek generation it belongs to,
    // shared with the video side (-1: none published).
    std::atomic<std::int64_t> timelineEpochOffsetUs{0};
    std::atomic<std::int64_t> timelineEpochGen{-1};

    // Session start, before the audio thread exists.
    void resetForSession() {
        audioSessionPcmFrames.store(0);
        audioRecoveryRequested.store(false);
        audioRebuildTrack.store(-2);
        timelineEpochOffsetUs.store(0);
        timelineEpochGen.store(-1);
    }
};

// Operations of other parts of the core the loop calls; a null hook does the
// least: no parameter fix pending, no gap plan, no records, no evidence.
struct AudioLoopHooks {
    std::function<void()> applyPendingParFix;
    std::function<void(std::int64_t generation)> flacDurationCheckAfterEof;
    // Asks the main thread for an audio recovery (decode failures from firstUs on).
    std::function<void(std::int64_t firstUs, std::int64_t openGeneration)> requestRecovery;
    // The first packet of a failure streak, by byte position.
    std::function<void(std::int64_t pos)> noteDecodeFailurePos;
    // Every packet that failed to decode, by byte position: the demuxer checks
    // the container's framing around it on its next read.
    std::function<void(std::int64_t pos)> noteAudioDecodeErrorPos;
    std::function<AudioGapPlan(std::int64_t fromUs, std::int64_t toUs, std::int64_t generation)> gapPlan;
    std::function<void(std::int64_t fromUs, std::int64_t toUs, std::int64_t generation, bool head)> queueHoleJump;
    std::function<void(int track, int cls, int confidence, std::int64_t fromUs, std::int64_t untilUs)> noteTrack;
    std::function<void(std::int64_t offsetUs, bool video)> noteEpochOffset;
    std::function<void(const std::string& line)> resilientLog;
    // MPEG-TS evidence: zero-filled bytes in [from, to); programme clock advance (-1 unknown).
    std::function<bool(std::int64_t fromPos, std::int64_t toPos)> tsRangeHasZeroFill;
    std::function<std::int64_t(std::int32_t stream, std::int64_t posA, std::int64_t posB)> tsPcrDeltaUs;
    std::function<std::int64_t()> lastDemuxedPos;
    // Mends a single damaged byte of an AC-3 / E-AC-3 frame in place; true
    // when it did. logOrdinal: the repair's number when it is to be logged
    // (the first three of a run), else 0.
    std::function<bool(AVPacket* pkt, int logOrdinal)> repairAc3;
    // A fresh decoder for a rebuild (null: no rebuild possible).
    std::function<std::unique_ptr<CoreAudioDecoder>()> makeDecoder;
};

}  // namespace qx
