/*
 * Formats a map of labels and values as the text of an alert: text() collects the map's labels,
 * sorts them with order() against the localized list, and joins one line() for each.
 */
#include "ui/PlayerMediaInfo.hpp"

#include "support/LocalizedText.hpp"

#include <algorithm>

namespace {

// The array's order is the display order. Rows match by localized text, so a row keyed in other
// words sorts among the unknown ones.
constexpr const char* kMediaInfoKeys[] = {
    "media.codec",     "media.resolution", "media.rotation", "media.fps",    "media.bitrate",
    "media.duration",  "media.primaries",  "media.trc",      "media.depth",  "media.hdrFormat",
    "media.maxcll",    "media.maxfall",    "media.decoder",  "media.container", "media.audio",
};

}  // namespace

std::vector<std::string> PlayerMediaInfo::labels() {
    std::vector<std::string> labels;
    for (const char* key : kMediaInfoKeys) labels.push_back(localizedText(key));
    return labels;
}

bool PlayerMediaInfo::order(const std::string& a, const std::string& b, const std::vector<std::string>& labels) {
    const auto ia = std::find(labels.begin(), labels.end(), a);
    const auto ib = std::find(labels.begin(), labels.end(), b);
    const bool aKnown = ia != labels.end(), bKnown = ib != labels.end();
    if (aKnown && bKnown) return ia < ib;
    if (aKnown != bKnown) return aKnown;
    // Plain byte order, so "Zoom" comes before "audio".
    return a < b;
}

std::string PlayerMediaInfo::line(const std::string& label, const std::map<std::string, std::string>& info) {
    const auto it = info.find(label);
    return label + ": " + (it != info.end() ? it->second : std::string());
}

std::string PlayerMediaInfo::text(const std::map<std::string, std::string>& info) {
    const std::vector<std::string> known = labels();
    std::vector<std::string> rows;
    for (const auto& [label, value] : info) rows.push_back(label);
    // The localized list is built once above and captured, not rebuilt for each comparison.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const std::string& a, const std::string& b) { return order(a, b, known); });
    // Newlines go between rows, so the text does not end with one.
    std::string text;
    for (const std::string& label : rows) {
        if (!text.empty()) text += '\n';
        text += line(label, info);
    }
    return text;
}
