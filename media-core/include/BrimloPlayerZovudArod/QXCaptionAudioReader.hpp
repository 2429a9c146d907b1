// QXCaptionAudioReader: the speech audio of a media file for the captions
// engine. It opens the file by itself (its own descriptor, its own libavformat
// context, nothing but that file), picks one audio stream and returns any
// window of it as signed 16-bit mono PCM at 16,000 Hz, placed sample-exactly
// on the caller's time line: sample i of a window starting at S seconds
// belongs to S + i / 16000. Built for long background jobs beside playback:
// its disk I/O runs at background priority, every blocking point asks the
// caller's pause test, abort() ends everything from any thread, and damaged
// stretches stay silent instead of failing the window. It shares nothing with
// the player core.
//
// Threads: open and read calls are serialised by the reader (the captions
// engine makes them on its own background queue); the pause test runs on the
// calling thread, every 100 ms while it answers true. abort(), bytesRead()
// and lastError() are safe from any thread.
//
// Errors: domain "QXCaptionAudioReader", the negative FFmpeg or POSIX code,
// FFmpeg's text for it. After abort() calls fail without recording an error.
#pragma once

#include "platform/Error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* QXCaptionAudioReaderErrorDomain = "QXCaptionAudioReader";

class QXCaptionAudioReader {
public:
    // Answers true while the caller wants the reading thread held.
    using ShouldPause = std::function<bool()>;
    static constexpr std::int32_t kSampleRate = 16000;
    // The longest window: 2^31 - 1 samples.
    static constexpr double kMaxWindowSeconds = 134217.7279375;

    // Nothing is opened yet. audioStreamIndex: the stream to read; -1 or any
    // index that is not an audio stream lets the reader choose the best one.
    QXCaptionAudioReader(std::string path, std::int32_t audioStreamIndex);
    ~QXCaptionAudioReader();
    QXCaptionAudioReader(const QXCaptionAudioReader&) = delete;
    QXCaptionAudioReader& operator=(const QXCaptionAudioReader&) = delete;

    // Microseconds on the file's clock that count as 0 s on the caller's time
    // line; set before the first open. Unset: the file's own start.
    void setTimelineOriginUs(std::int64_t originUs);
    std::int64_t timelineOriginUs() const;

    // Opens the file and its decoder. A failed open is final: later opens and
    // reads repeat its error without touching the file again.
    bool openWithShouldPause(ShouldPause shouldPause);
    bool open() { return openWithShouldPause(nullptr); }

    // The window [start, start + duration) seconds as 16 kHz mono samples
    // (round(duration x 16000) of them; fewer when the file ends inside the
    // window, none when the window lies outside the audio). Opens on first use.
    // nullopt on failure (lastError says why) or after abort().
    std::optional<std::vector<std::int16_t>> readMonoPCMFromSeconds(double start, double duration,
                                                                     ShouldPause shouldPause = nullptr);

    // From any thread: every call in progress or to come ends quickly.
    void abort();

    std::optional<platform::Error> lastError() const;
    std::int32_t sampleRate() const { return kSampleRate; }
    // Known after a successful open.
    bool remoteVolume() const;
    std::int64_t fileSize() const;
    // Bytes read from the file since creation.
    std::int64_t bytesRead() const;
    std::uint32_t qxLogId() const;
    void setQxLogId(std::uint32_t logId);

    struct State;

private:
    std::unique_ptr<State> d_;
};
