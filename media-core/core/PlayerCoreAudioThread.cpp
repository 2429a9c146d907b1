// The core's side of the audio thread: binds the session's audio queue,
// decoder, output, seek targets and media clock to the audio loop
// (AudioThread.cpp), and holds the small operations the loop asks of other
// parts of the core. Those that belong to parts not present yet do the least
// sound thing (no record, no plan, no evidence) until their owners fill them.
#include "core/PlayerCoreInner.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

namespace qx {

void PlayerCoreInner::resetAudioThreadForSessionLocked() { audioShared_.resetForSession(); }

void PlayerCoreInner::audioLoop() {
    const auto output = ensureAudioOutput();
    if (!output || !audioDecoder_) return;
    const auto tb = trackMaps_.audioTrackTimeBases.find(demuxAudioIndex_);
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    AudioLoopEnv env(running_, generation_, openGeneration_, *audioPackets_, audioDecoder_, output, mediaClock_,
                     audioFlushPending_, audioTrimTarget_, audioLandingTrimUs_, audioNextPtsUs_, flacMd5UnneededGen_,
                     currentAudioTrackPub_, audioShared_, trackMaps_);
    env.decodedPackets = &decodedAudioPackets_;
    // The thread runs only for a session with an audio stream being played.
    env.audioActive = demuxAudioActive_;
    env.streamIndex = demuxAudioIndex_;
    if (tb != trackMaps_.audioTrackTimeBases.end()) env.timeBase = tb->second;
    env.mpegTs = prep_.containerIsMpegTs;
    env.logId = qxLogId_;

    AudioLoopHooks& h = env.hooks;
    h.applyPendingParFix = [this] { applyPendingAudioParFixOnAudioThread(); };
    h.flacDurationCheckAfterEof = [this](std::int64_t gen) { flacDurationCheckAfterEofWithGen(gen); };
    h.requestRecovery = [weak](std::int64_t firstUs, std::int64_t openGen) {
        platform::postToMain([weak, firstUs, openGen] {
            if (auto self = weak.lock(); self && self->generationCurrent(openGen))
                self->recoverAudioAfterDecodeFailureAtUs(firstUs, openGen);
        });
    };
    h.noteDecodeFailurePos = [this](std::int64_t pos) { noteAudioDecodeFailurePos(pos); };
    h.gapPlan = [this](std::int64_t from, std::int64_t to, std::int64_t gen) { return audioGapPlanFrom(from, to, gen); };
    h.queueHoleJump = [this](std::int64_t from, std::int64_t to, std::int64_t gen, bool head) {
        queueAudioHoleJumpFrom(from, to, gen, head);
    };
    h.noteTrack = [this](int track, int cls, int confidence, std::int64_t from, std::int64_t until) {
        resilientNoteTrack(track, cls, confidence, from, until);
    };
    h.noteEpochOffset = [this](std::int64_t offset, bool video) { resilientNoteEpochOffsetUs(offset, video); };
    h.resilientLog = [this](const std::string& line) { resilientLog(line); };
    h.tsRangeHasZeroFill = [this](std::int64_t a, std::int64_t b) { return tsRangeHasZeroFill(a, b); };
    h.tsPcrDeltaUs = [this](std::int32_t stream, std::int64_t a, std::int64_t b) { return tsPcrDeltaUs(stream, a, b); };
    h.lastDemuxedPos = [this] { return lastDemuxedPosForAudio(); };
    h.repairAc3 = [this](AVPacket* pkt, int logOrdinal) { return repairAc3PacketInPlace(pkt, logOrdinal); };
    h.makeDecoder = [this]() -> std::unique_ptr<CoreAudioDecoder> {
        return components_ ? components_->makeAudioDecoder() : nullptr;
    };
    runAudioLoop(env);
}

// --- seams --------------------------------------------------------------------------------

// Damage records: none kept yet.
void PlayerCoreInner::resilientNoteTrack(int, int, int, std::int64_t, std::int64_t) {}
void PlayerCoreInner::resilientNoteEpochOffsetUs(std::int64_t, bool) {}
// The resilience log: the debug log until it has its own.
void PlayerCoreInner::resilientLog(const std::string& line) {
    platform::log::debugCore(qxLogId_, "[Resilient] %s", line.c_str());
}
// No plan: every gap is filled with silence.
AudioGapPlan PlayerCoreInner::audioGapPlanFrom(std::int64_t, std::int64_t, std::int64_t) { return {}; }
void PlayerCoreInner::queueAudioHoleJumpFrom(std::int64_t, std::int64_t, std::int64_t, bool) {}
// Audio recovery: no parameter fix is ever pending, no duration check, no recovery job.
void PlayerCoreInner::applyPendingAudioParFixOnAudioThread() {}
void PlayerCoreInner::flacDurationCheckAfterEofWithGen(std::int64_t) {}
void PlayerCoreInner::recoverAudioAfterDecodeFailureAtUs(std::int64_t, std::int64_t) {}
void PlayerCoreInner::noteAudioDecodeFailurePos(std::int64_t) {}
std::int64_t PlayerCoreInner::lastDemuxedPosForAudio() const { return -1; }
// The demuxer's MPEG-TS evidence: unknown (a forward timestamp jump then counts as a gap).
bool PlayerCoreInner::tsRangeHasZeroFill(std::int64_t, std::int64_t) { return false; }
std::int64_t PlayerCoreInner::tsPcrDeltaUs(std::int32_t, std::int64_t, std::int64_t) { return -1; }
// No AC-3 repair: the packet is decoded as it is.
bool PlayerCoreInner::repairAc3PacketInPlace(AVPacket*, int) { return false; }

}  // namespace qx
