// The coordinator's side of the audio pipeline (AudioPipeline.hpp): what a
// session's audio thread plays (output, stream) and whom it asks (the demux
// pump's reading side, the audio loop's services).
#include "core/session/PlayerCoreInner.hpp"

namespace qx {

AudioPipeline::SessionStart PlayerCoreInner::audioSessionStart(std::shared_ptr<PlayerCoreInner> keepAlive, int stream,
                                                               bool active) {
    AudioPipeline::SessionStart start;
    start.output = ensureAudioOutput();
    // The thread runs only for a session with an audio stream being played.
    start.audioActive = active;
    start.streamIndex = stream;
    if (const auto tb = prepared().trackMaps.audioTrackTimeBases.find(stream);
        tb != prepared().trackMaps.audioTrackTimeBases.end())
        start.timeBase = tb->second;
    start.mpegTs = prepared().containerIsMpegTs;
    // The demux pump answers for the reading side, the audio loop's services for the rest.
    start.reading = &demux_;
    start.client = &audioServices_;
    audioServices_.beginSession(
        std::shared_ptr<AudioLoopNotices>(keepAlive, static_cast<AudioLoopNotices*>(keepAlive.get())));
    start.keepAlive = std::move(keepAlive);
    return start;
}

}  // namespace qx
