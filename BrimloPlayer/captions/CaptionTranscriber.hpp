// The on-device speech transcriber of caption jobs: one speech locale, a
// lease on its assets from CaptionSpeechReservations between prepare and
// finish, and for every clip of 16 kHz mono PCM the final recognition results
// as segments of timed words on the media timeline, each word with the
// recogniser's confidence (-1 when it gave none).
//
// Order of use: construct, prepare, any number of transcriptions, finish
// (also after a failure); prepare may run again after finish. A transcription
// without a successful prepare, or after finish, fails with assetUnavailable.
//
// Threads: one task at a time; the progress callback may come from any thread.
#pragma once

#include "captions/CaptionSpeechReservations.hpp"
#include "captions/CaptionSpeechServices.hpp"
#include "platform/SpeechRecognizer.hpp"

#include <memory>
#include <optional>

class OnDeviceCaptionTranscriber final : public CaptionTranscriber {
public:
    static constexpr const char* kErrorDomain = "dev.brimloplayer.captions.transcriber";
    enum class TranscriberError : std::int64_t { unsupportedLocale = 1, assetUnavailable = 2, audioFormat = 3 };
    static platform::Error error(TranscriberError kind);

    // Whether the recogniser lists exactly this identifier.
    static bool isSupported(const CaptionLocale& locale);

    explicit OnDeviceCaptionTranscriber(CaptionLocale locale,
                                        CaptionSpeechReservations& reservations = CaptionSpeechReservations::shared());
    // Does not give a held lease back: users call finish first.
    ~OnDeviceCaptionTranscriber() override = default;

    std::optional<platform::Error> prepare(const Progress& progress, std::stop_token stop) override;
    std::variant<std::vector<Segment>, platform::Error> transcribe(const std::vector<std::int16_t>& samples,
                                                                  std::int64_t firstSegment, double startSeconds,
                                                                  std::stop_token stop) override;
    void finish() override;

    bool holdsLease() const { return reservation_.has_value(); }

private:
    const CaptionLocale locale_;
    CaptionSpeechReservations& reservations_;
    const platform::speech::AudioFormat inputFormat_{};  // 16-bit, 16 kHz, mono, interleaved
    std::optional<platform::speech::AudioFormat> analyzerFormat_;
    std::optional<CaptionSpeechReservations::Lease> reservation_;
    std::unique_ptr<platform::speech::Recognizer> recognizer_;  // the loaded model, with the format
};
