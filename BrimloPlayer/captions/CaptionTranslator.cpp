/*
 * Translates caption texts in batches through a platform translation session and, for Chinese
 * targets, converts the result to the script the target asks for. translate calls prepare itself,
 * which opens the session on first use and keeps it for later calls. Session errors pass through
 * one mapping, so callers see a cancellation, one of the translator's own errors, or the original
 * code with a text meant for the user. A stop request takes precedence over other outcomes at each
 * point where it is checked.
 */
#include "captions/CaptionTranslator.hpp"

#include "captions/CaptionModel.hpp"
#include "support/LocalizedText.hpp"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

namespace {

// Picks the ICU transform that brings a translation into the target's script. The identifier is
// lowercased first, so "zh-Hant-TW" becomes "zh-hant-tw", matches the zh-hant prefix and gives
// Hans-Hant. Plain "zh" counts as simplified. Targets that match neither group get no transform.
std::optional<std::string> transformFor(const CaptionLanguage& target) {
    std::string t = target.minimalIdentifier();
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "zh" || t.rfind("zh-hans", 0) == 0 || t == "zh-cn") return "Hant-Hans";
    if (t.rfind("zh-hant", 0) == 0 || t == "zh-tw" || t == "zh-hk") return "Hans-Hant";
    return std::nullopt;
}

// The domain is compared along with the code, because the same number in another domain would mean
// something else.
platform::Error fromSession(const platform::Error& error) {
    if (error.domain == platform::translation::kErrorDomain &&
        error.code == static_cast<std::int64_t>(platform::translation::ErrorCode::cancelled))
        return captionCancellationError();
    if (error.domain == platform::translation::kErrorDomain &&
        error.code == static_cast<std::int64_t>(platform::translation::ErrorCode::notInstalled))
        return CaptionTranslator::error(CaptionTranslator::TranslatorError::notInstalled);
    if (error.domain == platform::translation::kErrorDomain &&
        error.code == static_cast<std::int64_t>(platform::translation::ErrorCode::badMode))
        return CaptionTranslator::error(CaptionTranslator::TranslatorError::unsupported);
    // The programs' failure keeps its domain and code; the user reads our text.
    platform::Error shown = error;
    shown.localizedDescription = localizedText("captions.error.translationIncomplete");
    return shown;
}

}  // namespace

// The transform is derived from the member target_, since the parameter has been moved from by
// then. target_ must therefore stay declared before normalizeTransform_, as members are
// initialised in declaration order.
OnDeviceCaptionTranslator::OnDeviceCaptionTranslator(CaptionLanguage source, CaptionLanguage target)
    : source_(std::move(source)), target_(std::move(target)), normalizeTransform_(transformFor(target_)) {}

OnDeviceCaptionTranslator::~OnDeviceCaptionTranslator() = default;

// Falls back to the text as it came in when ICU cannot create the transform or the conversion
// loses everything, so a caption is never blanked by this step.
std::string OnDeviceCaptionTranslator::applyTransform(const std::string& transform, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> transliterator(
        icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8(transform), UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !transliterator) return text;
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    transliterator->transliterate(value);
    std::string out;
    value.toUTF8String(out);
    return out.empty() && !text.empty() ? text : out;
}

std::optional<platform::Error> OnDeviceCaptionTranslator::prepare(std::stop_token stop) {
    if (stop.stop_requested()) return captionCancellationError();
    // An open session is reused, which makes the prepare call at the start of every translate
    // cheap.
    if (session_) return std::nullopt;
    const auto status = platform::translation::availability(source_.languageCode(), target_.languageCode());
    if (stop.stop_requested()) return captionCancellationError();
    switch (status) {
    case platform::translation::Status::installed: {
        auto made = platform::translation::Session::make(source_.languageCode(), target_.languageCode());
        if (auto* failure = std::get_if<platform::Error>(&made)) return fromSession(*failure);
        // On a stop here the new session is destroyed with the local variable and session_ stays
        // empty, so a later prepare starts afresh.
        if (stop.stop_requested()) return captionCancellationError();
        session_ = std::move(std::get<std::unique_ptr<platform::translation::Session>>(made));
        return std::nullopt;
    }
    // The pair could be translated but its package is absent. This gets its own error, apart from
    // a pair that is not supported at all.
    case platform::translation::Status::supported: return error(TranslatorError::notInstalled);
    case platform::translation::Status::unsupported: break;
    }
    return error(TranslatorError::unsupported);
}

// Gives all the texts or an error: if a later batch fails or is stopped, the batches already
// translated are discarded.
std::variant<std::vector<std::string>, platform::Error> OnDeviceCaptionTranslator::translate(
    const std::vector<std::string>& texts, std::stop_token stop) {
    if (auto failure = prepare(stop)) return *failure;
    if (!session_) return error(TranslatorError::notInstalled);
    // Comes after prepare, so even an empty list reports a missing or unsupported language pair.
    if (texts.empty()) return std::vector<std::string>{};
    if (stop.stop_requested()) return captionCancellationError();
    std::vector<std::string> result;
    result.reserve(texts.size());
    // The last batch may be shorter. If kBatchSize were 20, 45 texts would go out as 0 to 19, 20
    // to 39 and 40 to 44. The stop token is checked around each batch.
    for (std::size_t from = 0; from < texts.size(); from += kBatchSize) {
        const std::size_t until = std::min(texts.size(), from + kBatchSize);
        const std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(from),
                                             texts.begin() + static_cast<std::ptrdiff_t>(until));
        if (stop.stop_requested()) return captionCancellationError();
        auto translated = session_->translate(batch, stop);
        if (auto* failure = std::get_if<platform::Error>(&translated)) {
            if (stop.stop_requested()) return captionCancellationError();
            return fromSession(*failure);
        }
        if (stop.stop_requested()) return captionCancellationError();
        // Results are appended in batch order, which keeps them in the order of the input texts.
        for (auto& text : std::get<std::vector<std::string>>(translated))
            result.push_back(normalizeTransform_ ? applyTransform(*normalizeTransform_, text) : std::move(text));
    }
    return result;
}
