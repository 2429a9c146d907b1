// The coordinator's side of the audio pipeline (AudioPipeline.hpp): what a
// session's audio thread plays (output, stream) and, as its AudioLoopClient,
// the selection, the track material and what the loop reports.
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
    if (const auto tb = prepared().trackMaps.audioTrackTimeBases.find(demux_.routing().audioIndex);
        tb != prepared().trackMaps.audioTrackTimeBases.end())
        start.timeBase = tb->second;
    start.mpegTs = prepared().containerIsMpegTs;
    // The demux pump answers for the reading side; this coordinator for the rest.
    start.reading = &demux_;
    start.client = this;
    start.keepAlive = std::move(keepAlive);
    // TODO(audio recovery): the pending parameter fix (applyPendingParFix), the FLAC duration
    // check after the end of file (flacDurationCheckAfterEof), the recovery job on the main
    // thread after repeated decode failures (requestRecovery) and the failure streak's byte
    // position (noteDecodeFailurePos).
    return start;
}

// --- AudioLoopClient (audio thread) -----------------------------------------------------

std::int32_t PlayerCoreInner::selectedAudioTrack() const { return currentAudioTrackPub_.load(); }

// The track material is written by the preparation before the session's
// threads exist and only read while they run.
bool PlayerCoreInner::audioTrackMaterial(int stream, const AVCodecParameters** par, AVRational* timeBase) const {
    const PerTrackMaps& maps = prepared().trackMaps;
    const auto p = maps.audioParCopies.find(stream);
    const auto tb = maps.audioTrackTimeBases.find(stream);
    if (p == maps.audioParCopies.end() || !p->second || tb == maps.audioTrackTimeBases.end()) return false;
    *par = p->second.get();
    *timeBase = tb->second;
    return true;
}

std::unique_ptr<CoreAudioDecoder> PlayerCoreInner::makeAudioDecoder() {
    return components_ ? components_->makeAudioDecoder() : nullptr;
}

void PlayerCoreInner::noteTrack(int track, int cls, int confidence, std::int64_t fromUs, std::int64_t untilUs) {
    resilientNoteTrack(static_cast<std::uint8_t>(track), static_cast<std::uint8_t>(cls),
                       static_cast<std::uint8_t>(confidence), fromUs, untilUs);
}

void PlayerCoreInner::noteEpochOffset(std::int64_t offsetUs, bool video) { resilientNoteEpochOffsetUs(offsetUs, video); }

// One damaged byte in an AC-3 / E-AC-3 syncframe whose stored CRC names the
// only correction: patch the packet's own copy and decode it repaired.
bool PlayerCoreInner::repairAc3(AVPacket* pkt, int logOrdinal, AVRational timeBase) {
    CoreAudioDecoder* decoder = audio_.decoder();  // this thread's while the session runs
    if (!pkt || !pkt->data || pkt->size < 8 || !decoder) return false;
    Ac3Repair repair;
    if (!checkAc3Syncframe(pkt->data, static_cast<std::size_t>(pkt->size), true, true,
                           decoder->inputSampleRate(), &repair, nullptr))
        return false;
    if (repair.offset >= static_cast<std::size_t>(pkt->size) || av_packet_make_writable(pkt) < 0) return false;
    const std::uint8_t before = pkt->data[repair.offset];
    pkt->data[repair.offset] = repair.byte;
    if (logOrdinal > 0 && platform::log::debugEnabled()) {
        // The packet's own time base: the demuxer's context is the demux
        // thread's alone (a reopen in place there frees it).
        const double ptsSec =
            pkt->pts != AV_NOPTS_VALUE && timeBase.den > 0 ? static_cast<double>(pkt->pts) * av_q2d(timeBase) : 0.0;
        const char* codec = decoder->codecIdValue() == AV_CODEC_ID_EAC3 ? "E-AC-3" : "AC-3";
        resilientLog(platform::log::format("%s 帧 pts=%.3fs 帧头几何与包长矛盾、原存 CRC 支持唯一候选：字节 %zu 0x%02x→0x%02x（第 %d 次）",
                                           codec, ptsSec, repair.offset, before, repair.byte, logOrdinal));
    }
    return true;
}

}  // namespace qx
