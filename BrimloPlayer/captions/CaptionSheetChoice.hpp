// What the caption sheet offers and what the person chose in it: the values
// the captions controller (no Qt) and the sheet (ui/CaptionSheet) exchange.
// Plain values; any thread.
#pragma once

#include "captions/CaptionLanguage.hpp"

#include "platform/Url.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

// A subtitle track that can serve as caption source: an external subtitle
// file, or a text track inside the media (stream index and display title).
struct CaptionEmbeddedSubtitle {
    int index = 0;
    std::string title;
    bool operator==(const CaptionEmbeddedSubtitle&) const = default;
};
using CaptionSubtitleSource = std::variant<platform::Url, CaptionEmbeddedSubtitle>;

struct CaptionSheetChoice {
    // Caption from a subtitle source.
    struct Subtitle {
        CaptionSubtitleSource source;
    };
    // Caption from the speech; no locale: the spoken language is detected.
    struct Speech {
        std::optional<CaptionLocale> locale;
    };
    using Mode = std::variant<Subtitle, Speech>;

    Mode mode;
    std::optional<CaptionLanguage> target;       // none: no translation
    std::optional<platform::Url> useExisting;    // a caption file made earlier, loaded instead of a job
};

// What the controller gathered for one sheet.
struct CaptionSheetOptions {
    platform::Url mediaURL;
    std::optional<platform::Url> displayedExternalSubtitle;
    int displayedEmbeddedSubtitle = -1;
    std::string uiLanguage;
    std::vector<CaptionLocale> locales;            // spoken languages offered
    std::vector<CaptionLanguage> targets;          // translation targets offered
    std::vector<CaptionSubtitleSource> sources;    // in the order given
    std::vector<platform::Url> existingSidecars;   // caption files made earlier, beside the media
};
