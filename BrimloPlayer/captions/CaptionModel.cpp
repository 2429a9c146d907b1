/*
 * Checks, hashes and counts caption values, and carries the caption errors through
 * platform::Error. Each asError flattens its record into a domain, a code, a message and, for a
 * failed save, user info; the matching from looks at the domain first and rebuilds the record only
 * when it fits. The keys and codes written by one side are read back by the other, so both must
 * change together.
 */
#include "captions/CaptionModel.hpp"

#include "captions/CaptionTextRules.hpp"
#include "support/LocalizedText.hpp"

#include <cmath>

namespace {

// The shifted seed makes the result depend on the order of the calls; overflow just wraps, as the
// type is unsigned.
void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// A missing key and a value of another type both read as 0, the same as a stored 0.
std::int64_t intInfo(const platform::Error& error, const std::string& key) {
    auto it = error.userInfo.find(key);
    if (it == error.userInfo.end()) return 0;
    if (auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
    return 0;
}

}  // namespace

bool captionWordUsable(const CaptionWord& word) {
    return !caption_text::trimmed(word.text).empty() && std::isfinite(word.start) && word.start >= 0 &&
           std::isfinite(word.end) && word.start < word.end;
}

std::size_t CaptionRenderEventHash::operator()(const CaptionRenderEvent& event) const {
    std::size_t seed = 0;
    mix(seed, std::hash<double>{}(event.start));
    mix(seed, std::hash<double>{}(event.end));
    mix(seed, std::hash<std::string>{}(event.source));
    mix(seed, event.translation ? std::hash<std::string>{}(*event.translation) : 0x5bd1e995);
    // Mixed in separately, so an absent translation still differs from a text whose hash happens
    // to equal the constant above.
    mix(seed, event.translation.has_value());
    return seed;
}

platform::Error CaptionSaveError::asError() const {
    platform::Error error;
    error.domain = kCaptionSaveErrorDomain;
    error.code = 1;
    error.localizedDescription =
        fillTextFormat(localizedText("captions.error.saveOutput"), {url.lastPathComponent()});
    error.userInfo["url"] = url.path();
    error.userInfo["urlIsFile"] = url.isFileURL();
    // Only these three parts of the underlying error make the trip; its own user info is left
    // behind.
    error.userInfo["underlyingDomain"] = underlying.domain;
    error.userInfo["underlyingCode"] = underlying.code;
    error.userInfo["underlyingDescription"] = underlying.localizedDescription;
    return error;
}

std::optional<CaptionSaveError> CaptionSaveError::from(const platform::Error& error) {
    if (error.domain != kCaptionSaveErrorDomain) return std::nullopt;
    CaptionSaveError out;
    out.url = error.boolInfo("urlIsFile") ? platform::Url::fileURL(error.stringInfo("url"))
                                          : platform::Url::other("", error.stringInfo("url"));
    out.underlying.domain = error.stringInfo("underlyingDomain");
    out.underlying.code = intInfo(error, "underlyingCode");
    out.underlying.localizedDescription = error.stringInfo("underlyingDescription");
    return out;
}

platform::Error CaptionNoContentError::asError() const {
    platform::Error error;
    error.domain = kCaptionNoContentErrorDomain;
    // The code carries the speech flag: from() reads 1 as speech and any other code as subtitle
    // text.
    error.code = speech ? 1 : 2;
    error.localizedDescription =
        localizedText(speech ? "captions.error.noSpeech" : "captions.error.noSubtitleText");
    return error;
}

std::optional<CaptionNoContentError> CaptionNoContentError::from(const platform::Error& error) {
    if (error.domain != kCaptionNoContentErrorDomain) return std::nullopt;
    return CaptionNoContentError{error.code == 1};
}

platform::Error captionCancellationError() {
    platform::Error error;
    error.domain = kCaptionCancelledErrorDomain;
    error.code = 1;
    error.localizedDescription = localizedText("captions.error.cancelled");
    return error;
}

bool isCaptionCancellation(const platform::Error& error) { return error.domain == kCaptionCancelledErrorDomain; }

std::optional<bool> CaptionPlaybackWaitState::update(bool busy, double now) {
    if (busy) {
        if (!beganAt) beganAt = now;
        if (isWaiting) return std::nullopt;
        const double elapsed = now - *beganAt;
        if (elapsed >= 1.0) {  // false for a NaN difference too
            isWaiting = true;
            return true;
        }
        return std::nullopt;
    }
    beganAt.reset();
    if (isWaiting) {
        isWaiting = false;
        return false;
    }
    return std::nullopt;
}

// 250 s in cells of 120 s gives ceil(2.08) = 3, the last cell being only partly filled.
std::int64_t captionCellCount(double duration, double cellLength) {
    if (!(std::isfinite(duration) && duration > 0 && std::isfinite(cellLength) && cellLength > 0)) return 0;
    // Two finite values can still give an infinite or a zero quotient; the range check turns both
    // into 0 before the cast, which is undefined for a value out of range.
    const double cells = std::ceil(duration / cellLength);
    // Strictly inside the 64-bit range: 2^63 itself does not fit.
    if (!(cells > 0 && cells < 9223372036854775808.0)) return 0;
    return static_cast<std::int64_t>(cells);
}
