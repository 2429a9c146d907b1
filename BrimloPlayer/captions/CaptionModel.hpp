// The caption value records every captions component passes around: the
// recognised word, the sentence and cue cut from words, the writing-system
// class, the timed event that is shown and saved, the two caption errors and
// the debounce state that turns busy-playback answers into waiting notices.
//
// Times are seconds (double) on the player's timeline. Plain values and pure
// functions, any thread.
#pragma once

#include "platform/Error.hpp"
#include "platform/Url.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct CaptionWord {
    double start = 0;
    double end = 0;
    std::string text;  // may carry white space at either end
    double confidence = 0;
    std::int64_t segment = 0;  // recognition segment; all words of one share it

    bool operator==(const CaptionWord&) const = default;
};

// Trimmed text not empty, start finite and not negative, end finite, start < end.
bool captionWordUsable(const CaptionWord& word);

struct CaptionWordRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;  // one past the last word
    bool operator==(const CaptionWordRange&) const = default;
};

struct CaptionSentence {
    std::int64_t id = 0;  // position in the list of one segmentation
    double start = 0;
    double end = 0;
    std::string text;
    CaptionWordRange wordRange;

    bool operator==(const CaptionSentence&) const = default;
};

struct CaptionCue {
    double start = 0;
    double end = 0;
    std::string text;
    std::int64_t sentenceID = 0;

    bool operator==(const CaptionCue&) const = default;
};

enum class CaptionScript { latin, cjk, korean };

struct CaptionRenderEvent {
    double start = 0;
    double end = 0;
    std::string source;
    std::optional<std::string> translation;  // absent differs from empty

    bool operator==(const CaptionRenderEvent&) const = default;
};

struct CaptionRenderEventHash {
    std::size_t operator()(const CaptionRenderEvent& event) const;
};

// Error domains of the two caption errors as they travel in platform::Error.
inline constexpr const char* kCaptionSaveErrorDomain = "dev.brimloplayer.captions.save";
inline constexpr const char* kCaptionNoContentErrorDomain = "dev.brimloplayer.captions.noContent";
// The error a cancelled caption job ends with.
inline constexpr const char* kCaptionCancelledErrorDomain = "dev.brimloplayer.captions.cancelled";

// A caption file could not be validated or written.
struct CaptionSaveError {
    platform::Url url;
    platform::Error underlying;

    // Description: "captions.error.saveOutput" with the file name. The url and
    // the underlying error travel in the user info and come back through from().
    platform::Error asError() const;
    static std::optional<CaptionSaveError> from(const platform::Error& error);
};

// A job produced nothing that could be saved.
struct CaptionNoContentError {
    bool speech = false;  // the job transcribed speech

    // Description: "captions.error.noSpeech" or "captions.error.noSubtitleText".
    platform::Error asError() const;
    static std::optional<CaptionNoContentError> from(const platform::Error& error);
};

platform::Error captionCancellationError();
bool isCaptionCancellation(const platform::Error& error);

// Busy-playback answers to waiting notices: waiting is announced once after
// one continuous second of busy answers and withdrawn at the first idle one.
struct CaptionPlaybackWaitState {
    std::optional<double> beganAt;  // monotonic seconds; start of the busy stretch
    bool isWaiting = false;

    // true: waiting begins; false: it ends; nullopt: no change.
    std::optional<bool> update(bool busy, double now);

    bool operator==(const CaptionPlaybackWaitState&) const = default;
};

// Cells of cellLength seconds covering duration: ceil(duration / cellLength)
// when both are positive and finite and the result is a positive 64-bit value,
// else 0.
std::int64_t captionCellCount(double duration, double cellLength);
