// QXCaptionSubtitleReader: the cues of an embedded text subtitle track for the
// captions engine (to translate an existing track instead of transcribing).
// Like QXCaptionAudioReader it opens the one file it was given with its own
// descriptor and libavformat context at background I/O priority, asks the
// caller's pause test and can be aborted. Nothing is decoded: the raw packets
// of the one stream become plain text (ASS and SSA event lines, 3GPP timed
// text, markup removed) and the cues starting inside a requested window come
// back sorted by start.
//
// Windows are meant to be read one after another: a window that starts where
// the previous one ended continues without seeking, and the first cue found
// beyond a window is kept for the next. Any other window seeks 5 s early.
//
// Threads: open and read calls are serialised by the reader (the captions
// engine's background queue); abort() and lastError() are safe from any
// thread; the pause test runs on the calling thread.
//
// Errors: domain "QXCaptionSubtitleReader", the negative FFmpeg or POSIX code
// with FFmpeg's text; AVERROR_STREAM_NOT_FOUND when the index does not name a
// subtitle stream. After abort() calls fail without recording an error.
#pragma once

#include "BrimloPlayerZovudArod/QXCaptionSubtitleCue.hpp"
#include "platform/Error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* QXCaptionSubtitleReaderErrorDomain = "QXCaptionSubtitleReader";

class QXCaptionSubtitleReader {
public:
    using ShouldPause = std::function<bool()>;

    QXCaptionSubtitleReader(std::string path, std::int32_t subtitleStreamIndex);
    ~QXCaptionSubtitleReader();
    QXCaptionSubtitleReader(const QXCaptionSubtitleReader&) = delete;
    QXCaptionSubtitleReader& operator=(const QXCaptionSubtitleReader&) = delete;

    // Microseconds on the file's clock that count as 0 s; before the first open.
    void setTimelineOriginUs(std::int64_t originUs);
    std::int64_t timelineOriginUs() const;

    // A failed open is final: later calls repeat its error.
    bool openWithShouldPause(ShouldPause shouldPause);
    bool open() { return openWithShouldPause(nullptr); }

    // Cues starting in [start, start + duration) seconds, sorted by start; an
    // empty list beyond the end of the file. Opens on first use. nullopt on
    // failure (lastError says why) or after abort().
    std::optional<std::vector<QXCaptionSubtitleCue>> readCuesFromSeconds(double start, double duration,
                                                                         ShouldPause shouldPause = nullptr);

    void abort();

    std::optional<platform::Error> lastError() const;
    std::uint32_t qxLogId() const;
    void setQxLogId(std::uint32_t logId);

    // Diagnostics: seeks made and packets read since creation.
    std::uint64_t seekCount() const;
    std::uint64_t packetsRead() const;

    struct State;

private:
    std::unique_ptr<State> d_;
};
