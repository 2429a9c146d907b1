// Languages of caption jobs: the locale and language values the captions code
// passes around, the language tag used in caption file names and in every
// caption language comparison, and the language names shown to the user.
// Values and functions of no state, any thread; only captionInterfaceLocale
// reads the main bundle.
#pragma once

#include <optional>
#include <string>

// A locale as an identifier in either spelling ("en_US", "zh-Hant-TW",
// "yue_CN"). The parts are read from the identifier's subtags: the language
// (first subtag), a four-letter script and a region (two letters or three
// digits), each only when written.
class CaptionLocale {
public:
    CaptionLocale() = default;
    explicit CaptionLocale(std::string identifier);

    const std::string& identifier() const { return identifier_; }
    // Lower case; empty when the identifier has no language subtag.
    const std::string& languageCode() const { return language_; }
    // Title case ("Hant"); empty when none is written.
    const std::string& script() const { return script_; }
    // Upper case ("TW"); empty when none is written.
    const std::string& region() const { return region_; }

    bool operator==(const CaptionLocale& other) const { return identifier_ == other.identifier_; }

private:
    std::string identifier_;
    std::string language_;
    std::string script_;
    std::string region_;
};

// A language (code, script, region) as a translation target names it.
class CaptionLanguage {
public:
    CaptionLanguage() = default;
    explicit CaptionLanguage(std::string identifier) : locale_(std::move(identifier)) {}

    const std::string& languageCode() const { return locale_.languageCode(); }
    const std::string& script() const { return locale_.script(); }
    const std::string& region() const { return locale_.region(); }
    // The shortest identifier naming the same language: subtags the language
    // implies are dropped ("en-US" -> "en", "pt-BR" -> "pt", "pt-PT" ->
    // "pt-PT"), in BCP 47 spelling. A written Chinese script is kept
    // ("zh-Hans-CN" -> "zh-Hans", "zh-Hant-HK" -> "zh-Hant-HK").
    std::string minimalIdentifier() const;

    bool operator==(const CaptionLanguage& other) const { return locale_ == other.locale_; }

private:
    CaptionLocale locale_;
};

// "zh-Hans" or "zh-Hant" for Chinese with that script, "yue" for the Cantonese
// identifiers "yue", "yue-cn", "yue-hk", "yue-hant", "yue-hans" (either
// separator, any case), else the lower-case language part of the identifier.
std::string captionLanguageTag(const CaptionLocale& locale);

// The name of the language in the display locale ("Chinese, Traditional" for
// zh-Hant in English); the identifier itself when the display locale has no
// name for it.
std::string captionLanguageDisplayName(const CaptionLanguage& language, const CaptionLocale& displayLocale);

// The interface language as a locale ("en" when the bundle names none).
CaptionLocale captionInterfaceLocale();

// The label of a job's languages: the spoken or source locale's name in the
// display locale (its identifier when it has none), and " → " with the
// target's captionLanguageDisplayName when there is a target.
std::string captionJobLanguageLabel(const CaptionLocale& source, const std::optional<CaptionLanguage>& target,
                                    const CaptionLocale& displayLocale);
