// The core's side of the audio pipeline (AudioPipeline.hpp): what a
// session's audio thread plays (output, stream, selection, track material)
// and the small operations the loop asks of other parts of the core.
#include "core/session/PlayerCoreInner.hpp"
#include "repair/Ac3SyncframeCheck.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace qx {

AudioPipeline::SessionStart PlayerCoreInner::audioSessionStart(std::shared_ptr<PlayerCoreInner> keepAlive) {
    AudioPipeline::SessionStart start;
    start.output = ensureAudioOutput();
    // The thread runs only for a session with an audio stream being played.
    start.audioActive = demux_.routing().audioActive;
    start.streamIndex = demux_.routing().audioIndex;
    if (const auto tb = trackMaps_.audioTrackTimeBases.find(demux_.routing().audioIndex);
        tb != trackMaps_.audioTrackTimeBases.end())
        start.timeBase = tb->second;
    start.mpegTs = prepared().containerIsMpegTs;
    start.tracks = &trackMaps_;
    start.currentTrack = &currentAudioTrackPub_;
    start.flacMd5UnneededGen = &flacMd5UnneededGen_;
    start.keepAlive = std::move(keepAlive);

    AudioLoopHooks& h = start.hooks;
    // TODO(audio recovery): the pending parameter fix (applyPendingParFix), the FLAC duration
    // check after the end of file (flacDurationCheckAfterEof), the recovery job on the main
    // thread after repeated decode failures (requestRecovery) and the failure streak's byte
    // position (noteDecodeFailurePos).
    // The demuxer owns the pending position (an atomic): a Matroska FLAC
    // track's lacing is checked around it on the demux thread's next read.
    h.noteAudioDecodeErrorPos = [this](std::int64_t pos) { demux_.demuxer().notePendingFlacLacingPos(pos); };
    h.gapPlan = [this](std::int64_t from, std::int64_t to, std::int64_t gen) { return audioGapPlan(from, to, gen); };
    h.queueHoleJump = [this](std::int64_t from, std::int64_t to, std::int64_t gen, bool head) {
        queueAudioHoleJump(from, to, gen, head);
    };
    h.noteTrack = [this](int track, int cls, int confidence, std::int64_t from, std::int64_t until) {
        resilientNoteTrack(static_cast<std::uint8_t>(track), static_cast<std::uint8_t>(cls),
                           static_cast<std::uint8_t>(confidence), from, until);
    };
    h.noteEpochOffset = [this](std::int64_t offsetUs, bool video) { resilientNoteEpochOffsetUs(offsetUs, video); };
    h.resilientLog = [this](const std::string& line) { resilientLog(line); };
    h.tsRangeHasZeroFill = [this](std::int64_t a, std::int64_t b) { return tsRangeHasZeroFill(a, b); };
    h.tsPcrDeltaUs = [this](std::int32_t stream, std::int64_t a, std::int64_t b) { return tsPcrDeltaUs(stream, a, b); };
    h.lastDemuxedPos = [this] { return lastDemuxedPosForAudio(); };
    // The log line's time comes from the session's time base: the demuxer's
    // context is the demux thread's alone (a reopen in place there frees it).
    h.repairAc3 = [this, timeBase = start.timeBase](AVPacket* pkt, int logOrdinal) {
        return repairAc3PacketInPlace(pkt, logOrdinal, timeBase);
    };
    h.makeDecoder = [this]() -> std::unique_ptr<CoreAudioDecoder> {
        return components_ ? components_->makeAudioDecoder() : nullptr;
    };
    return start;
}

std::int64_t PlayerCoreInner::lastDemuxedPosForAudio() const { return demux_.lastDemuxedPos(); }
// The demuxer's MPEG-TS evidence (its scans are bounded, abandonable and safe from this thread).
bool PlayerCoreInner::tsRangeHasZeroFill(std::int64_t start, std::int64_t end) {
    return demux_.demuxer().tsRangeHasZeroFill(start, end);
}
std::int64_t PlayerCoreInner::tsPcrDeltaUs(std::int32_t stream, std::int64_t posA, std::int64_t posB) {
    return demux_.demuxer().tsPcrDeltaUs(stream, posA, posB);
}
// One damaged byte in an AC-3 / E-AC-3 syncframe whose stored CRC names the
// only correction: patch the packet's own copy and decode it repaired.
bool PlayerCoreInner::repairAc3PacketInPlace(AVPacket* pkt, int logOrdinal, AVRational timeBase) {
    CoreAudioDecoder* decoder = audio_.decoder();
    if (!pkt || !pkt->data || pkt->size < 8 || !decoder) return false;
    Ac3Repair repair;
    if (!checkAc3Syncframe(pkt->data, static_cast<std::size_t>(pkt->size), true, true,
                           decoder->inputSampleRate(), &repair, nullptr))
        return false;
    if (repair.offset >= static_cast<std::size_t>(pkt->size) || av_packet_make_writable(pkt) < 0) return false;
    const std::uint8_t before = pkt->data[repair.offset];
    pkt->data[repair.offset] = repair.byte;
    if (logOrdinal > 0 && platform::log::debugEnabled()) {
        const double ptsSec =
            pkt->pts != AV_NOPTS_VALUE && timeBase.den > 0 ? static_cast<double>(pkt->pts) * av_q2d(timeBase) : 0.0;
        const char* codec = decoder->codecIdValue() == AV_CODEC_ID_EAC3 ? "E-AC-3" : "AC-3";
        resilientLog(platform::log::format("%s 帧 pts=%.3fs 帧头几何与包长矛盾、原存 CRC 支持唯一候选：字节 %zu 0x%02x→0x%02x（第 %d 次）",
                                           codec, ptsSec, repair.offset, before, repair.byte, logOrdinal));
    }
    return true;
}

}  // namespace qx
