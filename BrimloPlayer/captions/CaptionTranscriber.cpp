/*
 * Turns clips of samples into timed segments by way of the platform's speech recogniser. prepare
 * gathers what a transcription needs in order: a supported locale, a lease, the loaded recogniser
 * and its audio format. transcribe then shifts the recogniser's clip-relative times onto the media
 * timeline and drops results whose times make no sense, and finish lets everything go. The stop
 * token is checked between the slow steps, and a requested stop is reported as a cancellation
 * rather than as the failure it may have caused.
 */
#include "captions/CaptionTranscriber.hpp"

#include "support/LocalizedText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

platform::Error OnDeviceCaptionTranscriber::error(TranscriberError kind) {
    platform::Error out;
    out.domain = kErrorDomain;
    out.code = static_cast<std::int64_t>(kind);
    switch (kind) {
    case TranscriberError::unsupportedLocale: out.localizedDescription = localizedText("captions.error.speechUnsupported"); break;
    // The model comes with its package: when it is not ready the language
    // cannot be recognised here.
    case TranscriberError::assetUnavailable: out.localizedDescription = localizedText("captions.error.speechUnsupported"); break;
    case TranscriberError::audioFormat: out.localizedDescription = localizedText("captions.error.readMedia"); break;
    }
    return out;
}

bool OnDeviceCaptionTranscriber::isSupported(const CaptionLocale& locale) {
    const auto locales = platform::speech::supportedLocales();
    return std::find(locales.begin(), locales.end(), locale.identifier()) != locales.end();
}

// The reservations are held by reference, so they must outlive this object.
OnDeviceCaptionTranscriber::OnDeviceCaptionTranscriber(CaptionLocale locale, CaptionSpeechReservations& reservations)
    : locale_(std::move(locale)), reservations_(reservations) {}

// Can be called again after a failure: a lease or recogniser obtained earlier is kept and only the
// remaining steps run. The audio format is asked for anew each time.
std::optional<platform::Error> OnDeviceCaptionTranscriber::prepare(const Progress& progress, std::stop_token stop) {
    (void)progress;  // the model comes installed with its package: nothing to download, nothing to report
    if (stop.stop_requested()) return captionCancellationError();
    if (!isSupported(locale_)) return error(TranscriberError::unsupportedLocale);
    if (stop.stop_requested()) return captionCancellationError();
    // A second lease would overwrite the first in reservation_, and finish could then give only
    // one of them back.
    if (!reservation_) {
        auto lease = reservations_.acquireLease(locale_, stop);
        if (auto* failure = std::get_if<platform::Error>(&lease)) return *failure;
        reservation_ = std::get<CaptionSpeechReservations::Lease>(lease);
    }
    // From here on a failure leaves the lease held; finish gives it back.
    if (stop.stop_requested()) return captionCancellationError();
    if (!recognizer_) {
        auto made = platform::speech::Recognizer::make(locale_.identifier());
        if (std::holds_alternative<platform::Error>(made)) return error(TranscriberError::assetUnavailable);
        recognizer_ = std::move(std::get<std::unique_ptr<platform::speech::Recognizer>>(made));
    }
    analyzerFormat_ = platform::speech::bestAvailableAudioFormat(locale_.identifier());
    if (stop.stop_requested()) return captionCancellationError();
    if (!analyzerFormat_) return error(TranscriberError::assetUnavailable);
    return std::nullopt;
}

std::variant<std::vector<CaptionTranscriber::Segment>, platform::Error> OnDeviceCaptionTranscriber::transcribe(
    const std::vector<std::int16_t>& samples, std::int64_t firstSegment, double startSeconds, std::stop_token stop) {
    if (stop.stop_requested()) return captionCancellationError();
    if (!analyzerFormat_ || !recognizer_) return error(TranscriberError::assetUnavailable);
    // The recogniser takes our input format as it is; there is no converter.
    if (!(*analyzerFormat_ == inputFormat_)) return error(TranscriberError::audioFormat);
    const auto totalFrames = static_cast<std::int64_t>(samples.size());
    if (!std::isfinite(startSeconds)) return error(TranscriberError::audioFormat);
    // Snaps the start to a whole sample: 1.00003 s is frame 16000.48, which rounds to 16000, so
    // the clip starts at exactly 1.0 s.
    const double startFrame = std::round(startSeconds * 16000.0);
    // The bound is 2^63, the first value too large for int64. It is tested before the cast because
    // converting a larger double is undefined. The second test keeps the clip's end frame within
    // range as well.
    if (!(startFrame < 9223372036854775808.0) ||
        static_cast<std::int64_t>(startFrame) > std::numeric_limits<std::int64_t>::max() - totalFrames)
        return error(TranscriberError::audioFormat);
    // Times count from the clip's first sample at its 16 kHz frame position.
    const double clipStart = startFrame / 16000.0;

    std::vector<platform::speech::RecognizedResult> results;
    // An empty clip never reaches the recogniser and yields an empty list, not an error.
    if (!samples.empty()) {
        auto recognized = recognizer_->recognize(samples.data(), samples.size(), stop);
        if (auto* failure = std::get_if<platform::Error>(&recognized)) {
            if (stop.stop_requested()) return captionCancellationError();
            // The recogniser's own words are not for the user; its domain and code stay.
            platform::Error shown = *failure;
            shown.localizedDescription = localizedText("captions.error.readMedia");
            return shown;
        }
        results = std::move(std::get<std::vector<platform::speech::RecognizedResult>>(recognized));
    }
    if (stop.stop_requested()) return captionCancellationError();

    std::vector<Segment> segments;
    for (const auto& result : results) {
        // Result times count from the clip's start. With clipStart 12.5, a result from 0.4 to 0.9
        // becomes 12.9 to 13.4.
        const double start = clipStart + result.start;
        const double end = clipStart + result.end;
        // Skips results with times that are not finite, lie before the media's start or span no
        // time.
        if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start >= end) continue;
        Segment segment{start, end, {}};
        // Counts the segments kept so far, not the results seen, so skipped results leave no gap.
        // With firstSegment 5 and two segments kept, the next one is number 7.
        const std::int64_t number = firstSegment + static_cast<std::int64_t>(segments.size());
        for (const auto& word : result.words) {
            const double s = clipStart + word.start;
            const double e = clipStart + word.end;
            // Words are checked one by one with the same rule, so a segment can remain with fewer
            // words than recognised, or with none.
            if (!std::isfinite(s) || !std::isfinite(e) || s < 0 || s >= e) continue;
            const double confidence = word.confidence && std::isfinite(*word.confidence) ? *word.confidence : -1;
            segment.words.push_back(CaptionWord{s, e, word.text, confidence, number});
        }
        segments.push_back(std::move(segment));
    }
    return segments;
}

// Safe to repeat: a second call finds nothing to release. The recogniser is dropped before the
// lease on its assets is given back, and reservation_ is cleared before releaseLease, so
// holdsLease is already false during that call.
void OnDeviceCaptionTranscriber::finish() {
    analyzerFormat_.reset();
    recognizer_.reset();
    if (reservation_) {
        const auto lease = *reservation_;
        reservation_.reset();
        reservations_.releaseLease(lease);
    }
}
