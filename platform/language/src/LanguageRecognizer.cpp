#include "platform/LanguageRecognizer.hpp"

#include <cld2/public/compact_lang_det.h>

#include <algorithm>

// The code of a language value; declared by the library's internal header,
// which is not meant for inclusion.
namespace CLD2 {
const char* LanguageCode(Language lang);
}

namespace platform::language {

namespace {
constexpr std::size_t kMaxBytes = 64 * 1024;
}

std::optional<Hypothesis> dominantLanguage(const std::string& text) {
    std::size_t length = std::min(text.size(), kMaxBytes);
    // Never cut inside a character: back up over continuation bytes.
    if (length < text.size())
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    if (length == 0) return std::nullopt;
    CLD2::Language languages[3];
    int percents[3] = {0, 0, 0};
    double scores[3] = {0, 0, 0};  // the library writes these unconditionally
    int textBytes = 0;
    bool reliable = false;
    int validPrefix = 0;
    const CLD2::Language found = CLD2::ExtDetectLanguageSummaryCheckUTF8(
        text.data(), static_cast<int>(length), true, nullptr, 0, languages, percents, scores, nullptr, &textBytes,
        &reliable, &validPrefix);
    if (validPrefix != static_cast<int>(length)) return std::nullopt;
    if (found == CLD2::UNKNOWN_LANGUAGE || found == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
    Hypothesis out;
    out.code = CLD2::LanguageCode(found);
    out.confidence = std::clamp(percents[0] / 100.0, 0.0, 1.0);
    out.reliable = reliable;
    return out;
}

}  // namespace platform::language
