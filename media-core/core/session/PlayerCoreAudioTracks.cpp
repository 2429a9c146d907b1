// The session's side of audio track switching (the choice is the tracks
// role's, core/tracks/Tracks.cpp): the dormant audio pipeline and the switch's
// notice. A session whose audio set-up failed at open has no audio thread:
// picking a track builds that track's decoder and starts the thread first,
// serialised with a stop and a session start. Also the tracks role's failed
// subtitle load, told to the delegate.
//
// Threads: main thread.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/EngineErrors.hpp"
#include "platform/Log.hpp"

namespace qx {

bool PlayerCoreInner::activateDormantAudioPipelineForTrack(int track) {
    platform::checkOnMainThread(__func__);
    if (facts_.audioOnly()) return false;
    const PerTrackMaps& maps = prepared().trackMaps;
    const auto par = maps.audioParCopies.find(track);
    const auto timeBase = maps.audioTrackTimeBases.find(track);
    if (par == maps.audioParCopies.end() || !par->second || timeBase == maps.audioTrackTimeBases.end()) return false;
    const auto output = ensureAudioOutput();
    if (!output || !components_) return false;
    {
        // Serialised with a stop and a session start: the thread joins this session only.
        platform::MutexLock lock(lifecycleMtx_);
        if (audio_.threadRunning() || !signals_.running.load()) return false;
        std::unique_ptr<CoreAudioDecoder> decoder = components_->makeAudioDecoder();
        if (decoder) decoder->setQxLogId(qxLogId_);
        const int r = decoder ? decoder->setup(par->second.get(), output->outputChannelMask()) : -1;
        if (r != 0) {
            if (decoder) decoder->shutdown();
            platform::log::printf("[c%u][Track] 音频管线从未建立；流#%d 的解码器也无法创建 (代码 %d)，音频保持静音", qxLogId_,
                                  track, r);
            return false;
        }
        audio_.shutdownDecoder();
        audio_.adoptDecoder(std::move(decoder));
        applyUserAudioSettings(*output);
        // The thread starts on an empty ring; the seek that follows fills it.
        demux_.activateAudioRouting();
        audio_.start(audioSessionStart(shared_from_this(), track, true));
    }
    playback_.followAudioOutput(output);
    if (facts_.state() == QXPlayerState::QXPlayerStatePlaying) output->start();
    timeline_.invalidate();
    platform::log::printf("[c%u][Resilient] 音频管线此前未建立（初始设置失败）：已为 流#%d 建立并启动音频线程", qxLogId_, track);
    if (platform::log::debugEnabled()) timeline_.log("手动选轨从静音中建立了音频管线");
    return true;
}

void PlayerCoreInner::audioTrackSwitched(std::int64_t openGeneration, int track) {
    if (!generationCurrent(openGeneration)) return;
    // The former track's damage went with it.
    timeline_.invalidate();
    platform::log::debugCore(qxLogId_, "[Track] 音轨已切换为 流#%d（主线程）", track);
}

void PlayerCoreInner::subtitleLoadFailed(const std::string& text) {
    const platform::Error error = makeEngineError("BrimloPlayer", -30, text, "subtitle", "subtitleLoad", false);
    tellDelegate([&error](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidFailWithError(core, error); });
}

}  // namespace qx
