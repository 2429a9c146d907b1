/*
 * Turns PCM samples into timed words with pocketsphinx. make() checks the locale and the model
 * files, then builds a configuration and a decoder from them. recognize() has findUtterances()
 * split the clip, decodes the ranges one after another and shifts the decoder's frame numbers by
 * each range's start, so that times count from the start of the clip. The locale queries and
 * make() share the same path lookup, so they look for the model in the same folder.
 */
#include "platform/SpeechRecognizer.hpp"

#include "SpeechUtterances.hpp"
#include "platform/Env.hpp"
#include "platform/ThreadSafety.hpp"

#include <pocketsphinx.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>

namespace platform::speech {

namespace {

constexpr const char* kDefaultModelDir = "/usr/share/pocketsphinx/model/en-us";
constexpr double kFramesPerSecond = 100.0;  // the decoder's default frame rate

bool isEnglishUS(const std::string& id) { return id == "en_US" || id == "en-US"; }

std::string modelDir() {
    // A variable that is set but empty counts as unset.
    if (auto dir = env::value("BRIMLO_SPEECH_MODEL_DIR"); dir && !dir->empty()) return *dir;
    return kDefaultModelDir;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

struct ModelPaths {
    std::string hmm, lm, dict;
};
ModelPaths modelPaths() {
    const std::string dir = modelDir();
    return {dir + "/en-us", dir + "/en-us.lm.bin", dir + "/cmudict-en-us.dict"};
}

// "word(2)" names the second pronunciation of "word".
std::string baseWord(const char* word) {
    std::string text(word);
    // "word(2)" has its parenthesis at index 4 and is cut to "word". A parenthesis at index 0 is
    // left alone, so the result is not cut to nothing.
    if (auto paren = text.find('('); paren != std::string::npos && paren > 0 && text.back() == ')') text.resize(paren);
    return text;
}

// Silences, sentence marks and noises are not words.
bool isFiller(const std::string& word) {
    return word.empty() || word.front() == '<' || word.front() == '[' || word.rfind("++", 0) == 0;
}

}  // namespace

Error makeError(ErrorCode code, std::string description) {
    return platform::makeError(kErrorDomain, static_cast<std::int64_t>(code), std::move(description));
}

std::vector<std::string> supportedLocales() {
    // Both spellings lead to the same files, so one check answers for both.
    if (!modelInstalled("en_US")) return {};
    return {"en_US", "en-US"};
}

bool modelInstalled(const std::string& localeIdentifier) {
    if (!isEnglishUS(localeIdentifier)) return false;
    const auto paths = modelPaths();
    // Tests presence only; files that exist but cannot be loaded show up in make(), when ps_init
    // fails.
    return exists(paths.hmm + "/mdef") && exists(paths.lm) && exists(paths.dict);
}

std::optional<AudioFormat> bestAvailableAudioFormat(const std::string& localeIdentifier) {
    if (!modelInstalled(localeIdentifier)) return std::nullopt;
    return AudioFormat{};
}

// Owns both library handles. Either may still be null when make() gives up halfway, hence the
// checks in the destructor.
struct Recognizer::Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    ~Decoder() {
        if (ps) ps_free(ps);
        if (config) cmd_ln_free_r(config);
    }
};

Recognizer::Recognizer(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
// Defined here because destroying decoder_ needs the complete Decoder, which the header only
// declares.
Recognizer::~Recognizer() = default;

std::variant<std::unique_ptr<Recognizer>, Error> Recognizer::make(const std::string& localeIdentifier) {
    if (!isEnglishUS(localeIdentifier))
        return makeError(ErrorCode::unsupportedLocale, "This language cannot be recognised on this computer.");
    // Must follow the locale check: modelInstalled() is also false for a foreign locale, which
    // would then be reported as a missing model.
    if (!modelInstalled(localeIdentifier))
        return makeError(ErrorCode::modelMissing, "The English speech model (package pocketsphinx-en-us) is missing.");
    const auto paths = modelPaths();
    auto decoder = std::make_unique<Decoder>();
    // The library's own configuration parser is process-global state.
    static platform::Mutex configLock;
    {
        platform::MutexLock guard(configLock);
        // Keeping silence in lets frame numbers map straight to time, and the best-path search is
        // what gives words real posterior probabilities. The closing nullptr ends the argument
        // list.
        decoder->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", paths.hmm.c_str(), "-lm", paths.lm.c_str(),
                                      "-dict", paths.dict.c_str(), "-logfn", "/dev/null", "-remove_silence", "no",
                                      "-bestpath", "yes", nullptr);
    }
    if (!decoder->config) return makeError(ErrorCode::decoderFailed, "The speech recogniser could not be configured.");
    decoder->ps = ps_init(decoder->config);
    if (!decoder->ps) return makeError(ErrorCode::decoderFailed, "The speech recogniser could not load its model.");
    return std::unique_ptr<Recognizer>(new Recognizer(std::move(decoder)));
}

std::variant<std::vector<RecognizedResult>, Error> Recognizer::recognize(const std::int16_t* samples, std::size_t count,
                                                                         std::stop_token stop) {
    const auto cancelled = [] { return makeError(ErrorCode::cancelled, "Speech recognition was cancelled."); };
    std::vector<RecognizedResult> results;
    ps_decoder_t* ps = decoder_->ps;
    logmath_t* lmath = ps_get_logmath(ps);
    // Has to agree with the default sampleRate of AudioFormat, which callers are told to deliver.
    const double rate = 16000.0;
    for (const auto& range : findUtterances(samples, count, rate)) {
        if (stop.stop_requested()) return cancelled();
        // Each utterance goes in whole: only then does the decoder count its
        // frames from the utterance's first sample. Utterances are short
        // (see findUtterances), so a stop is seen within one of them.
        if (ps_start_utt(ps) < 0) return makeError(ErrorCode::decoderFailed, "The speech recogniser failed.");
        const int processed = ps_process_raw(ps, samples + range.begin, range.end - range.begin, FALSE, TRUE);
        // Runs before the error check so that a failed utterance is closed too; the final segments
        // read below also depend on it.
        ps_end_utt(ps);
        if (processed < 0) return makeError(ErrorCode::decoderFailed, "The speech recogniser failed.");
        if (stop.stop_requested()) return cancelled();

        const double offset = static_cast<double>(range.begin) / rate;
        RecognizedResult result;
        result.start = offset;
        result.end = static_cast<double>(range.end) / rate;
        // ps_seg_next() frees the iterator when it reaches the end, so leaving this loop early
        // would require ps_seg_free().
        for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
            const std::string word = baseWord(ps_seg_word(seg));
            if (isFiller(word)) continue;
            int sf = 0, ef = 0;
            ps_seg_frames(seg, &sf, &ef);
            int32 ascr = 0, lscr = 0, lback = 0;
            const int32 post = ps_seg_prob(seg, &ascr, &lscr, &lback);
            RecognizedWord w;
            w.start = offset + sf / kFramesPerSecond;
            // The end frame is inclusive, hence the + 1. In an utterance starting at sample 32000
            // (2.0 s), frames 50 to 79 give 2.5 s to 2.8 s.
            w.end = offset + (ef + 1) / kFramesPerSecond;
            w.text = word;
            // The posterior is a logarithm in the decoder's own base, so its logmath object must
            // convert it.
            const double p = logmath_exp(lmath, post);
            if (std::isfinite(p)) w.confidence = std::clamp(p, 0.0, 1.0);
            if (w.start < w.end) result.words.push_back(std::move(w));
        }
        // Added even when only fillers were heard; callers must expect a result with no words.
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace platform::speech
