// On-device speech recognition: final results of a clip of 16-bit mono PCM at
// 16 kHz, each with its time range and its words, every word with its time
// range and a confidence from 0 to 1.
//
// Only US English ("en_US" or "en-US") is served, by pocketsphinx with the
// model of Debian's package pocketsphinx-en-us; the model is found under
// BRIMLO_SPEECH_MODEL_DIR when that variable is set, else in the package's
// folder. Every other locale is unsupported.
//
// Threads: the free functions may be called from any thread. A Recognizer is
// used by one thread at a time; recognize() stops early when the stop token
// is set (checked before and after each utterance of at most 10 s).
#pragma once

#include "platform/Error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace platform::speech {

constexpr const char* kErrorDomain = "dev.brimloplayer.speech";
enum class ErrorCode : std::int64_t { unsupportedLocale = 1, modelMissing = 2, decoderFailed = 3, cancelled = 4 };

// The one input format of the recogniser.
struct AudioFormat {
    double sampleRate = 16000;
    std::uint32_t channels = 1;
    bool int16 = true;
    bool interleaved = true;
    bool operator==(const AudioFormat&) const = default;
};

struct RecognizedWord {
    double start = 0;  // seconds from the first sample of the clip
    double end = 0;
    std::string text;
    std::optional<double> confidence;  // 0..1 when known
};

struct RecognizedResult {
    double start = 0;  // seconds from the first sample of the clip
    double end = 0;
    std::vector<RecognizedWord> words;
};

// Locale identifiers the recogniser serves: "en_US" while the model is installed.
std::vector<std::string> supportedLocales();
// Whether the files of the locale's model are present.
bool modelInstalled(const std::string& localeIdentifier);
// The input format wanted for a supported locale; none otherwise.
std::optional<AudioFormat> bestAvailableAudioFormat(const std::string& localeIdentifier);

class Recognizer {
public:
    // Loads the model (about a second); fails for an unsupported locale or a
    // missing model.
    static std::variant<std::unique_ptr<Recognizer>, Error> make(const std::string& localeIdentifier);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // One recognition of the clip, cut into utterances at pauses. Fails with
    // ErrorCode::cancelled when stop is set.
    std::variant<std::vector<RecognizedResult>, Error> recognize(const std::int16_t* samples, std::size_t count,
                                                                 std::stop_token stop);

private:
    struct Decoder;
    explicit Recognizer(std::unique_ptr<Decoder> decoder);
    std::unique_ptr<Decoder> decoder_;
};

Error makeError(ErrorCode code, std::string description);

}  // namespace platform::speech
