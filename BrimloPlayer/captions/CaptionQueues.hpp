// Labels of the dispatch queues caption work runs on. All captions state lives
// on the main thread; each kind of background work has its own serial queue.
#pragma once

namespace caption_queues {

// Media reads and destination checks of one job (one queue per job).
inline constexpr const char* kAudio = "dev.brimloplayer.captions.audio";
// Caption and subtitle files beside the media.
inline constexpr const char* kFiles = "dev.brimloplayer.captions.files";
// Writing captions again after a failed save.
inline constexpr const char* kRecovery = "dev.brimloplayer.captions.recovery";
// The text sample of an embedded subtitle track (one queue per use).
inline constexpr const char* kSample = "dev.brimloplayer.captions.sample";
// The speech samples of spoken-language detection (one queue per use).
inline constexpr const char* kProbe = "dev.brimloplayer.captions.probe";

}  // namespace caption_queues
